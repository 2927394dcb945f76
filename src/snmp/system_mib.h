// The identity MIB under 1.3.6.1.4.1.99317 (product, serial number parts,
// versions, MAC address, the system control object) and the one Printer-MIB
// object prtGeneralReset. Library-free like the parameter MIB.
#pragma once

#include <cstddef>
#include <cstdint>

struct SystemMibValue {
    uint8_t type;  // AUTO_MIB_INTEGER or AUTO_MIB_OCTET_STRING
    const void *data;
    size_t length;
    int32_t integer;  // an INTEGER's value, data points here
    bool writable;
    unsigned long oid[12];  // the instance answered
    size_t oidLength;
};

struct SystemMibObject {
    uint8_t oidLength;
    uint16_t oid[3];
    void (*read)(SystemMibValue *value);
    bool writable;
};

extern const SystemMibObject systemMibObjects[];
extern const size_t systemMibObjectCount;

// Scalar lookup of the identity objects by full OID (instance .0), exact
// or the first after the OID; false when none.
bool systemMibExact(const unsigned long *oid, size_t length, SystemMibValue *value);
bool systemMibNext(const unsigned long *oid, size_t length, SystemMibValue *value);

// The system control object 2.8.1: checks in RESERVE1 (INTEGER of 4 or 8
// bytes), 9 (factory reset and restart) and 10 (restart) in COMMIT, so a
// request that fails elsewhere does nothing. An SNMP error status.
int writeSystemControl(int action, int asnType, const uint8_t *value, size_t length);

// prtGeneralReset.1 under 1.3.6.1.2.1.43.5.1.1.3: answers 3, takes every SET.
constexpr unsigned long PRT_GENERAL_RESET[] = {1, 3, 6, 1, 2, 1, 43, 5, 1, 1, 3, 1};
constexpr size_t PRT_GENERAL_RESET_LENGTH = 12;
constexpr int32_t PRT_NOT_RESETTING = 3;
