#include "snmp/auto_mib.h"

#include "params/param.h"

#include <cstdio>
#include <cstring>

int compareOids(const unsigned long *a, size_t aLength, const unsigned long *b, size_t bLength)
{
    size_t n = aLength < bLength ? aLength : bLength;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    if (aLength == bLength)
        return 0;
    return aLength < bLength ? -1 : 1;
}

AutoMibInstance autoMibInstance(const AutoMibVariable &variable)
{
    AutoMibInstance instance{};
    size_t n = 0;
    for (unsigned long sub : AUTO_MIB_ENTERPRISE)
        instance.oid[n++] = sub;
    for (size_t i = 0; i < variable.oidLength && i < 7; ++i)
        instance.oid[n++] = variable.oid[i];
    instance.oid[n++] = 0;
    instance.length = n;
    return instance;
}

bool autoMibRead(const AutoMibVariable &variable, AutoMibValue *value)
{
    value->type = variable.type;
    if (!variable.param) {
        value->integer = variable.constant;
        value->data = &value->integer;
        value->length = sizeof value->integer;
        return true;
    }
    Param *p = variable.param();
    if (!p)
        return false;
    return p->getSnmp(&value->data, &value->length);
}

const AutoMibVariable *autoMibExact(const unsigned long *oid, size_t length, AutoMibValue *value)
{
    for (size_t i = 0; i < autoMibVariableCount; ++i) {
        AutoMibInstance instance = autoMibInstance(autoMibVariables[i]);
        int c = compareOids(instance.oid, instance.length, oid, length);
        if (c > 0)
            break;
        // Of two objects with one OID the first answers.
        if (c == 0)
            return autoMibRead(autoMibVariables[i], value) ? &autoMibVariables[i] : nullptr;
    }
    return nullptr;
}

const AutoMibVariable *autoMibNext(const unsigned long *oid, size_t length, AutoMibValue *value)
{
    for (size_t i = 0; i < autoMibVariableCount; ++i) {
        AutoMibInstance instance = autoMibInstance(autoMibVariables[i]);
        if (compareOids(instance.oid, instance.length, oid, length) <= 0)
            continue;
        if (autoMibRead(autoMibVariables[i], value))
            return &autoMibVariables[i];
    }
    return nullptr;
}

int autoMibWrite(const AutoMibVariable &variable, int action, int asnType, const uint8_t *value, size_t length)
{
    if (!variable.writable || !variable.param)
        return PARAM_SNMP_NO_ACCESS;
    printf("call wrapper %s\n", variable.name);
    Param *p = variable.param();
    if (!p)
        return PARAM_SNMP_NO_SUCH_NAME;
    int32_t integer;
    if ((asnType == PARAM_ASN_INTEGER || asnType == AUTO_MIB_UNSIGNED32) && length == sizeof(long) && value) {
        long wide;
        memcpy(&wide, value, sizeof wide);
        integer = static_cast<int32_t>(static_cast<uint32_t>(wide));
        value = reinterpret_cast<const uint8_t *>(&integer);
        length = sizeof integer;
    }
    return p->setBySnmp(action, value, asnType, length);
}
