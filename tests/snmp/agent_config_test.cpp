// The agent's configuration file: every line and condition against golden
// files, the refusal of texts that would change what a line says, and the
// file's mode and atomic replacement.
#include "params/param_table.h"
#include "runtime/identity.h"
#include "snmp/agent_config.h"
#include "support/app_root.h"
#include "support/process.h"
#include "../params/table_snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A product identity of its own, put back afterwards.
class IdentityFixture {
public:
    IdentityFixture()
        : product(productParams), firmware(firmwareParams), software(softwareInfoRecord)
    {
        snprintf(productParams.product_name, sizeof productParams.product_name, "%s", "UTN-A4");
        snprintf(productParams.default_name, sizeof productParams.default_name, "%s", "UTN-010203");
        productParams.hw_project = 355;
        productParams.year = 2024;
        productParams.month = 3;
        productParams.serial_no = 42;
        productParams.hw_major = 1;
        productParams.hw_minor = 2;
        firmwareParams.firmwareVersion = 7;
        softwareInfoRecord.version = 20;
        softwareInfoRecord.release = 4;
        softwareInfoRecord.subrelease = 11;
    }
    ~IdentityFixture()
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

class AgentConfigFile : public testing::Test {
protected:
    void SetUp() override { mkdir(root.file("var").c_str(), 0755); }

    static void set(const char *name, const char *text)
    {
        Param *p = ptable.find(name);
        ASSERT_NE(p, nullptr) << name;
        p->set(text);
        char shown[256];
        p->getText(shown, sizeof shown);
        if (!p->has(PF_SECRET)) {
            ASSERT_STREQ(shown, text) << name;
        }
    }

    TempDir root;
    ScopedAppRoot scoped{root.path()};
    TableSnapshot keep;
    IdentityFixture identity;
};

struct GoldenCase {
    const char *golden;  // file under tests/snmp/golden
    std::vector<std::pair<const char *, const char *>> settings;
    bool sinkFlag;
    int32_t counters[2];
};

TEST_F(AgentConfigFile, MatchesGoldenFiles)
{
    const GoldenCase cases[] = {
        {"defaults", {}, false, {-1, -1}},
        {"ronly", {{"snmpv1_ronly", "on"}, {"snmpv1_community", "zenith"}}, false, {-1, -1}},
        {"own_community", {{"snmpv1_community", "zenith"}}, false, {-1, -1}},
        {"no_ipv6", {{"ipv6", "off"}}, false, {-1, -1}},
        {"rights_none_empty_name",
         {{"admin_rights", "---"}, {"admin_pwd", "secret12"}, {"any_name", ""}},
         false,
         {-1, -1}},
        {"password_only", {{"admin_pwd", "secret12"}, {"any_pwd", "another1"}, {"any_hash", "sha"}}, false, {-1, -1}},
        {"cipher_no_passphrase", {{"admin_pwd", "secret12"}, {"admin_cipher", "aes"}}, false, {-1, -1}},
        {"cipher_passphrase",
         {{"admin_pwd", "secret12"}, {"admin_cipher", "des"}, {"admin_passphrase", "private1"}},
         false,
         {-1, -1}},
        {"sink2", {{"trapto_2", "192.0.2.9"}, {"trapcommu_2", "traps"}, {"trapcommu_1", "unused"}}, true, {-1, 0}},
        {"texts",
         {{"sys_name", "Lab 'A' \\ rack"},
          {"sys_contact", "ops \"desk\" # 12"},
          {"sys_descr", "Room 3\\4 'east'"},
          {"admin_pwd", "pa's\\w0rd"},
          {"admin_cipher", "aes"},
          {"admin_passphrase", "it's \\ ok!"}},
         false,
         {-1, -1}},
        {"v3_off_v1_off", {{"snmpv3", "off"}, {"snmpv1", "off"}}, false, {-1, -1}},
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.golden);
        TableSnapshot restore;
        for (const auto &[name, text] : c.settings)
            set(name, text);
        trapSinkCounters[0] = 5;
        trapSinkCounters[1] = 5;
        uint8_t flag = 0;
        ASSERT_EQ(writeAgentConfig(nullptr, &flag), 1);
        std::string expected = readFile(std::string(ZEPD_SOURCE_DIR) + "/tests/snmp/golden/" + c.golden + ".conf");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(root.read("var/snmpd.conf"), expected);
        EXPECT_EQ(flag, c.sinkFlag ? 1 : 0);
        EXPECT_EQ(trapSinkCounters[0].load(), c.counters[0]);
        EXPECT_EQ(trapSinkCounters[1].load(), c.counters[1]);
    }
}

TEST_F(AgentConfigFile, RefusesTextsThatWouldChangeALine)
{
    const char *words[] = {"snmpv1_community", "trapcommu_1", "admin_name", "any_name"};
    const char *bad[] = {"a b", "a\tb", "a'b", "a\"b", "a\\b", "-r", "#x", "x\nrwcommunity y"};
    for (const char *name : words) {
        Param *p = ptable.find(name);
        ASSERT_NE(p, nullptr) << name;
        for (const char *text : bad) {
            EXPECT_FALSE(p->validate(text)) << name << " " << text;
            // Over SNMP the same text is a wrong value.
            auto *bytes = reinterpret_cast<const uint8_t *>(text);
            EXPECT_EQ(p->setBySnmp(PARAM_SNMP_RESERVE1, bytes, PARAM_ASN_OCTET_STRING, strlen(text)),
                      PARAM_SNMP_WRONG_VALUE)
                << name << " " << text;
        }
        EXPECT_TRUE(p->validate("pub-lic#1")) << name;
    }
    for (const char *name : {"admin_passphrase", "any_passphrase"}) {
        Param *p = ptable.find(name);
        ASSERT_NE(p, nullptr);
        std::string text;
        for (int n = 1; n <= 7; ++n) {
            text += 'k';
            EXPECT_FALSE(p->validate(text.c_str())) << name << " " << n;
        }
        EXPECT_TRUE(p->validate("kkkkkkkk"));
        EXPECT_TRUE(p->validate(""));
        EXPECT_FALSE(p->validate(std::string(65, 'k').c_str()));
    }
}

TEST_F(AgentConfigFile, IsPrivateFromCreationAndReplacedWhole)
{
    mode_t old = umask(0);
    uint8_t flag = 0;
    EXPECT_EQ(writeAgentConfig(nullptr, &flag), 1);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(root.file("var/snmpd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A write that cannot finish leaves the file, the counters and the flag.
    set("trapto_1", "192.0.2.1");
    set("trapcommu_1", "t1");
    std::string before = root.read("var/snmpd.conf");
    ASSERT_EQ(mkdir(root.file("var/snmpd.conf.tmp").c_str(), 0700), 0);
    trapSinkCounters[0] = 3;
    EXPECT_EQ(writeAgentConfig(nullptr, &flag), 0);
    EXPECT_EQ(root.read("var/snmpd.conf"), before);
    EXPECT_EQ(trapSinkCounters[0].load(), 3);
    EXPECT_EQ(flag, 0);
    rmdir(root.file("var/snmpd.conf.tmp").c_str());
    EXPECT_EQ(writeAgentConfig(nullptr, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(trapSinkCounters[0].load(), 0);
}

} // namespace
