// Typed configuration parameters: one object per setting, each with its own
// lock, flags, range or choice table and a modified mark that the commit
// collects (ParamTable::resetModified).
#pragma once

#include "net/ip_address.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <pthread.h>
#include <set>
#include <string>

constexpr uint32_t PF_READ_ONLY = 0x1;          // kept by the device itself; set() still takes it (file load)
constexpr uint32_t PF_INTERNAL = 0x2;           // not over SNMP, not in user listings
constexpr uint32_t PF_SECRET = 0x4;             // shown and given to SNMP as "****"
constexpr uint32_t PF_TRANSLATED = 0x10;        // shown text passes through the translation
constexpr uint32_t PF_VOLATILE = 0x20;          // never in the parameter file
constexpr uint32_t PF_HASHED = 0x40;            // stored as a chunked crypt hash
constexpr uint32_t PF_FEATURE_MASK = 0xfff000;  // FEAT_* bits the hardware must offer
constexpr uint32_t PF_DISABLED = 0x1000000;     // set at run time: invisible to lookup, file, SNMP, commits
constexpr uint32_t PF_PER_PORT = 0x2000000;     // "<name>_<port>": disabled beyond the port count
constexpr uint32_t PF_INDEXED = 0x4000000;      // "<name>_<n>" with n at most 0
constexpr uint32_t PF_DEVICE_ROW = 0x8000000;   // usb_*_<row>: disabled beyond the device table
constexpr uint32_t PF_SAVE = 0x10000000;        // a change needs only a save
constexpr uint32_t PF_SNMP_TEXT = 0x20000000;   // choice exchanged over SNMP as its value text
constexpr uint32_t PF_RECONFIGURE = 0x40000000; // a change needs a save and MSG_RECONFIGURE

// Hardware features: bits of `sw_features` and of PF_FEATURE_MASK.
constexpr uint32_t FEAT_EMAIL = 0x1000;
constexpr uint32_t FEAT_ACCCTRL = 0x2000;
constexpr uint32_t FEAT_WLAN = 0x4000;
constexpr uint32_t FEAT_POSWITCH = 0x8000;
constexpr uint32_t FEAT_UCOMP = 0x10000;
constexpr uint32_t FEAT_IP4VLAN = 0x20000;
constexpr uint32_t FEAT_DISPLAY = 0x40000;
constexpr uint32_t FEAT_POWER_LINK = 0x80000;
constexpr uint32_t FEAT_BEEPER = 0x100000;
constexpr uint32_t FEAT_SDCARD = 0x200000;
constexpr uint32_t FEAT_RELAY = 0x400000;

// What a change requires of the system.
using ChangeClass = uint32_t;
constexpr uint32_t CHANGE_SAVE = 0x1;
constexpr uint32_t CHANGE_RECONFIGURE = 0x2;
constexpr uint32_t CHANGE_RESTART = 0x4;
constexpr uint32_t CHANGE_ANY = 0x80;

// SNMP SET phases, the value types a SET carries and the error statuses
// setBySnmp answers (the agent library's numbers).
enum ParamSnmpAction : int {
    PARAM_SNMP_RESERVE1 = 0,
    PARAM_SNMP_RESERVE2 = 1,
    PARAM_SNMP_ACTION = 2,
    PARAM_SNMP_COMMIT = 3,
    PARAM_SNMP_FREE = 4,
    PARAM_SNMP_UNDO = 5,
};
enum ParamSnmpType : int {
    PARAM_ASN_INTEGER = 0x02,
    PARAM_ASN_OCTET_STRING = 0x04,
    PARAM_ASN_IPADDRESS = 0x40,
    PARAM_ASN_UNSIGNED32 = 0x42,
};
enum ParamSnmpStatus : int {
    PARAM_SNMP_NO_ERROR = 0,
    PARAM_SNMP_NO_SUCH_NAME = 2,
    PARAM_SNMP_NO_ACCESS = 6,
    PARAM_SNMP_WRONG_TYPE = 7,
    PARAM_SNMP_WRONG_LENGTH = 8,
    PARAM_SNMP_WRONG_VALUE = 10,
};

// {minimum, maximum}: the value range of an integer, the length range of a text.
struct ParamRange {
    int32_t minimum;
    int32_t maximum;
};

// One choice: the stored value text, the shown label and a third column
// (locale name for `language`, offset group for `ntp_tzone`).
struct ChoiceEntry {
    const char *value;
    const char *label;
    const char *label2;
};

constexpr int32_t NO_CHOICE = INT32_MIN;          // P3List index without a choice
constexpr uint32_t PARAM_NO_INDEX = 0x80000000u;  // ParamTable::find without an index
constexpr uint32_t CHOICE_CURRENT = 0x80000000u;  // getTextAt selector: the current choice
constexpr uint32_t CHOICE_LABEL = 0x10000;        // getTextAt selector: label column
constexpr uint32_t CHOICE_LABEL2 = 0x20000;       // getTextAt selector: label2 column
constexpr int PARAM_SET_MAX = 1024;               // longest text Param::set takes

// True when the text holds a control character (a byte below 0x20, NUL
// included) within its first `length` bytes (-1: up to the NUL). Such a text
// would add lines to the parameter file, so no writer may store it.
bool hasControlCharacter(const char *text, int length = -1);

class Param {
public:
    Param(const char *name, int32_t count, const void *range, uint32_t flags);
    virtual ~Param();
    Param(const Param &) = delete;
    Param &operator=(const Param &) = delete;

    // True when the text is acceptable; no side effect.
    virtual bool validate(const char *text) const = 0;
    // The shown text into buffer (size 0: large enough); its length, 0 when it does not fit.
    virtual int getText(char *buffer, size_t size) = 0;
    // A choice's column by selector (P3List); the shown text for other kinds.
    virtual int getTextAt(uint32_t /*selector*/, char *buffer, size_t size) { return getText(buffer, size); }
    // The value as the parameter file stores it; what fprintf returns.
    virtual int print(FILE *file) = 0;
    // Stores a validated text (length -1: up to the NUL); true when it was taken.
    virtual bool setText(const char *text, int length) = 0;
    virtual bool hasValue() const = 0;
    // The value for an SNMP GET; false when it is not reachable over SNMP.
    virtual bool getSnmp(const void **data, size_t *length) = 0;
    // One phase of an SNMP SET; an SNMP error status. The value is the
    // integer in host order (at most 4 bytes) for INTEGER and Unsigned32,
    // the raw octets for OCTET STRING, the four address bytes for IpAddress.
    virtual int setBySnmp(int action, const uint8_t *value, int asnType, size_t length);
    virtual int32_t choiceCount() const { return 1; }
    virtual bool isOn() const { return false; }
    virtual bool isOff() const { return true; }

    // The one write operation of every writer: validate, store, and report
    // the change class (0 when refused or the parameter is volatile/disabled).
    uint32_t set(const char *text, int length = -1);

    // What a change of this parameter contributes to a commit.
    uint32_t changeClass() const;
    uint32_t featureMask() const { return flags.load() & PF_FEATURE_MASK; }
    bool has(uint32_t flagBits) const { return (flags.load() & flagBits) != 0; }
    bool isDisabled() const { return has(PF_DISABLED); }
    void disable() { flags.fetch_or(PF_DISABLED); }

    void lock() const;
    void unlock() const;

    const char *const name;
    std::atomic<uint32_t> flags;
    const void *const range;  // ParamRange, or a P3List's ChoiceEntry table
    const int32_t count;      // 2: range present; a P3List's number of choices
    std::atomic<uint8_t> modified{0};

protected:
    const ParamRange *limits() const { return count == 2 ? static_cast<const ParamRange *>(range) : nullptr; }
    // SNMP RESERVE1 refusal shared by every kind.
    bool snmpHidden() const { return has(PF_INTERNAL | PF_DISABLED); }
    // The mark as it was before an SNMP ACTION, restored by UNDO.
    uint8_t snmpOldModified = 0;
    // Stores a different value under the lock and marks it modified.
    template <typename T> bool storeChanged(std::atomic<T> &slot, T newValue);

private:
    mutable pthread_mutex_t mutex;
};

// Holds a parameter's lock for a scope.
class ParamLock {
public:
    explicit ParamLock(const Param &p) : param(p) { param.lock(); }
    ~ParamLock() { param.unlock(); }
    ParamLock(const ParamLock &) = delete;
    ParamLock &operator=(const ParamLock &) = delete;

private:
    const Param &param;
};

template <typename T> bool Param::storeChanged(std::atomic<T> &slot, T newValue)
{
    ParamLock guard(*this);
    if (slot.load() == newValue)
        return false;
    slot = newValue;
    modified = 1;
    return true;
}

class IntParam : public Param {
public:
    IntParam(const char *name, int32_t value, int32_t count, const ParamRange *range, uint32_t flags);

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int print(FILE *file) override;
    bool setText(const char *text, int length) override;
    bool hasValue() const override { return true; }
    bool getSnmp(const void **data, size_t *length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;
    bool isOn() const override { return value.load() != 0; }
    bool isOff() const override { return value.load() == 0; }

    int32_t get() const { return value.load(); }
    // Stores a different value and marks it modified; true when it changed.
    bool setInt(int32_t newValue);
    // As setInt, but refuses a value outside the range.
    bool setIntChecked(int32_t newValue);

    std::atomic<int32_t> value;

private:
    int32_t snmpValue = 0;  // what getSnmp hands out
    int32_t snmpOld = 0;
};

class BoolParam : public IntParam {
public:
    BoolParam(const char *name, int32_t value, uint32_t flags);

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int print(FILE *file) override;
    // "on" or "off" in lower case; a change toggles the modified mark, so a
    // change back before the commit leaves the parameter unmodified.
    bool setText(const char *text, int length) override;

    const char *yesNo() const { return isOn() ? "yes" : "no"; }
};

class StringParam : public Param {
public:
    StringParam(const char *name, const char *value, const ParamRange *length, uint32_t flags);
    ~StringParam() override;

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int print(FILE *file) override;
    bool setText(const char *text, int length) override;
    bool hasValue() const override;
    bool getSnmp(const void **data, size_t *length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;

    // The value itself (translated with PF_TRANSLATED). A replaced text stays
    // valid for the life of the parameter, so a reader is never left holding
    // freed memory.
    const char *getString() const;
    bool isEmpty() const;

    std::atomic<const char *> value;
    bool owned = false;  // false while the value is the constant default

private:
    // Every text this parameter ever held, each kept once: memory follows
    // the number of distinct values, not the number of changes.
    std::set<std::string, std::less<>> texts;
    bool snmpHasOld = false;
    std::string snmpOld;
};

class P3List : public Param {
public:
    P3List(const char *name, const char *value, int32_t count, const ChoiceEntry *choices, uint32_t flags);

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int getTextAt(uint32_t selector, char *buffer, size_t size) override;
    int print(FILE *file) override;
    bool setText(const char *text, int length) override;
    bool hasValue() const override { return validIndex(index.load()); }
    bool getSnmp(const void **data, size_t *length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;
    int32_t choiceCount() const override { return count; }

    const ChoiceEntry *choices() const { return static_cast<const ChoiceEntry *>(range); }
    int32_t indexOf(const char *text) const;
    const char *currentText() const;
    const char *currentLabel() const;
    // Compares the current value text ignoring case.
    bool isValue(const char *text) const;
    // isValue for any text of a null-terminated list.
    bool isOneOf(const char *const *texts) const;
    // Selects a choice by index; true when the index changed.
    bool setIndex(int32_t newIndex);

    std::atomic<int32_t> index;

private:
    bool validIndex(int32_t i) const { return i >= 0 && i < count; }
    int32_t snmpValue = 0;
    int32_t snmpOld = NO_CHOICE;
};

class Ip4Address : public Param {
public:
    Ip4Address(const char *name, const IpAddress &value, int32_t count, const ParamRange *range, uint32_t flags);

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int print(FILE *file) override;
    bool setText(const char *text, int length) override;
    bool hasValue() const override;
    bool getSnmp(const void **data, size_t *length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;

    // A copy of the value, taken under the lock.
    IpAddress get() const;
    // Stores an address that differs from the current one and marks it
    // modified; true when it changed.
    bool setAddress(const IpAddress &address);
    bool isLinkLocal() const;

protected:
    IpAddress value;
    uint8_t snmpBytes[16] = {};
    IpAddress snmpOld;
};

class Ip6Address : public Ip4Address {
public:
    Ip6Address(const char *name, const char *value, int32_t count, const ParamRange *range, uint32_t flags);

    bool validate(const char *text) const override;
    bool setText(const char *text, int length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;
};

class MacAddress : public Param {
public:
    MacAddress(const char *name, const uint8_t *value, int32_t count, const ParamRange *range, uint32_t flags);

    bool validate(const char *text) const override;
    int getText(char *buffer, size_t size) override;
    int print(FILE *file) override;
    bool setText(const char *text, int length) override;
    bool hasValue() const override;
    bool getSnmp(const void **data, size_t *length) override;
    int setBySnmp(int action, const uint8_t *value, int asnType, size_t length) override;

    // Copies the six bytes out under the lock.
    void getBytes(uint8_t *out) const;
    // Stores six bytes; leaves the modified mark alone.
    void setBytes(const uint8_t *bytes);

private:
    uint8_t bytes[6];
    uint8_t snmpBytes[6] = {};
    uint8_t snmpOld[6] = {};
};
