// The private parameter MIB under 1.3.6.1.4.1.99317: one scalar per
// parameter object plus the constants of the table-like families, looked
// up by OID. This layer knows nothing of the agent library: the library's
// handler turns requests into these calls.
#pragma once

#include <cstddef>
#include <cstdint>

class Param;

enum AutoMibType : uint8_t {
    AUTO_MIB_INTEGER = 0x02,
    AUTO_MIB_OCTET_STRING = 0x04,
    AUTO_MIB_IPADDRESS = 0x40,
};
constexpr int AUTO_MIB_UNSIGNED32 = 0x42;

// One object: its OID below the enterprise (its instance adds ".0"), its
// SNMP type and access, and either a parameter or a constant.
struct AutoMibVariable {
    uint8_t oidLength;
    uint16_t oid[7];
    uint8_t type;
    bool writable;
    const char *name;     // the parameter's name, null for a constant
    Param *(*param)();    // null for a constant
    int32_t constant;
};

// Generated from the parameter data file, sorted by OID.
extern const AutoMibVariable autoMibVariables[];
extern const size_t autoMibVariableCount;

constexpr unsigned long AUTO_MIB_ENTERPRISE[] = {1, 3, 6, 1, 4, 1, 99317};
constexpr size_t AUTO_MIB_ENTERPRISE_LENGTH = 7;
constexpr size_t AUTO_MIB_MAX_INSTANCE = AUTO_MIB_ENTERPRISE_LENGTH + 7 + 1;

// A full instance OID: enterprise, object, 0.
struct AutoMibInstance {
    unsigned long oid[AUTO_MIB_MAX_INSTANCE];
    size_t length;
};
AutoMibInstance autoMibInstance(const AutoMibVariable &variable);

// A value as read: data and length stay valid until the next read of the
// same parameter.
struct AutoMibValue {
    uint8_t type;
    const void *data;
    size_t length;
    int32_t integer;  // a constant's value, data points here
};

// The object whose instance is exactly this OID and that has a value now;
// null otherwise (the caller answers noSuchObject).
const AutoMibVariable *autoMibExact(const unsigned long *oid, size_t length, AutoMibValue *value);
// The first object after this OID that has a value now; null past the end.
const AutoMibVariable *autoMibNext(const unsigned long *oid, size_t length, AutoMibValue *value);

// Reads the object's value; false when it has none (internal, disabled,
// a choice without value).
bool autoMibRead(const AutoMibVariable &variable, AutoMibValue *value);

// One SET phase on a writable object: prints "call wrapper <name>" and
// hands the value to the parameter. INTEGER and Unsigned32 values arrive
// as the library's long (length 8) and are passed as 32 bits. An SNMP
// error status.
int autoMibWrite(const AutoMibVariable &variable, int action, int asnType, const uint8_t *value, size_t length);

// Compares two OIDs the way GETNEXT orders them.
int compareOids(const unsigned long *a, size_t aLength, const unsigned long *b, size_t bLength);
