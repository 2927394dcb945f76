#include "params/param.h"

#include "net/mac_address.h"
#include "params/param_build.h"
#include "params/param_table.h"
#include "runtime/password.h"
#include "runtime/translation.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

namespace {

const ParamRange boolRange = {0, 1};
constexpr int SET_LOCAL_COPY = 64;
constexpr int INT_TEXT_MAX = 30;
constexpr const char *SECRET_MASK = "****";
// The hash a form shows for a hashed text it does not know in clear.
constexpr const char *HASH_PLACEHOLDER = "ZwT7vLm2Rx9Wd";

// atoi's reading of a text, without its undefined overflow: the number is
// clamped to the 32-bit range.
int32_t readInt(const char *text)
{
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A NUL-terminated copy of at most `length` characters (-1: all) in a
// bounded buffer; false when it does not fit.
bool boundedCopy(char *buffer, size_t size, const char *text, int length)
{
    size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    if (n >= size)
        return false;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

// Copies a text into a caller's buffer, cut to size - 1 and terminated
// (size 0: the buffer is large enough); returns the length copied.
int copyOut(char *buffer, size_t size, const char *text)
{
    size_t n = strlen(text);
    if (size) {
        if (n > size - 1)
            n = size - 1;
    }
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int32_t snmpInteger(const uint8_t *value, size_t length)
{
    int32_t v = 0;
    if (value)
        memcpy(&v, value, length < sizeof v ? length : sizeof v);
    return v;
}

} // namespace

const char *translateLabel(const char *label) { return getmuText(label); }

bool hasControlCharacter(const char *text, int length)
{
    if (!text)
        return false;
    for (int i = 0; length < 0 || i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\0')
            return false;
        if (c < 0x20)
            return true;
    }
    return false;
}

// ---- Param ----

Param::Param(const char *name, int32_t count, const void *range, uint32_t flags) :
    name(name), flags(flags), range(range), count(count)
{
    pthread_mutex_init(&mutex, nullptr);
}

Param::~Param() { pthread_mutex_destroy(&mutex); }

void Param::lock() const
{
    if (int e = pthread_mutex_lock(&mutex)) {
        errno = e;
        perror("Param lock Mutex:");
    }
}

void Param::unlock() const
{
    if (int e = pthread_mutex_unlock(&mutex)) {
        errno = e;
        perror("Param unlock Mutex:");
    }
}

int Param::setBySnmp(int, const uint8_t *, int, size_t)
{
    puts("ERROR: Call base Param class setBySnmp function ?!");
    return PARAM_SNMP_NO_ACCESS;
}

uint32_t Param::changeClass() const
{
    uint32_t f = flags.load();
    if (f & (PF_VOLATILE | PF_DISABLED))
        return 0;
    if (f & PF_SAVE)
        return CHANGE_ANY;
    if (f & PF_RECONFIGURE)
        return CHANGE_RECONFIGURE;
    return CHANGE_RESTART;
}

uint32_t Param::set(const char *text, int length)
{
    if (!text)
        return 0;
    if (length < 0)
        length = static_cast<int>(strnlen(text, PARAM_SET_MAX + 1));
    if (length > PARAM_SET_MAX) {
        perror("!PARAMS SET ILLEGAL VALUES!");
        return 0;
    }
    char local[SET_LOCAL_COPY + 1];
    std::unique_ptr<char[]> heap;
    char *copy = local;
    if (length > SET_LOCAL_COPY) {
        heap.reset(new (std::nothrow) char[length + 1]);
        if (!heap) {
            perror("Out Of Mem in SET");
            return 0;
        }
        copy = heap.get();
    }
    memcpy(copy, text, length);
    copy[length] = '\0';
    if (!validate(copy) || !setText(copy, -1))
        return 0;
    return changeClass();
}

// ---- IntParam ----

IntParam::IntParam(const char *name, int32_t value, int32_t count, const ParamRange *range, uint32_t flags) :
    Param(name, count, range, flags), value(value)
{
}

bool IntParam::validate(const char *text) const
{
    const ParamRange *r = limits();
    if (!r)
        return true;
    if (!text)
        return false;
    const char *p = text;
    if (*p == '-')
        ++p;
    for (; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)))
            return false;
    int32_t v = readInt(text);
    return v >= r->minimum && v <= r->maximum;
}

int IntParam::getText(char *buffer, size_t size)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value.load());
    return copyOut(buffer, size, text);
}

int IntParam::print(FILE *file) { return fprintf(file, "%d", value.load()); }

bool IntParam::setText(const char *text, int length)
{
    if (!text || length > INT_TEXT_MAX)
        return false;
    char copy[INT_TEXT_MAX + 1];
    if (length >= 0) {
        boundedCopy(copy, sizeof copy, text, length);
        text = copy;
    }
    setInt(readInt(text));
    return true;
}

bool IntParam::getSnmp(const void **data, size_t *length)
{
    if (snmpHidden())
        return false;
    snmpValue = value.load();
    *data = &snmpValue;
    *length = sizeof snmpValue;
    return true;
}

int IntParam::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    switch (action) {
    case PARAM_SNMP_RESERVE1: {
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asnType != PARAM_ASN_INTEGER && asnType != PARAM_ASN_UNSIGNED32)
            return PARAM_SNMP_WRONG_TYPE;
        if (length > 4)
            return PARAM_SNMP_WRONG_LENGTH;
        const ParamRange *r = limits();
        int32_t v = snmpInteger(data, length);
        if (r && (v < r->minimum || v > r->maximum))
            return PARAM_SNMP_WRONG_VALUE;
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_ACTION:
        snmpOld = value.load();
        snmpOldModified = modified.load();
        setInt(snmpInteger(data, length));
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_COMMIT:
        ptable.saveIfModified();
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_UNDO:
        setInt(snmpOld);
        modified = snmpOldModified;
        return PARAM_SNMP_NO_ERROR;
    default:
        return PARAM_SNMP_NO_ERROR;
    }
}

bool IntParam::setInt(int32_t newValue) { return storeChanged(value, newValue); }

bool IntParam::setIntChecked(int32_t newValue)
{
    const ParamRange *r = limits();
    if (r && (newValue < r->minimum || newValue > r->maximum))
        return false;
    setInt(newValue);
    return true;
}

// ---- BoolParam ----

BoolParam::BoolParam(const char *name, int32_t value, uint32_t flags) : IntParam(name, value, 2, &boolRange, flags) {}

bool BoolParam::validate(const char *text) const
{
    return text && (strcasecmp(text, "on") == 0 || strcasecmp(text, "off") == 0);
}

int BoolParam::getText(char *buffer, size_t size)
{
    const char *text = isOn() ? "on" : "off";
    size_t n = strlen(text);
    if (size && size < n + 1)
        return 0;
    memcpy(buffer, text, n + 1);
    return static_cast<int>(n);
}

int BoolParam::print(FILE *file) { return fprintf(file, "%s", isOn() ? "on" : "off"); }

bool BoolParam::setText(const char *text, int length)
{
    if (!text || text[0] != 'o' || (length != -1 && length != 2 && length != 3))
        return false;
    int32_t newValue;
    if (text[1] == 'n' && (length == 2 || text[2] == '\0'))
        newValue = 1;
    else if (text[1] == 'f' && text[2] == 'f' && (length == 3 || text[3] == '\0'))
        newValue = 0;
    else
        return false;
    ParamLock guard(*this);
    if (value.load() != newValue) {
        value = newValue;
        modified ^= 1;
    }
    return true;
}

// ---- StringParam ----

StringParam::StringParam(const char *name, const char *value, const ParamRange *length, uint32_t flags) :
    Param(name, 2, length, flags), value(value)
{
}

StringParam::~StringParam() = default;

namespace {

// Communities and SNMP user names go as single words into the agent's
// configuration file: a blank, quote or backslash, or a leading option
// dash or comment mark, would make the agent run with another name than
// the one shown.
bool isSnmpWordParam(const char *name)
{
    return strcmp(name, "snmpv1_community") == 0 || strcmp(name, "admin_name") == 0 ||
           strcmp(name, "any_name") == 0 || strncmp(name, "trapcommu_", 10) == 0;
}

bool isSafeSnmpWord(const char *text)
{
    if (text[0] == '-' || text[0] == '#')
        return false;
    return strpbrk(text, " \t'\"\\") == nullptr;
}

} // namespace

bool StringParam::validate(const char *text) const
{
    if (!text)
        return true;
    if (hasControlCharacter(text))
        return false;
    if (isSnmpWordParam(name) && !isSafeSnmpWord(text))
        return false;
    const ParamRange *r = limits();
    if (!r)
        return true;
    if (strcmp(name, "disp_def") == 0) {
        if (strlen(text) != 2)
            return false;
        for (int i = 0; i < 2; ++i)
            if (!isupper(static_cast<unsigned char>(text[i])) && !isdigit(static_cast<unsigned char>(text[i])))
                return false;
        return !(text[0] == 'E' && isdigit(static_cast<unsigned char>(text[1])));
    }
    size_t n = strlen(text);
    if (n == 0 && has(PF_SECRET | PF_HASHED))
        return true;
    if (has(PF_HASHED))
        n = 13 + 11 * ((n - 1) / 8);
    return static_cast<int64_t>(n) >= r->minimum && static_cast<int64_t>(n) <= r->maximum;
}

int StringParam::getText(char *buffer, size_t size)
{
    ParamLock guard(*this);
    const char *v = value.load();
    if (!v) {
        buffer[0] = '\0';
        return 0;
    }
    if (*v && has(PF_SECRET | PF_HASHED))
        v = SECRET_MASK;
    else if (has(PF_TRANSLATED) && *v)
        v = translateLabel(v);
    return copyOut(buffer, size, v);
}

int StringParam::print(FILE *file)
{
    ParamLock guard(*this);
    const char *v = value.load();
    return v ? fprintf(file, "%s", v) : 0;
}

bool StringParam::setText(const char *text, int length)
{
    if (!text || hasControlCharacter(text, length))
        return false;
    size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    if (has(PF_SECRET | PF_HASHED) && n == 4 && memcmp(text, SECRET_MASK, 4) == 0)
        return true;
    if (has(PF_HASHED) && n == 13 && memcmp(text, HASH_PLACEHOLDER, 13) == 0)
        return true;
    ParamLock guard(*this);
    const char *old = value.load();
    if (has(PF_HASHED)) {
        if (checkPasswordHash(text, static_cast<int>(n), old))
            return true;
        char hash[PASSWORD_HASH_SIZE] = "";
        // A text the hash cannot take is refused rather than stored as nothing.
        if (n && !hashPasswordInto(text, static_cast<int>(n), hash))
            return false;
        value = texts.emplace(hash).first->c_str();
    } else {
        if (old && strlen(old) == n && memcmp(old, text, n) == 0)
            return true;
        value = texts.emplace(text, n).first->c_str();
    }
    owned = true;
    modified = 1;
    return true;
}

bool StringParam::hasValue() const
{
    const char *v = value.load();
    return v && *v;
}

bool StringParam::isEmpty() const { return !hasValue(); }

const char *StringParam::getString() const
{
    const char *v = value.load();
    if (v && *v && has(PF_TRANSLATED))
        return translateLabel(v);
    return v;
}

bool StringParam::getSnmp(const void **data, size_t *length)
{
    if (snmpHidden())
        return false;
    const char *v = value.load();
    if (!v)
        v = "";
    if (*v && has(PF_SECRET | PF_HASHED))
        v = SECRET_MASK;
    *data = v;
    *length = strlen(v);
    return true;
}

int StringParam::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    const char *text = reinterpret_cast<const char *>(data);
    switch (action) {
    case PARAM_SNMP_RESERVE1: {
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asnType != PARAM_ASN_OCTET_STRING)
            return PARAM_SNMP_WRONG_TYPE;
        const ParamRange *r = limits();
        if (r && (static_cast<int64_t>(length) < r->minimum || static_cast<int64_t>(length) > r->maximum))
            return PARAM_SNMP_WRONG_LENGTH;
        if (length > PARAM_SET_MAX)
            return PARAM_SNMP_WRONG_LENGTH;
        for (size_t i = 0; i < length; ++i)
            if (static_cast<unsigned char>(text[i]) < 0x20)
                return PARAM_SNMP_WRONG_VALUE;
        if (isSnmpWordParam(name) && length > 0 && !isSafeSnmpWord(std::string(text, length).c_str()))
            return PARAM_SNMP_WRONG_VALUE;
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_ACTION: {
        {
            ParamLock guard(*this);
            const char *old = value.load();
            snmpHasOld = old != nullptr;
            snmpOld = old ? old : "";
        }
        snmpOldModified = modified.load();
        setText(length ? text : "", static_cast<int>(length));
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_COMMIT:
        ptable.saveIfModified();
        snmpHasOld = false;
        snmpOld.clear();
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_FREE:
        snmpHasOld = false;
        snmpOld.clear();
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_UNDO:
        if (snmpHasOld) {
            ParamLock guard(*this);
            // Straight back to the old text: "****" must not count as "unchanged" here.
            value = texts.emplace(snmpOld).first->c_str();
            owned = true;
            modified = snmpOldModified;
            snmpHasOld = false;
            snmpOld.clear();
        }
        return PARAM_SNMP_NO_ERROR;
    default:
        return PARAM_SNMP_NO_ERROR;
    }
}

// ---- P3List ----

P3List::P3List(const char *name, const char *value, int32_t count, const ChoiceEntry *choices, uint32_t flags) :
    Param(name, count, choices, flags), index(NO_CHOICE)
{
    index = value ? indexOf(value) : NO_CHOICE;
}

int32_t P3List::indexOf(const char *text) const
{
    if (!text)
        return NO_CHOICE;
    for (int32_t i = 0; i < count; ++i)
        if (strcmp(choices()[i].value, text) == 0)
            return i;
    return NO_CHOICE;
}

bool P3List::validate(const char *text) const { return indexOf(text) != NO_CHOICE; }

int P3List::getText(char *buffer, size_t size) { return getTextAt(CHOICE_CURRENT, buffer, size); }

int P3List::getTextAt(uint32_t selector, char *buffer, size_t size)
{
    ParamLock guard(*this);
    int32_t i = (selector & CHOICE_CURRENT) ? index.load() : static_cast<int32_t>(selector & 0xffff);
    if (!validIndex(i)) {
        fprintf(stderr, "ERROR P3List ill base idx:x%08x\n", static_cast<unsigned>(i));
        return 0;
    }
    const ChoiceEntry &c = choices()[i];
    const char *text = c.value;
    if (selector & CHOICE_LABEL)
        text = has(PF_TRANSLATED) ? translateLabel(c.label) : c.label;
    else if (selector & CHOICE_LABEL2)
        text = c.label2;
    size_t n = strlen(text);
    if (size && n > size)
        n = size;
    memcpy(buffer, text, n);
    // Terminated where there is room; callers still go by the length.
    if (!size || n < size)
        buffer[n] = '\0';
    return static_cast<int>(n);
}

int P3List::print(FILE *file)
{
    ParamLock guard(*this);
    int32_t i = index.load();
    return validIndex(i) ? fprintf(file, "%s", choices()[i].value) : 0;
}

bool P3List::setText(const char *text, int length)
{
    if (!text)
        return false;
    char copy[PARAM_SET_MAX + 1];
    if (!boundedCopy(copy, sizeof copy, text, length))
        return false;
    int32_t i = indexOf(copy);
    if (i == NO_CHOICE)
        return false;
    setIndex(i);
    return true;
}

bool P3List::setIndex(int32_t newIndex) { return storeChanged(index, newIndex); }

bool P3List::getSnmp(const void **data, size_t *length)
{
    if (snmpHidden())
        return false;
    int32_t i = index.load();
    if (!validIndex(i))
        return false;
    if (has(PF_SNMP_TEXT)) {
        *data = choices()[i].value;
        *length = strlen(choices()[i].value);
    } else {
        snmpValue = i;
        *data = &snmpValue;
        *length = sizeof snmpValue;
    }
    return true;
}

int P3List::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    const bool asText = has(PF_SNMP_TEXT);
    switch (action) {
    case PARAM_SNMP_RESERVE1:
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asText) {
            if (asnType != PARAM_ASN_OCTET_STRING)
                return PARAM_SNMP_WRONG_TYPE;
            if (length > PARAM_SET_MAX)
                return PARAM_SNMP_WRONG_VALUE;
            std::string text(reinterpret_cast<const char *>(data), length);
            return validate(text.c_str()) && text.size() == strlen(text.c_str()) ? PARAM_SNMP_NO_ERROR
                                                                                  : PARAM_SNMP_WRONG_VALUE;
        }
        if (asnType != PARAM_ASN_INTEGER && asnType != PARAM_ASN_UNSIGNED32)
            return PARAM_SNMP_WRONG_TYPE;
        if (length > 4)
            return PARAM_SNMP_WRONG_LENGTH;
        return validIndex(snmpInteger(data, length)) ? PARAM_SNMP_NO_ERROR : PARAM_SNMP_WRONG_VALUE;
    case PARAM_SNMP_ACTION:
        snmpOld = index.load();
        snmpOldModified = modified.load();
        if (asText)
            setText(reinterpret_cast<const char *>(data), static_cast<int>(length));
        else
            setIndex(snmpInteger(data, length));
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_COMMIT:
        ptable.saveIfModified();
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_UNDO: {
        ParamLock guard(*this);
        if (index.load() != snmpOld)
            index = snmpOld;
        modified = snmpOldModified;
        return PARAM_SNMP_NO_ERROR;
    }
    default:
        return PARAM_SNMP_NO_ERROR;
    }
}

const char *P3List::currentText() const
{
    int32_t i = index.load();
    return validIndex(i) ? choices()[i].value : "";
}

const char *P3List::currentLabel() const
{
    int32_t i = index.load();
    if (!validIndex(i))
        return "";
    return has(PF_TRANSLATED) ? translateLabel(choices()[i].label) : choices()[i].label;
}

bool P3List::isValue(const char *text) const { return text && strcasecmp(currentText(), text) == 0; }

bool P3List::isOneOf(const char *const *texts) const
{
    for (; texts && *texts; ++texts)
        if (isValue(*texts))
            return true;
    return false;
}

// ---- Ip4Address / Ip6Address ----

IpAddress ipv4Default(const char *text)
{
    IpAddress a;
    a.initFromText(text);
    return a;
}

Ip4Address::Ip4Address(const char *name, const IpAddress &value, int32_t count, const ParamRange *range,
                       uint32_t flags) :
    Param(name, count, range, flags), value(value)
{
}

bool Ip4Address::validate(const char *text) const
{
    int a[4];
    if (!text || sscanf(text, "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]) != 4)
        return false;
    for (int v : a)
        if (v < 0 || v > 255)
            return false;
    return true;
}

int Ip4Address::getText(char *buffer, size_t size)
{
    IpAddress a = get();
    if (size && size < (a.isV6() ? 40u : 20u))
        return 0;
    char text[IP_TEXT_SIZE];
    a.toText(text);
    return copyOut(buffer, size, text);
}

int Ip4Address::print(FILE *file)
{
    char text[IP_TEXT_SIZE];
    get().toText(text);
    return fprintf(file, "%s", text);
}

bool Ip4Address::setText(const char *text, int length)
{
    char copy[64];
    IpAddress a;
    if (!text || !boundedCopy(copy, sizeof copy, text, length) || inet_pton(AF_INET, copy, &a.v4) != 1)
        return false;
    return setAddress(a);
}

bool Ip4Address::hasValue() const { return get().isSet(); }

IpAddress Ip4Address::get() const
{
    ParamLock guard(*this);
    return value;
}

bool Ip4Address::setAddress(const IpAddress &address)
{
    ParamLock guard(*this);
    if (value.equals(address))
        return false;
    value = address;
    modified = 1;
    return true;
}

bool Ip4Address::isLinkLocal() const { return get().isLinkLocal(); }

bool Ip4Address::getSnmp(const void **data, size_t *length)
{
    if (snmpHidden())
        return false;
    IpAddress a = get();
    if (a.family == AF_INET) {
        memcpy(snmpBytes, &a.v4, 4);
        *length = 4;
    } else if (a.family == AF_INET6) {
        memcpy(snmpBytes, a.v6, 16);
        *length = 16;
    } else {
        return false;
    }
    *data = snmpBytes;
    return true;
}

namespace {

// The COMMIT of both address kinds: a new device address set over SNMP
// says so in `ip_setby`.
void commitAddress(const Param &p)
{
    if (strcmp(p.name, "ip_addr") == 0)
        params->ip_setby->set("snmp");
    ptable.saveIfModified();
}

} // namespace

int Ip4Address::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    switch (action) {
    case PARAM_SNMP_RESERVE1:
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asnType != PARAM_ASN_IPADDRESS)
            return PARAM_SNMP_WRONG_TYPE;
        return length > 4 ? PARAM_SNMP_WRONG_LENGTH : PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_ACTION: {
        snmpOld = get();
        snmpOldModified = modified.load();
        IpAddress a;
        uint8_t word[4] = {};
        if (data)
            memcpy(word, data, length < 4 ? length : 4);
        memcpy(&a.v4, word, 4);
        setAddress(a);
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_COMMIT:
        commitAddress(*this);
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_UNDO:
        setAddress(snmpOld);
        modified = snmpOldModified;
        return PARAM_SNMP_NO_ERROR;
    default:
        return PARAM_SNMP_NO_ERROR;
    }
}

Ip6Address::Ip6Address(const char *name, const char *value, int32_t count, const ParamRange *range,
                       uint32_t flags) :
    Ip4Address(name, IpAddress(true), count, range, flags)
{
    if (value && inet_pton(AF_INET6, value, this->value.v6) != 1)
        fprintf(stderr, "ERROR: Ip6Address initialization faild with:[%s]!\n", value);
}

bool Ip6Address::validate(const char *text) const
{
    in6_addr scratch;
    return text && inet_pton(AF_INET6, text, &scratch) == 1;
}

bool Ip6Address::setText(const char *text, int length)
{
    char copy[64];
    IpAddress a(true);
    if (!text || !boundedCopy(copy, sizeof copy, text, length) || inet_pton(AF_INET6, copy, a.v6) != 1)
        return false;
    return setAddress(a);
}

int Ip6Address::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    char text[41];
    switch (action) {
    case PARAM_SNMP_RESERVE1:
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asnType != PARAM_ASN_OCTET_STRING)
            return PARAM_SNMP_WRONG_TYPE;
        if (length > 40)
            return PARAM_SNMP_WRONG_LENGTH;
        memcpy(text, data, length);
        text[length] = '\0';
        return validate(text) ? PARAM_SNMP_NO_ERROR : PARAM_SNMP_WRONG_TYPE;
    case PARAM_SNMP_ACTION: {
        snmpOld = get();
        snmpOldModified = modified.load();
        IpAddress a(true);
        size_t n = length < 40 ? length : 40;
        memcpy(text, data, n);
        text[n] = '\0';
        if (inet_pton(AF_INET6, text, a.v6) == 1)
            setAddress(a);
        return PARAM_SNMP_NO_ERROR;
    }
    default:
        return Ip4Address::setBySnmp(action, data, asnType, length);
    }
}

// ---- MacAddress ----

MacAddress::MacAddress(const char *name, const uint8_t *value, int32_t count, const ParamRange *range,
                       uint32_t flags) :
    Param(name, count, range, flags)
{
    memcpy(bytes, value, sizeof bytes);
}

bool MacAddress::validate(const char *text) const
{
    unsigned v[6];
    if (!text || sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (unsigned b : v)
        if (b > 255)
            return false;
    return true;
}

int MacAddress::getText(char *buffer, size_t size)
{
    if (size < MAC_TEXT_SIZE)
        return 0;
    uint8_t b[6];
    getBytes(b);
    return macToText(b, buffer);
}

int MacAddress::print(FILE *file)
{
    uint8_t b[6];
    getBytes(b);
    return fprintf(file, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

bool MacAddress::setText(const char *text, int length)
{
    char copy[64];
    if (!text || !boundedCopy(copy, sizeof copy, text, length))
        return false;
    ParamLock guard(*this);
    if (!macParse(bytes, copy))
        return false;
    modified = 1;
    return true;
}

bool MacAddress::hasValue() const
{
    uint8_t b[6];
    getBytes(b);
    for (uint8_t v : b)
        if (v)
            return true;
    return false;
}

bool MacAddress::getSnmp(const void **data, size_t *length)
{
    if (snmpHidden())
        return false;
    getBytes(snmpBytes);
    *data = snmpBytes;
    *length = sizeof snmpBytes;
    return true;
}

int MacAddress::setBySnmp(int action, const uint8_t *data, int asnType, size_t length)
{
    switch (action) {
    case PARAM_SNMP_RESERVE1:
        if (snmpHidden())
            return PARAM_SNMP_NO_SUCH_NAME;
        if (asnType != PARAM_ASN_OCTET_STRING)
            return PARAM_SNMP_WRONG_TYPE;
        return length != 6 ? PARAM_SNMP_WRONG_LENGTH : PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_ACTION: {
        getBytes(snmpOld);
        snmpOldModified = modified.load();
        if (length == 6 && memcmp(snmpOld, data, 6) != 0) {
            setBytes(data);
            modified = 1;
        }
        return PARAM_SNMP_NO_ERROR;
    }
    case PARAM_SNMP_COMMIT:
        ptable.saveIfModified();
        return PARAM_SNMP_NO_ERROR;
    case PARAM_SNMP_UNDO:
        setBytes(snmpOld);
        modified = snmpOldModified;
        return PARAM_SNMP_NO_ERROR;
    default:
        return PARAM_SNMP_NO_ERROR;
    }
}

void MacAddress::getBytes(uint8_t *out) const
{
    ParamLock guard(*this);
    memcpy(out, bytes, sizeof bytes);
}

void MacAddress::setBytes(const uint8_t *newBytes)
{
    ParamLock guard(*this);
    memcpy(bytes, newBytes, sizeof bytes);
}
