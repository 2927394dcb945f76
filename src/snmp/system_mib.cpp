#include "snmp/system_mib.h"

#include "params/param.h"
#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/supervisor.h"
#include "snmp/auto_mib.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

void integer(SystemMibValue *v, uint32_t value)
{
    v->type = AUTO_MIB_INTEGER;
    v->integer = static_cast<int32_t>(value);
    v->data = &v->integer;
    v->length = sizeof v->integer;
}

void text(SystemMibValue *v, const char *data, size_t length)
{
    v->type = AUTO_MIB_OCTET_STRING;
    v->data = data;
    v->length = length;
}

void description(SystemMibValue *v)
{
    // Composed once: the identity does not change while the process runs.
    static char buffer[64];
    static std::once_flag once;
    std::call_once(once, [] {
        char full[sizeof productParams.product_name + 64];
        snprintf(full, sizeof full, "KOV %.*s; version %u.%u.%u", static_cast<int>(sizeof productParams.product_name),
                 productParams.product_name, softwareInfoRecord.version, softwareInfoRecord.release,
                 softwareInfoRecord.subrelease);
        // A long product name is cut at 63 characters.
        memcpy(buffer, full, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
    });
    text(v, buffer, strlen(buffer));
}

void defaultName(SystemMibValue *v)
{
    text(v, productParams.default_name, strnlen(productParams.default_name, sizeof productParams.default_name));
}

void macAddress(SystemMibValue *v)
{
    text(v, reinterpret_cast<const char *>(productParams.ethaddr0), 6);
}

} // namespace

const SystemMibObject systemMibObjects[] = {
    {2, {1, 1}, description, false},
    {3, {2, 1, 2}, defaultName, false},
    {3, {2, 1, 3}, macAddress, false},
    {3, {2, 1, 4}, [](SystemMibValue *v) { integer(v, productParams.hw_project); }, false},
    {3, {2, 1, 5}, [](SystemMibValue *v) { integer(v, productParams.product_id); }, false},
    {3, {2, 1, 6}, [](SystemMibValue *v) { integer(v, firmwareParams.firmwareVersion); }, false},
    {3, {2, 1, 7}, [](SystemMibValue *v) { integer(v, productParams.compat_id); }, false},
    {3, {2, 1, 8}, [](SystemMibValue *v) { integer(v, firmwareParams.compatLevel); }, false},
    {3, {2, 1, 9}, [](SystemMibValue *v) { integer(v, productParams.serial_no); }, false},
    {3, {2, 1, 10}, [](SystemMibValue *v) { integer(v, productParams.year); }, false},
    {3, {2, 1, 11}, [](SystemMibValue *v) { integer(v, productParams.month); }, false},
    {3, {2, 1, 12}, [](SystemMibValue *v) { integer(v, softwareInfoRecord.version); }, false},
    {3, {2, 1, 13}, [](SystemMibValue *v) { integer(v, softwareInfoRecord.release); }, false},
    {3, {2, 1, 14}, [](SystemMibValue *v) { integer(v, softwareInfoRecord.subrelease); }, false},
    {3, {2, 1, 16}, [](SystemMibValue *v) { integer(v, productParams.hw_major); }, false},
    {3, {2, 1, 17}, [](SystemMibValue *v) { integer(v, productParams.hw_minor); }, false},
    {3, {2, 1, 33}, [](SystemMibValue *v) { integer(v, softwareInfoRecord.softwareId); }, false},
    {3, {2, 2, 1}, [](SystemMibValue *v) { integer(v, productParams.printer_ports); }, false},
    {3, {2, 8, 1}, [](SystemMibValue *v) { integer(v, 0); }, true},
};
const size_t systemMibObjectCount = sizeof systemMibObjects / sizeof systemMibObjects[0];

namespace {

void instanceOf(const SystemMibObject &object, SystemMibValue *value)
{
    size_t n = 0;
    for (unsigned long sub : AUTO_MIB_ENTERPRISE)
        value->oid[n++] = sub;
    for (size_t i = 0; i < object.oidLength; ++i)
        value->oid[n++] = object.oid[i];
    value->oid[n++] = 0;
    value->oidLength = n;
}

bool answer(const SystemMibObject &object, SystemMibValue *value)
{
    instanceOf(object, value);
    value->writable = object.writable;
    object.read(value);
    return true;
}

} // namespace

bool systemMibExact(const unsigned long *oid, size_t length, SystemMibValue *value)
{
    for (const SystemMibObject &object : systemMibObjects) {
        SystemMibValue candidate{};
        instanceOf(object, &candidate);
        if (compareOids(candidate.oid, candidate.oidLength, oid, length) == 0)
            return answer(object, value);
    }
    return false;
}

bool systemMibNext(const unsigned long *oid, size_t length, SystemMibValue *value)
{
    for (const SystemMibObject &object : systemMibObjects) {
        SystemMibValue candidate{};
        instanceOf(object, &candidate);
        if (compareOids(candidate.oid, candidate.oidLength, oid, length) > 0)
            return answer(object, value);
    }
    return false;
}

int writeSystemControl(int action, int asnType, const uint8_t *value, size_t length)
{
    static int32_t pending = 0;
    switch (action) {
    case PARAM_SNMP_RESERVE1:
        if (asnType != PARAM_ASN_INTEGER)
            return PARAM_SNMP_WRONG_TYPE;
        if ((length != 4 && length != 8) || !value)
            return PARAM_SNMP_WRONG_LENGTH;
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_ACTION: {
        // The library hands a long; its low 32 bits are the value.
        int64_t wide = 0;
        if (length == 8) {
            memcpy(&wide, value, 8);
        } else {
            int32_t narrow;
            memcpy(&narrow, value, 4);
            wide = narrow;
        }
        pending = static_cast<int32_t>(wide);
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_COMMIT:
        if (pending == 9) {
            factoryReset();
            startShutDown(1);
        } else if (pending == 10) {
            startShutDown(1);
        }
        pending = 0;
        return PARAM_SNMP_NO_ERROR;
    default:
        pending = 0;
        return PARAM_SNMP_NO_ERROR;
    }
}
