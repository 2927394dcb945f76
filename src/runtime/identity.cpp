#include "runtime/identity.h"

#include "runtime/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

ProductParams productParams;
FirmwareParams firmwareParams;
SoftwareInfo softwareInfoRecord;

namespace {

enum class ValueKind { Decimal, Hex, Text, Mac, DeviceTypes };

struct ProductKey {
    const char *key;
    ValueKind kind;
    bool anywhere; // matches anywhere in the line, not only at its start
    size_t offset;
    size_t size;
};

#define PRODUCT_FIELD(name, kind, anywhere)                                                                    \
    ProductKey { #name, ValueKind::kind, anywhere, offsetof(ProductParams, name), sizeof(ProductParams::name) }

// Tested in this order; the first key that matches takes the line.
const ProductKey productKeys[] = {
    PRODUCT_FIELD(product_id, Decimal, false),
    PRODUCT_FIELD(compat_id, Hex, false),
    PRODUCT_FIELD(oem_id, Hex, false),
    PRODUCT_FIELD(product_name, Text, false),
    PRODUCT_FIELD(default_name, Text, false),
    PRODUCT_FIELD(ethaddr0, Mac, true),
    PRODUCT_FIELD(network_type, Decimal, false),
    PRODUCT_FIELD(phy0_addr, Decimal, false),
    PRODUCT_FIELD(software_id, Decimal, false),
    PRODUCT_FIELD(printer_ports, Decimal, false),
    PRODUCT_FIELD(usb_ports_phy, Decimal, false),
    PRODUCT_FIELD(hw_major, Decimal, false),
    PRODUCT_FIELD(hw_minor, Decimal, false),
    PRODUCT_FIELD(hw_project, Decimal, false),
    PRODUCT_FIELD(gpio_hw_project, Decimal, false),
    PRODUCT_FIELD(year, Decimal, false),
    PRODUCT_FIELD(month, Decimal, false),
    PRODUCT_FIELD(serial_no, Decimal, false),
    PRODUCT_FIELD(creation_time, Decimal, false),
    PRODUCT_FIELD(fpga_compat_id, Decimal, false),
    PRODUCT_FIELD(fpga_compat_level, Decimal, false),
    PRODUCT_FIELD(usbtable_product_id, Decimal, false),
    PRODUCT_FIELD(device_types, DeviceTypes, true),
};
#undef PRODUCT_FIELD

struct FirmwareKey {
    const char *key;
    ValueKind kind;
    uint32_t FirmwareParams::*field;
};

const FirmwareKey firmwareKeys[] = {
    {"compat_id", ValueKind::Hex, &FirmwareParams::compatId},
    {"compat_level", ValueKind::Decimal, &FirmwareParams::compatLevel},
    {"firmware_version", ValueKind::Decimal, &FirmwareParams::firmwareVersion},
    {"creation_time", ValueKind::Decimal, &FirmwareParams::creationTime},
};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leading digits as far as they go (blanks before them skipped); nothing
// that parses gives 0, a value beyond 32 bits gives the largest one.
uint32_t parseNumber(const char *text, bool hex)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    const uint64_t base = hex ? 16 : 10;
    if (hex && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexDigit(text[2]) >= 0)
        text += 2;
    uint64_t value = 0;
    for (;; ++text) {
        int d = hexDigit(*text);
        if (d < 0 || uint64_t(d) >= base)
            break;
        value = value * base + uint64_t(d);
        if (value > UINT32_MAX)
            return UINT32_MAX;
    }
    return uint32_t(value);
}

void copyText(char *field, size_t size, const char *value)
{
    memset(field, 0, size);
    strncpy(field, value, size - 1);
}

// "00:11:22:33:44:55": a byte of one or two hex digits at every third
// character, at most eight.
void parseMac(uint8_t *out, size_t size, const char *value)
{
    memset(out, 0, size);
    const size_t len = strlen(value);
    for (size_t i = 0; i < size && 3 * i < len; ++i) {
        const char *p = value + 3 * i;
        int hi = hexDigit(p[0]);
        if (hi < 0)
            break;
        int lo = hexDigit(p[1]);
        out[i] = uint8_t(lo < 0 ? hi : hi * 16 + lo);
    }
}

void applyDeviceTypes(ProductParams &record, const char *value)
{
    copyText(record.device_types, sizeof record.device_types, value);
    // Derived from the text as kept, so a later line replaces the counts too.
    record.printer_ports = uint32_t(strlen(record.device_types));
    record.countU = record.countC = record.countS = record.countE = 0;
    for (const char *p = record.device_types; *p; ++p) {
        switch (*p) {
        case 'U': ++record.countU; break;
        case 'C': ++record.countC; break;
        case 'S': ++record.countS; break;
        case 'E': ++record.countE; break;
        default: break;
        }
    }
}

// Reads one line of at most IDENTITY_LINE_MAX characters into line (NUL
// terminated, without its line break or a CR before it); the rest of a
// longer line is skipped. false at the end of the stream.
bool readLine(FILE *in, char (&line)[IDENTITY_LINE_MAX + 1])
{
    size_t len = 0;
    int c;
    bool any = false;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (len < IDENTITY_LINE_MAX)
            line[len++] = char(c);
    }
    if (!any)
        return false;
    if (len > 0 && line[len - 1] == '\r')
        --len;
    line[len] = '\0';
    return true;
}

} // namespace

void applyProductLine(ProductParams &record, const char *line)
{
    const char *equals = strchr(line, '=');
    if (!equals)
        return;
    const char *value = equals + 1;
    for (const ProductKey &k : productKeys) {
        bool match = k.anywhere ? strstr(line, k.key) != nullptr : strncmp(line, k.key, strlen(k.key)) == 0;
        if (!match)
            continue;
        auto *field = reinterpret_cast<unsigned char *>(&record) + k.offset;
        switch (k.kind) {
        case ValueKind::Decimal:
        case ValueKind::Hex: {
            uint32_t number = parseNumber(value, k.kind == ValueKind::Hex);
            memcpy(field, &number, sizeof number);
            break;
        }
        case ValueKind::Text: copyText(reinterpret_cast<char *>(field), k.size, value); break;
        case ValueKind::Mac: parseMac(field, k.size, value); break;
        case ValueKind::DeviceTypes: applyDeviceTypes(record, value); break;
        }
        return;
    }
}

void applyFirmwareLine(FirmwareParams &record, const char *line)
{
    const char *equals = strchr(line, '=');
    if (!equals)
        return;
    for (const FirmwareKey &k : firmwareKeys) {
        if (strncmp(line, k.key, strlen(k.key)) == 0) {
            record.*k.field = parseNumber(equals + 1, k.kind == ValueKind::Hex);
            return;
        }
    }
}

void parseProductParams(ProductParams &record, FILE *in)
{
    char line[IDENTITY_LINE_MAX + 1];
    while (readLine(in, line))
        applyProductLine(record, line);
}

void parseFirmwareParams(FirmwareParams &record, FILE *in)
{
    char line[IDENTITY_LINE_MAX + 1];
    while (readLine(in, line))
        applyFirmwareLine(record, line);
}

template <typename Record>
int readIdentityFile(const char *path, Record &record, void (*parse)(Record &, FILE *))
{
    record = Record{};
    FILE *in = fopen(appPath(path).c_str(), "re");
    if (!in)
        return 0;
    parse(record, in);
    fclose(in);
    return 1;
}

int readProductParams(ProductParams &record)
{
    return readIdentityFile("/conf.d/product_params", record, parseProductParams);
}

int readFirmwareParams(FirmwareParams &record)
{
    return readIdentityFile("/conf.d/firmware_params", record, parseFirmwareParams);
}

void decodeSoftwareHeader(SoftwareInfo &record, const uint8_t header[SOFTWARE_HEADER_SIZE])
{
    auto word = [header](size_t offset) {
        return uint32_t(header[offset]) << 24 | uint32_t(header[offset + 1]) << 16 |
               uint32_t(header[offset + 2]) << 8 | uint32_t(header[offset + 3]);
    };
    record.compatId = word(16);
    record.compatLevel = word(20);
    record.softwareId = word(24);
    record.creationTime = word(28);
    record.version = word(32);
    record.release = word(36);
    record.subrelease = word(40);
}

int readSoftwareInfo(SoftwareInfo &record)
{
    int fd = ::open(appPath("/flash/software.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t header[SOFTWARE_HEADER_SIZE];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    if (got != sizeof header)
        return 0;
    decodeSoftwareHeader(record, header);
    return 1;
}

void loadIdentity()
{
    static std::once_flag once;
    std::call_once(once, [] {
        readProductParams(productParams);
        readSoftwareInfo(softwareInfoRecord);
        readFirmwareParams(firmwareParams);
    });
}

namespace {
// Ready before main, whichever static initialiser asks first.
[[maybe_unused]] const bool identityLoaded = (loadIdentity(), true);
} // namespace
