// Hardware variants: feature bits, port-count corrections and disabled
// parameters of real product identities; feature and identity queries.
#include "params/param_table.h"
#include "params/variants.h"
#include "runtime/identity.h"
#include "support/app_root.h"
#include "support/process.h"
#include "table_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string fixtures = std::string(ZEPD_SOURCE_DIR) + "/tests/fixtures/products/";

// Puts the identity records back after a test changed them.
class IdentitySnapshot {
public:
    IdentitySnapshot() : product(productParams), firmware(firmwareParams), software(softwareInfoRecord) {}
    ~IdentitySnapshot()
    {
        productParams = product;
        firmwareParams = firmware;
        softwareInfoRecord = software;
    }

private:
    ProductParams product;
    FirmwareParams firmware;
    SoftwareInfo software;
};

void loadProduct(const std::string &folder)
{
    ScopedAppRoot root(fixtures + folder);
    ASSERT_EQ(readProductParams(productParams), 1) << folder;
}

class Variants : public ::testing::Test {
protected:
    IdentitySnapshot identity;
    TableSnapshot table;
};

struct VariantCase {
    const char *what;
    const char *fixture;                         // product identity folder, or null for a bare record
    std::function<void(ProductParams &)> adjust; // changes to the record before the fix-ups
    uint32_t features;
    uint32_t ports;
    const char *message; // expected port-count line, "" for none
    std::vector<const char *> enabled;
    std::vector<const char *> disabled;
};

TEST_F(Variants, ProductsGetTheirFeaturesPortsAndParameters)
{
    const VariantCase cases[] = {
        {"353: display, card, beeper, VLAN, no relay", "p353-display-card-4port", nullptr, 0x3eb000, 4, "",
         {"autoSync", "disp_def", "disp_lnk", "beepLnk", "mailto_1", "ip4vlan_on_4", "zep_tag_4", "zep_poff_4"},
         {"relay_ctrl", "relay_on", "wifi", "zep_tag_5", "ip4vlan_on_5", "zep_comp_1"}},
        {"353 with a WLAN compat bit", "p353-display-card-4port", [](ProductParams &p) { p.compat_id = 0x2; },
         0x3ef000, 4, "", {"wifi", "autoSync", "disp_sdc"}, {"relay_eves"}},
        {"unknown product without WLAN", nullptr,
         [](ProductParams &p) {
             p.product_id = 999;
             p.usb_ports_phy = 4;
         },
         0, 4, "", {"zep_sec_4", "zep_tag_4", "zep_prereset_4", "zep_port"},
         {"zep_tag_5", "mailto_1", "trapto_1", "zep_accctrl_1", "ip4vlan_on_1", "wifi", "autoSync", "disp_def",
          "relay_on", "zep_poff_1", "zep_comp_1"}},
        {"345 with two ports in its record", "p345-1port", [](ProductParams &p) { p.usb_ports_phy = 2; }, 0x1b000, 1,
         "setRuntimeEnv BugFix USB Device Server 1-Port force usb_port_phy -> 1\n",
         {"zep_comp_1", "zep_tag_1", "zep_keyval_1"}, {"zep_tag_2", "zep_comp_2", "ip4vlan_on_2"}},
        {"326 with four ports keeps them", nullptr,
         [](ProductParams &p) {
             p.product_id = 326;
             p.usb_ports_phy = 4;
         },
         0, 4, "", {"zep_tag_4"}, {"zep_tag_5", "ip4vlan_id_1"}},
        {"326 with two ports is raised to four", nullptr,
         [](ProductParams &p) {
             p.product_id = 326;
             p.usb_ports_phy = 2;
             strcpy(p.product_name, "Hub");
         },
         0, 4, "setRuntimeEnv BugFix Hub force usb_port_phy -> 4\n", {"zep_tag_4"}, {"zep_tag_5"}},
        {"332 with six ports is raised to eight", "p332-8port", [](ProductParams &p) { p.usb_ports_phy = 6; },
         0x2b000, 8, "setRuntimeEnv BugFix USB Device Server 8-Port force usb_port_phy -> 8\n",
         {"zep_tag_8", "ip4vlan_addr_8", "zep_poffdura_8"}, {"zep_tag_9", "autoSync"}},
        {"330: WLAN hardware, but no wifi switch", "p330-wlan-4port", nullptr, 0x4000, 4, "", {"wifi_name"},
         {"wifi", "mailto_1", "zep_accctrl_1"}},
        {"365: relay and card, no display", "p365-relay-card-8port", nullptr, 0x6ab000, 8, "",
         {"relay_ctrl", "relay_on", "autoSync", "zep_tag_8", "noti_sdinout_2"}, {"disp_def", "beepLnk", "disp_sdc"}},
    };
    for (const VariantCase &c : cases) {
        SCOPED_TRACE(c.what);
        IdentitySnapshot identityPerCase;
        TableSnapshot tablePerCase;
        if (c.fixture)
            loadProduct(c.fixture);
        else
            productParams = ProductParams{};
        if (c.adjust)
            c.adjust(productParams);
        ::testing::internal::CaptureStderr();
        setRuntimeEnv(ptable);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(swFeatures(), c.features) << std::hex << swFeatures();
        EXPECT_EQ(params->sw_features->get(), static_cast<int32_t>(c.features));
        EXPECT_EQ(productParams.usb_ports_phy, c.ports);
        EXPECT_EQ(params->zepPortNumber->get(), static_cast<int32_t>(productParams.countU));
        for (const char *name : c.enabled)
            EXPECT_NE(ptable.find(name), nullptr) << name << " should be there";
        for (const char *name : c.disabled)
            EXPECT_EQ(ptable.find(name), nullptr) << name << " should be disabled";
        for (const char *name : {"syslog", "syslog_ipa", "syslog_upo"})
            EXPECT_EQ(ptable.find(name), nullptr) << name;
    }
}

TEST_F(Variants, DisabledParametersKeepTheirValuesButLeaveTheFile)
{
    loadProduct("p339-4port");
    ASSERT_NE(params->syslog_ipa->set("192.0.2.7"), 0u);
    ASSERT_NE(params->syslog->set("on"), 0u);
    ASSERT_NE(ptable.find("zep_tag_", 8, 6)->set("far port"), 0u);
    setRuntimeEnv(ptable);

    // The syslog client reads them as members after the fix-ups.
    EXPECT_TRUE(params->syslog->isOn());
    char address[32];
    params->syslog_ipa->getText(address, sizeof(address));
    EXPECT_STREQ(address, "192.0.2.7");
    // A change reports nothing to commit.
    EXPECT_EQ(params->syslog->set("off"), 0u);

    TempDir dir;
    ASSERT_EQ(ptable.write(dir.file("params.dat").c_str()), 0);
    std::string file = dir.read("params.dat");
    auto line = [](const char *name) { return std::string(" ") + name + " = "; };
    for (const char *gone : {"syslog", "syslog_ipa", "syslog_upo", "zep_tag_6", "zep_tag_5", "sw_features", "wifi",
                             "autoSync"})
        EXPECT_EQ(file.find(line(gone)), std::string::npos) << gone << " in\n" << file;
    for (const char *kept : {"zep_tag_4", "zep_poff_4", "ip4vlan_on_4", "mailto_2"})
        EXPECT_NE(file.find(line(kept)), std::string::npos) << kept << " not in\n" << file;
}

TEST_F(Variants, FeaturesByName)
{
    struct Case {
        const char *name;
        uint32_t features;
        bool expected;
    };
    const Case cases[] = {
        {"WLAN", FEAT_WLAN, true},
        {"wlan", FEAT_WLAN, true},
        {"wlan", 0, false},
        {"WL", FEAT_WLAN, true},
        {"SYS", 0x7ff000, false},       // prefix of SYSLOG, which is never there
        {"SYSLOG", 0x7ff000, false},
        {"", 0, true},                  // matches the first entry
        {"NONE", 0x7ff000, false},
        {"ZEPSSL", 0, true},
        {"zepssl_x", 0, false},         // longer than any entry
        {"TRAPS", FEAT_EMAIL, true},
        {"traps", FEAT_ACCCTRL, false},
        {"EMAIL", FEAT_EMAIL, true},
        {"POSWITCH", FEAT_POSWITCH, true},
        {"POSWITCH", FEAT_ACCCTRL, false},
        {"ACCCTRL", FEAT_ACCCTRL, true},
        {"IP4VLAN", FEAT_IP4VLAN, true},
        {"IP4VLAN", FEAT_ACCCTRL, false},
        {"UCOMP", FEAT_UCOMP, true},
        {"UCOMP", 0, false},
        {"utags", 0, true},
    };
    for (const Case &c : cases) {
        params->sw_features->setInt(static_cast<int32_t>(c.features));
        EXPECT_EQ(hasFeature(c.name), c.expected) << '"' << c.name << "\" with " << std::hex << c.features;
    }
    EXPECT_FALSE(hasFeature(nullptr));
}

TEST_F(Variants, IdentityTextsByKey)
{
    loadProduct("p353-display-card-4port");
    productParams.serial_no = 4711;
    productParams.year = 2019;
    const uint8_t mac[6] = {0x00, 0xc0, 0xeb, 0x0a, 0x1b, 0xff};
    memcpy(productParams.ethaddr0, mac, 6);
    firmwareParams = {0x80, 3, 21, 1700000000};
    softwareInfoRecord = SoftwareInfo{};
    softwareInfoRecord.version = 5;
    softwareInfoRecord.release = 2;
    softwareInfoRecord.subrelease = 1234;

    using Reader = int (*)(const char *, char *, size_t);
    struct Case {
        Reader read;
        const char *key;
        std::string expected;
    };
    const Case cases[] = {
        {productInfo, "product_id", "353"},
        {productInfo, "compat_id", "128"},
        {productInfo, "serial_no", "4711"},
        {productInfo, "serial", " -- 2Do --"}, // keys match whole
        {productInfo, "year", "2019"},
        {productInfo, "usb_ports_phy", "4"},
        {productInfo, "product_name", "USB Device Server 4-Port Panel"},
        {productInfo, "product_icon", "USB Device Server 4-Port Panel"},
        {productInfo, "default_name", productParams.default_name},
        {productInfo, "hw_address", "00:c0:eb:0a:1b:ff"},
        {productInfo, "ethaddr0", " -- 2Do --"},
        {firmwareInfo, "firmware_version", "21"},
        {firmwareInfo, "compat_level", "3"},
        {firmwareInfo, "creation_time", "1700000000"},
        {firmwareInfo, "version", " -- 2Do --"},
        {softwareInfo, "version", "5"},
        {softwareInfo, "release", "2"},
        {softwareInfo, "subrelease", "1234"},
        {softwareInfo, "firmware_version", " -- 2Do --"},
    };
    for (const Case &c : cases) {
        char buffer[160];
        int n = c.read(c.key, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer), c.expected) << c.key;
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.key;
    }
    // A short buffer is cut and terminated.
    char small[4];
    EXPECT_EQ(productInfo("product_name", small, sizeof(small)), 30);
    EXPECT_STREQ(small, "USB");
}

} // namespace
