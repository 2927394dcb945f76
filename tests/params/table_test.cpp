// The generated table against the totals and rows it must hold, and the
// lookups over it.
#include "params/param_table.h"
#include "table_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <typeinfo>

namespace {

std::string kindOf(const Param *p)
{
    if (dynamic_cast<const BoolParam *>(p))
        return "bool";
    if (dynamic_cast<const IntParam *>(p))
        return "int";
    if (dynamic_cast<const StringParam *>(p))
        return "text";
    if (dynamic_cast<const P3List *>(p))
        return "choice";
    if (dynamic_cast<const Ip6Address *>(p))
        return "ip6";
    if (dynamic_cast<const Ip4Address *>(p))
        return "ip4";
    if (dynamic_cast<const MacAddress *>(p))
        return "mac";
    return "?";
}

Param *byName(const char *name)
{
    Param *p = ptable.find(name);
    EXPECT_NE(p, nullptr) << name;
    return p;
}

} // namespace

TEST(ParamTable, HoldsEveryParameterOfEachKindInStrcmpOrder)
{
    int32_t n;
    Param **items = ptable.items(&n);
    ASSERT_EQ(n, 785);
    ASSERT_EQ(PARAM_COUNT, 785);
    std::map<std::string, int> kinds;
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_NE(items[i], nullptr);
        ++kinds[kindOf(items[i])];
        if (i) {
            EXPECT_LT(strcmp(items[i - 1]->name, items[i]->name), 0) << items[i - 1]->name << " / " << items[i]->name;
        }
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"text", 347}, {"bool", 178}, {"int", 128}, {"ip4", 69},
                                                 {"choice", 53}, {"mac", 8}, {"ip6", 2}}));
    // Upper case sorts before "_", indexes sort as text.
    EXPECT_LT(strcmp("zepPortNumber", "zep_2vlan_1"), 0);
    auto at = [&](const char *name) {
        for (int32_t i = 0; i < n; ++i)
            if (strcmp(items[i]->name, name) == 0)
                return i;
        return -1;
    };
    EXPECT_EQ(at("zep_tag_10"), at("zep_tag_1") + 1);
    EXPECT_EQ(at("zep_tag_2"), at("zep_tag_19") + 1);
    EXPECT_LT(at("zepPortNumber"), at("zep_2vlan_1"));
}

TEST(ParamTable, MembersOfTheBlockAreTheSortedItems)
{
    int32_t n;
    Param **items = ptable.items(&n);
    auto **members = reinterpret_cast<Param **>(params);
    static_assert(sizeof(ParamBlock) == 785 * sizeof(Param *));
    for (int32_t i = 0; i < n; ++i)
        ASSERT_EQ(members[i], items[i]) << items[i]->name;
    EXPECT_STREQ(params->zep_port->name, "zep_port");
    EXPECT_STREQ(params->wifi_wkey4->name, "wifi_wkey4");
}

TEST(ParamTable, FamiliesHaveExactlyTheirMembers)
{
    struct Family {
        const char *prefix;
        int members;
    };
    const Family families[] = {
        {"zep_tag_", 20},      {"zep_accctrl_", 20},  {"zep_2vlan_", 20},        {"zep_keyval_", 20},
        {"zep_poffdura_", 20}, {"zep_vendprodIDs_", 20}, {"ip4vlan_addr_", 20},  {"ip4vlan_on_", 20},
        {"usb_manu_", 40},     {"usb_slot_", 40},     {"usb_prodid_", 40},       {"ip_filter_", 8},
        {"ip_filter_on_", 8},  {"hw_filter_", 8},     {"hw_filter_on_", 8},      {"mailto_", 2},
        {"noti_sdunusable_", 2}, {"trapto_", 2},      {"trapcommu_", 2},
    };
    for (const Family &f : families) {
        const int len = static_cast<int>(strlen(f.prefix));
        for (int i = 1; i <= f.members; ++i)
            EXPECT_NE(ptable.find(f.prefix, len, i), nullptr) << f.prefix << i;
        EXPECT_EQ(ptable.find(f.prefix, len, f.members + 1), nullptr) << f.prefix;
        EXPECT_EQ(ptable.find(f.prefix, len, 0), nullptr) << f.prefix;
    }
    // The WEP keys are single parameters without the "_".
    EXPECT_NE(ptable.find("wifi_wkey1"), nullptr);
    EXPECT_EQ(ptable.find("wifi_wkey_", 10, 1), nullptr);
}

TEST(ParamTable, DefaultsAndChoicesAreValid)
{
    // Only wifi_keyid starts outside its range; empty secrets are valid values.
    const std::set<std::string> allowedOutside = {"wifi_keyid"};
    int32_t n;
    Param **items = ptable.items(&n);
    for (int32_t i = 0; i < n; ++i) {
        Param *p = items[i];
        if (auto *list = dynamic_cast<P3List *>(p)) {
            ASSERT_GT(list->choiceCount(), 1) << p->name;
            ASSERT_TRUE(list->hasValue()) << p->name;
            for (int32_t c = 0; c < list->choiceCount(); ++c) {
                const ChoiceEntry &e = list->choices()[c];
                ASSERT_TRUE(e.value && e.label && e.label2) << p->name;
                // A repeated value is fine (ntp_tzone): the first one is what setting it selects.
                EXPECT_LE(list->indexOf(e.value), c) << p->name << " " << e.value;
            }
        }
        std::string text = TableSnapshot::printed(p);
        if (allowedOutside.count(p->name))
            EXPECT_FALSE(p->validate(text.c_str())) << p->name << " default " << text;
        else
            EXPECT_TRUE(p->validate(text.c_str())) << p->name << " default [" << text << "]";
    }
}

TEST(ParamTable, TranslatedLabelsAreMarkedInTheData)
{
    std::ifstream in(std::string(ZEPD_SOURCE_DIR) + "/src/params/choices.tsv");
    ASSERT_TRUE(in);
    std::string line;
    std::set<std::string> tables;
    int marked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');)
            cols.push_back(c);
        if (cols.size() == 5 && cols[4] == "T") {
            ++marked;
            tables.insert(cols[0]);
        }
    }
    EXPECT_EQ(marked, 42);
    EXPECT_EQ(tables.size(), 11u);
}

TEST(ParamTable, IrregularRows)
{
    struct Row {
        const char *name;
        const char *kind;
        const char *value;  // as the file stores it
        uint32_t flags;     // every bit expected (besides the change class)
        uint32_t change;    // PF_SAVE, PF_RECONFIGURE, 0 for restart
    };
    const Row rows[] = {
        {"zepPortNumber", "int", "5", PF_READ_ONLY, PF_SAVE},
        {"wifi_keyid", "int", "0", FEAT_WLAN, 0},
        {"ntp_tzone", "choice", "CET/CEST (EU)", PF_SNMP_TEXT, PF_RECONFIGURE},
        {"ntp_server", "text", "pool.ntp.org", 0, PF_RECONFIGURE},
        {"language", "choice", "en", PF_INTERNAL, PF_SAVE},
        {"disp_def", "text", "DS", FEAT_DISPLAY, PF_SAVE},
        {"debugflags", "int", "8404997", PF_INTERNAL, PF_SAVE},
        {"usb_prodid_40", "text", "", PF_READ_ONLY | PF_VOLATILE | PF_DEVICE_ROW, 0},
        {"usb_manu_1", "text", "-", PF_READ_ONLY | PF_VOLATILE | PF_DEVICE_ROW, 0},
        {"ip4vlan_addr_20", "ip4", "192.168.0.0", PF_PER_PORT | FEAT_ACCCTRL, PF_RECONFIGURE},
        {"ip_mask", "ip4", "255.255.255.0", 0, 0},
        {"ip_bootp_addr", "ip4", "0.0.0.0", PF_READ_ONLY | PF_INTERNAL, 0},
        {"ipv6_gate", "ip6", "::", 0, 0},
        {"hw_filter_8", "mac", "00:00:00:00:00:00", 0, 0},
        {"noti_lnk_2", "bool", "off", FEAT_EMAIL | FEAT_POWER_LINK, PF_RECONFIGURE},
        {"beepSDc", "bool", "off", FEAT_BEEPER | FEAT_SDCARD, PF_SAVE},
        {"trapdev", "bool", "off", FEAT_EMAIL, PF_SAVE},
        {"smtp_auth", "bool", "off", FEAT_EMAIL, 0},
        {"zep_keyval_20", "text", "", PF_SECRET | PF_PER_PORT | FEAT_ACCCTRL, PF_SAVE},
        {"zep_prereset_1", "bool", "off", PF_PER_PORT, PF_SAVE},
        {"auth_pwd", "text", "", PF_SECRET, 0},
        {"wifi_wkey3", "text", "", PF_SECRET | FEAT_WLAN, 0},
        {"trapcommu_2", "text", "zudiza", FEAT_EMAIL, PF_RECONFIGURE},
        {"sw_features", "int", "0", PF_READ_ONLY | PF_VOLATILE, 0},
        {"relay_eve_start", "choice", "off", PF_TRANSLATED | FEAT_RELAY, PF_SAVE},
        {"protection_level", "choice", "protec_zep", PF_TRANSLATED, 0},
    };
    for (const Row &r : rows) {
        Param *p = byName(r.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kindOf(p), r.kind) << r.name;
        EXPECT_EQ(TableSnapshot::printed(p), r.value) << r.name;
        EXPECT_EQ(p->flags.load() & r.flags, r.flags) << r.name;
        EXPECT_EQ(p->flags.load() & (PF_SAVE | PF_RECONFIGURE), r.change) << r.name;
    }
    // Choice columns.
    char buffer[64];
    int n = params->language->getTextAt(1 | CHOICE_LABEL2, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "de_DE.UTF-8");
    n = params->ntp_tzone->getTextAt(params->ntp_tzone->indexOf("HAST/HADT (US)") | CHOICE_LABEL2, buffer,
                                     sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "UTC-10:00 US");
    EXPECT_EQ(params->ntp_tzone->choiceCount(), 225);
    EXPECT_STREQ(params->protection_test->currentLabel(), "Off");  // value "on" shows "Off"
    // Repeated zone values: setting one selects the first.
    EXPECT_EQ(params->ntp_tzone->indexOf("CST"), 26);
}

TEST(ParamTable, FindComposesBoundedNames)
{
    TableSnapshot keep;
    EXPECT_EQ(ptable.find("zep_tag_", 8, 3), params->zep_tag_3);
    EXPECT_EQ(ptable.find("zep_tag_", 8, 65539), params->zep_tag_3);  // cut to 16 bits
    EXPECT_EQ(ptable.find("zep_tag_", 8, 0), nullptr);
    EXPECT_EQ(ptable.find("zep_tag_", 8, 21), nullptr);
    EXPECT_EQ(ptable.find("zep_port"), params->zep_port);
    EXPECT_EQ(ptable.find("zep_portX", 8), params->zep_port);
    EXPECT_EQ(ptable.find("zep_por"), nullptr);
    const std::string longName(61, 'a');
    EXPECT_EQ(ptable.find(longName.c_str(), 61), nullptr);
    // 60 characters and a five-digit index do not fit the name buffer: not found, never cut.
    const std::string sixty = std::string(52, 'x') + "zep_tag_";
    EXPECT_EQ(ptable.find(sixty.c_str(), 60, 65535), nullptr);
    params->zep_tag_5->disable();
    EXPECT_EQ(ptable.find("zep_tag_", 8, 5), nullptr);
    EXPECT_EQ(ptable.find("zep_tag_5"), nullptr);
}

TEST(ParamTable, MaxIndexAndVisibleListing)
{
    TableSnapshot keep;
    EXPECT_EQ(ptable.maxIndex("ip_filter_", 10), 8);
    EXPECT_EQ(ptable.maxIndex("IP_FILTER_", 10), 8);
    EXPECT_EQ(ptable.maxIndex("no_such_", 8), 0);
    for (int row = 17; row <= 40; ++row)
        ptable.find("usb_manu_", 9, row)->disable();
    EXPECT_EQ(ptable.maxIndex("usb_manu_", 9), 16);

    const int32_t all = ptable.countVisible(0);
    const int32_t user = ptable.countVisible(PF_READ_ONLY | PF_INTERNAL);
    EXPECT_EQ(all, 785 - 24);
    EXPECT_LT(user, all);
    EXPECT_EQ(ptable.nthVisible(all, 0), nullptr);
    EXPECT_EQ(ptable.nthVisible(-1, 0), nullptr);
    for (int32_t i = 0; i < user; ++i) {
        Param *p = ptable.nthVisible(i, PF_READ_ONLY | PF_INTERNAL);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->has(PF_READ_ONLY | PF_INTERNAL | PF_DISABLED)) << p->name;
    }
    EXPECT_EQ(ptable.nthVisible(user, PF_READ_ONLY | PF_INTERNAL), nullptr);
}

TEST(ParamTable, DumpMarksModifiedParameters)
{
    TableSnapshot keep;
    params->zep_port->set("9300");
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    ptable.dump(f);
    fclose(f);
    std::string out(text, size);
    free(text);
    EXPECT_EQ(out.rfind("-------------- begin ptable size:785 -------\n", 0), 0u);
    EXPECT_NE(out.find("\nzep_port = 9300 *\n"), std::string::npos);
    EXPECT_NE(out.find("\nzep_sslport = 9443  \n"), std::string::npos);
    EXPECT_NE(out.find("--------------  end ptable ------------------\n"), std::string::npos);
}
