// Address and MAC texts come from the parameter file, forms and peers.
#include "net/byte_buffer.h"
#include "net/ip_address.h"
#include "net/mac_address.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    IpAddress address;
    address.initFromText(text.c_str());
    char shown[IP_TEXT_SIZE];
    address.toText(shown);
    uint8_t mac[6] = {};
    macParse(mac, text.c_str());
    char area[32];
    ByteBuffer buffer(area, sizeof(area));
    buffer.appendf("%s %s", shown, macText(mac));
    return 0;
}
