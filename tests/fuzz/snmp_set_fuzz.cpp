// The SNMP SET path of the parameter MIB: an object, a value type, a
// length, bytes and a sequence of phases, as a request could bring them.
// Saves go to a temporary appliance root; the parameters are put back.
#include "params/param_table.h"
#include "runtime/paths.h"
#include "snmp/auto_mib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool prepared = false;

void prepare()
{
    char dir[] = "/tmp/snmp_set_fuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    setenv("ZEPD_ROOT", dir, 1);
    reloadAppRoot();
    mkdir((std::string(dir) + "/etc").c_str(), 0700);
    // The phase lines would drown the fuzzer's own output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    prepared = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!prepared)
        prepare();
    if (size < 5)
        return 0;
    const AutoMibVariable &v = autoMibVariables[(data[0] | data[1] << 8) % autoMibVariableCount];
    static const int types[] = {PARAM_ASN_INTEGER, PARAM_ASN_OCTET_STRING, PARAM_ASN_IPADDRESS,
                                PARAM_ASN_UNSIGNED32, 0x05, 0x06};
    int type = types[data[2] % 6];
    uint8_t phases = data[3];
    size_t length = data[4];
    const uint8_t *value = data + 5;
    size_t available = size - 5;
    // The length the request claims, never more than it carries.
    std::vector<uint8_t> bytes(value, value + (length < available ? length : available));

    Param *p = v.param ? v.param() : nullptr;
    char before[2048] = {};
    if (p)
        p->getText(before, sizeof before);

    // RESERVE1 first as the library does; on success the rest in the order
    // the input picks (ACTION, then COMMIT or UNDO), else FREE.
    int status = autoMibWrite(v, PARAM_SNMP_RESERVE1, type, bytes.data(), bytes.size());
    if (status == PARAM_SNMP_NO_ERROR) {
        autoMibWrite(v, PARAM_SNMP_RESERVE2, type, bytes.data(), bytes.size());
        autoMibWrite(v, PARAM_SNMP_ACTION, type, bytes.data(), bytes.size());
        autoMibWrite(v, (phases & 1) ? PARAM_SNMP_COMMIT : PARAM_SNMP_UNDO, type, bytes.data(), bytes.size());
    } else {
        autoMibWrite(v, PARAM_SNMP_FREE, type, bytes.data(), bytes.size());
    }
    AutoMibValue read{};
    autoMibRead(v, &read);
    if (p) {
        p->set(before);
        p->modified = 0;
    }
    return 0;
}
