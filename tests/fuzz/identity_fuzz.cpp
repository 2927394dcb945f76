// The identity files on arbitrary bytes: the first byte chooses between the
// product file, the firmware file and the software header.
#include "runtime/identity.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 3;
    ++data;
    --size;
    if (kind == 2) {
        uint8_t header[SOFTWARE_HEADER_SIZE] = {};
        memcpy(header, data, size < sizeof header ? size : sizeof header);
        SoftwareInfo info{};
        decodeSoftwareHeader(info, header);
        return 0;
    }
    if (size == 0)
        return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!file)
        return 0;
    if (kind == 0) {
        ProductParams record{};
        parseProductParams(record, file);
        // The texts stay terminated inside their fields. (A "printer_ports"
        // line after "device_types" may set the count apart from the text.)
        if (memchr(record.product_name, 0, sizeof record.product_name) == nullptr ||
            memchr(record.default_name, 0, sizeof record.default_name) == nullptr ||
            memchr(record.device_types, 0, sizeof record.device_types) == nullptr)
            __builtin_trap();
    } else {
        FirmwareParams record{};
        parseFirmwareParams(record, file);
    }
    fclose(file);
    return 0;
}
