#include "params/variants.h"

#include "params/param_table.h"
#include "runtime/identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <strings.h>

namespace {

// What a product adds to the WLAN bit, and its port-count correction.
struct ProductVariant {
    uint32_t productId;
    uint32_t features;
    uint32_t portsAtLeast; // 0: no lower bound
    uint32_t portsAtMost;  // 0: no upper bound
    bool noWifi;           // the `wifi` switch does not apply
};

constexpr uint32_t VLAN_BOARD = FEAT_IP4VLAN | FEAT_POSWITCH | FEAT_ACCCTRL | FEAT_EMAIL; // 0x2b000

constexpr ProductVariant productVariants[] = {
    {326, 0, 4, 0, false},
    {328, FEAT_EMAIL, 0, 0, false},
    {340, FEAT_EMAIL, 0, 0, false},
    {341, FEAT_EMAIL, 0, 0, false},
    {342, FEAT_EMAIL, 0, 0, false},
    {348, FEAT_EMAIL, 0, 0, false},
    {354, FEAT_EMAIL, 0, 0, false},
    {362, FEAT_EMAIL, 0, 0, false},
    {363, FEAT_EMAIL, 0, 0, false},
    {330, 0, 0, 0, true},
    {357, 0, 0, 0, true},
    {332, VLAN_BOARD, 8, 0, false},
    {336, FEAT_BEEPER | FEAT_EMAIL, 0, 0, false},
    {349, FEAT_BEEPER | FEAT_EMAIL, 0, 0, false},
    {337, FEAT_POSWITCH | FEAT_ACCCTRL | FEAT_EMAIL, 0, 0, false},
    {345, FEAT_UCOMP | FEAT_POSWITCH | FEAT_ACCCTRL | FEAT_EMAIL, 0, 1, false},
    {339, VLAN_BOARD, 0, 0, false},
    {347, VLAN_BOARD, 0, 0, false},
    {356, VLAN_BOARD, 0, 0, false},
    {366, VLAN_BOARD, 0, 0, false},
    {367, VLAN_BOARD, 0, 0, false},
    {353, FEAT_SDCARD | FEAT_BEEPER | FEAT_POWER_LINK | FEAT_DISPLAY | VLAN_BOARD, 0, 0, false},
    {365, FEAT_RELAY | FEAT_SDCARD | FEAT_POWER_LINK | VLAN_BOARD, 0, 0, false},
};

const ProductVariant *variantOf(uint32_t productId)
{
    for (const ProductVariant &v : productVariants)
        if (v.productId == productId)
            return &v;
    return nullptr;
}

void forcePortCount(uint32_t count)
{
    productParams.usb_ports_phy = count;
    fprintf(stderr, "%s BugFix %s force usb_port_phy -> %d\n", "setRuntimeEnv",
            productParams.product_name[0] ? productParams.product_name : "board", static_cast<int>(count));
}

// The number after the last "_" that has something after it; -1 when
// there is no such "_" or no number there.
long trailingIndex(const char *name)
{
    const char *mark = nullptr;
    for (const char *p = name; *p; ++p)
        if (*p == '_' && p[1])
            mark = p;
    if (!mark || mark[1] < '0' || mark[1] > '9')
        return -1;
    return strtol(mark + 1, nullptr, 10);
}

bool usable(const Param &param, uint32_t features, uint32_t ports)
{
    uint32_t mask = param.featureMask();
    if (mask && (features & mask) != mask)
        return false;
    if (param.has(PF_PER_PORT) || param.has(PF_INDEXED)) {
        long index = trailingIndex(param.name);
        long limit = param.has(PF_PER_PORT) ? static_cast<long>(ports) : 0;
        if (index < 0 || index > limit)
            return false;
    }
    return true;
}

bool hasBits(uint32_t bits)
{
    return (swFeatures() & bits) != 0;
}

struct FeatureEntry {
    const char *name;
    bool (*available)(); // null: always there
};

const FeatureEntry featureTable[] = {
    {"ZEPSSL", nullptr},      {"IPTABLES", nullptr},        {"NTP", nullptr},
    {"SNMPD", nullptr},       {"BONJOUR", nullptr},         {"WPASUP", nullptr},
    {"EMAIL", hasEmail},      {"WLAN", hasWlan},            {"TPZ", nullptr},
    {"POSWITCH", hasPortSwitch}, {"ACCCTRL", hasAccessControl}, {"IP4VLAN", hasIp4Vlan},
    {"TRAPS", hasEmail},      {"UTAGS", nullptr},           {"UCOMP", hasPortCompat},
    {"SYSLOG", hasSyslog},
};

struct NumberKey {
    const char *key;
    const uint32_t *value;
};

int printNumber(const NumberKey *keys, size_t count, const char *key, char *buffer, size_t size)
{
    for (size_t i = 0; i < count; ++i)
        if (key && strcmp(key, keys[i].key) == 0)
            return snprintf(buffer, size, "%d", static_cast<int>(*keys[i].value));
    return snprintf(buffer, size, " -- 2Do --");
}

} // namespace

void setRuntimeEnv(ParamTable &table)
{
    uint32_t bits = (productParams.compat_id & COMPAT_WLAN_MASK) ? FEAT_WLAN : 0;
    if (const ProductVariant *variant = variantOf(productParams.product_id)) {
        bits |= variant->features;
        if (variant->portsAtLeast && productParams.usb_ports_phy < variant->portsAtLeast)
            forcePortCount(variant->portsAtLeast);
        if (variant->portsAtMost && productParams.usb_ports_phy > variant->portsAtMost)
            forcePortCount(variant->portsAtMost);
        if (variant->noWifi)
            params->wifi->disable();
    }
    params->zepPortNumber->setIntChecked(static_cast<int32_t>(productParams.countU));
    params->sw_features->setInt(static_cast<int32_t>(bits));

    int32_t count = 0;
    Param **items = table.items(&count);
    for (int32_t i = 0; i < count; ++i)
        if (items[i] && !usable(*items[i], bits, productParams.usb_ports_phy))
            items[i]->disable();
    // Read once by the syslog client at its start; never changed or saved.
    params->syslog->disable();
    params->syslog_ipa->disable();
    params->syslog_upo->disable();
}

uint32_t swFeatures()
{
    return params && params->sw_features ? static_cast<uint32_t>(params->sw_features->get()) : 0;
}

bool hasPortSwitch() { return hasBits(FEAT_POSWITCH); }
bool hasAccessControl() { return hasBits(FEAT_ACCCTRL); }
bool hasIp4Vlan() { return hasBits(FEAT_IP4VLAN); }
bool hasEmail() { return hasBits(FEAT_EMAIL); }
bool hasPortCompat() { return hasBits(FEAT_UCOMP); }
bool hasWlan() { return hasBits(FEAT_WLAN); }
bool hasSyslog() { return false; }

bool hasFeature(const char *name)
{
    if (!name)
        return false;
    size_t length = strlen(name);
    for (const FeatureEntry &entry : featureTable) {
        if (length > strlen(entry.name) || strncasecmp(name, entry.name, length) != 0)
            continue;
        if (!entry.available || entry.available())
            return true;
    }
    return false;
}

int productInfo(const char *key, char *buffer, size_t size)
{
    if (!key)
        key = "";
    const ProductParams &p = productParams;
    if (strcmp(key, "product_name") == 0 || strcmp(key, "product_icon") == 0)
        return snprintf(buffer, size, "%s", p.product_name);
    if (strcmp(key, "default_name") == 0)
        return snprintf(buffer, size, "%s", p.default_name);
    if (strcmp(key, "hw_address") == 0)
        return snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", p.ethaddr0[0], p.ethaddr0[1],
                        p.ethaddr0[2], p.ethaddr0[3], p.ethaddr0[4], p.ethaddr0[5]);
    const NumberKey keys[] = {
        {"product_id", &p.product_id}, {"compat_id", &p.compat_id},
        {"oem_id", &p.oem_id},         {"year", &p.year},
        {"month", &p.month},           {"serial_no", &p.serial_no},
        {"creation_time", &p.creation_time}, {"hw_project", &p.hw_project},
        {"usb_ports_phy", &p.usb_ports_phy}, {"hw_major", &p.hw_major},
        {"hw_minor", &p.hw_minor},
    };
    return printNumber(keys, std::size(keys), key, buffer, size);
}

int softwareInfo(const char *key, char *buffer, size_t size)
{
    const SoftwareInfo &s = softwareInfoRecord;
    const NumberKey keys[] = {
        {"compat_id", &s.compatId}, {"compat_level", &s.compatLevel}, {"version", &s.version},
        {"release", &s.release},    {"subrelease", &s.subrelease},    {"creation_time", &s.creationTime},
    };
    return printNumber(keys, std::size(keys), key, buffer, size);
}

int firmwareInfo(const char *key, char *buffer, size_t size)
{
    const FirmwareParams &f = firmwareParams;
    const NumberKey keys[] = {
        {"firmware_version", &f.firmwareVersion},
        {"compat_id", &f.compatId},
        {"compat_level", &f.compatLevel},
        {"creation_time", &f.creationTime},
    };
    return printNumber(keys, std::size(keys), key, buffer, size);
}
