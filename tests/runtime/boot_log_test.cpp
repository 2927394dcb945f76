// The boot log's boxed text and its once-a-minute limit; the memory-card
// mirror of files under "/flash".
#include "params/param_table.h"
#include "runtime/boot_log.h"
#include "runtime/card_mirror.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/supervisor.h"
#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Puts back what a test changes: identity, start count, parameters.
class BootLogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedProduct = productParams;
        savedFirmware = firmwareParams;
        savedSoftware = softwareInfoRecord;
        savedKickOff = kickOffCount;
        for (Param *p : touched())
            savedValues.push_back(printed(p));
        savedFeatures = params->sw_features->get();

        ProductParams &p = productParams;
        p = ProductParams{};
        strcpy(p.product_name, "USB Device Server 4-Port Panel");
        strcpy(p.default_name, "ZEP-0A1BFF");
        p.hw_project = 7;
        p.year = 2019;
        p.month = 3;
        p.serial_no = 4711;
        p.hw_major = 2;
        p.hw_minor = 1;
        const uint8_t mac[6] = {0x00, 0xc0, 0xeb, 0x0a, 0x1b, 0xff};
        memcpy(p.ethaddr0, mac, 6);
        firmwareParams = {0, 0, 21, 0};
        softwareInfoRecord = SoftwareInfo{};
        softwareInfoRecord.version = 5;
        softwareInfoRecord.release = 2;
        softwareInfoRecord.subrelease = 1234;
        kickOffCount = 3;
        params->life->setInt(42);
        params->ip_addr->set("192.0.2.10");
        params->sys_name->set("");
        // The next write is due whatever an earlier test wrote.
        bootLogStamp = getTicks() - 6000;
    }
    void TearDown() override
    {
        productParams = savedProduct;
        firmwareParams = savedFirmware;
        softwareInfoRecord = savedSoftware;
        kickOffCount = savedKickOff;
        std::vector<Param *> params = touched();
        for (size_t i = 0; i < params.size(); ++i)
            params[i]->setText(savedValues[i].c_str(), -1);
        ::params->sw_features->setInt(savedFeatures);
    }

    static std::vector<Param *> touched()
    {
        return {params->life, params->ip_addr, params->sys_name, params->autoSync};
    }
    static std::string printed(Param *p)
    {
        char buffer[128] = "";
        FILE *f = fmemopen(buffer, sizeof(buffer) - 1, "w");
        p->print(f);
        fclose(f);
        return buffer;
    }

    std::vector<std::string> logLines(const std::string &dir)
    {
        std::ifstream in(dir + "/ZEP-0A1BFF.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(start, text.size()) << "a line does not end with CR LF";
        return lines;
    }

    TempDir dir;
    ProductParams savedProduct;
    FirmwareParams savedFirmware;
    SoftwareInfo savedSoftware;
    int32_t savedKickOff = 0;
    std::vector<std::string> savedValues;
    int32_t savedFeatures = 0;
};

TEST_F(BootLogFixture, WritesTheBoxedIdentity)
{
    params->sys_name->set("printer-room");
    ASSERT_EQ(writeBootLog(dir.path().c_str()), 1);
    std::vector<std::string> lines = logLines(dir.path());
    ASSERT_EQ(lines.size(), 13u);
    const std::string ruler(67, '#');
    const std::string blank = "##" + std::string(63, ' ') + "##";
    EXPECT_EQ(lines[0], ruler);
    EXPECT_EQ(lines[1], blank);
    EXPECT_EQ(lines[2], "##   Device: USB Device Server 4-Port Panel                      ##");
    EXPECT_EQ(lines[3], "##   Name  : ZEP-0A1BFF                                          ##");
    EXPECT_EQ(lines[4], "##   Host  : printer-room                                        ##");
    EXPECT_EQ(lines[5], "##   Serial: 00720190304711                                      ##");
    EXPECT_EQ(lines[6], "##   IPv4  : 192.0.2.10                                          ##");
    EXPECT_EQ(lines[7], "##   MAC   : 00:c0:eb:0a:1b:ff                                   ##");
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(##   Starts: 3   total:42  alive since +\d+/\d\d/\d\d +##)")))
        << lines[8];
    EXPECT_EQ(lines[9], "##   Vers. : HW: 2.1  FW:21  SW:  5. 2.1234                      ##");
    EXPECT_TRUE(std::regex_match(lines[10], std::regex(R"(##   Time  : \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d  .{30} ##)")))
        << lines[10];
    EXPECT_EQ(lines[11], blank);
    EXPECT_EQ(lines[12], ruler);
    for (const std::string &line : lines)
        EXPECT_EQ(line.size(), 67u) << line;
}

TEST_F(BootLogFixture, NoHostLineWithoutName)
{
    ASSERT_EQ(writeBootLog(dir.path().c_str()), 1);
    std::vector<std::string> lines = logLines(dir.path());
    ASSERT_EQ(lines.size(), 12u);
    for (const std::string &line : lines)
        EXPECT_EQ(line.find("Host"), std::string::npos) << line;
}

TEST_F(BootLogFixture, AtMostOnceAMinute)
{
    const std::string log = dir.file("ZEP-0A1BFF.log");
    ASSERT_EQ(writeBootLog(dir.path().c_str()), 1);
    ASSERT_TRUE(fs::exists(log));
    fs::remove(log);
    EXPECT_EQ(writeBootLog(dir.path().c_str()), 1); // skipped
    EXPECT_FALSE(fs::exists(log));
    bootLogStamp = getTicks() - 6000; // a minute later
    EXPECT_EQ(writeBootLog(dir.path().c_str()), 1);
    EXPECT_TRUE(fs::exists(log));
}

TEST_F(BootLogFixture, MissingDirectoryFails)
{
    EXPECT_EQ(writeBootLog(dir.file("no/such/dir").c_str()), 0);
}

TEST_F(BootLogFixture, MirrorCopiesOnlyWithCardFeatureAndAutoSync)
{
    ScopedAppRoot root(dir.path());
    dir.write("flash/cert_srv.pem", "certificate");
    fs::create_directories(dir.file("var/slot1"));
    struct Case {
        const char *what;
        uint32_t features;
        const char *autoSync;
        const char *path;
        int result;
    };
    const Case cases[] = {
        {"no card slot", 0, "on", "/flash/cert_srv.pem", 0},
        {"autoSync off", FEAT_SDCARD, "off", "/flash/cert_srv.pem", 0},
        {"outside /flash", FEAT_SDCARD, "on", "/etc/params.dat", 0},
        {"climbs out of /flash", FEAT_SDCARD, "on", "/flash/../etc/params.dat", 0},
        {"missing file", FEAT_SDCARD, "on", "/flash/none.pem", 0},
        {"copied", FEAT_SDCARD, "on", "/flash/cert_srv.pem", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir.file("var/slot1/cert_srv.pem"));
        params->sw_features->setInt(static_cast<int32_t>(c.features));
        params->autoSync->set(c.autoSync);
        bootLogStamp = getTicks() - 6000;
        EXPECT_EQ(mirrorToCard(c.path), c.result);
        EXPECT_EQ(fs::exists(dir.file("var/slot1/cert_srv.pem")), c.result == 1);
        EXPECT_EQ(fs::exists(dir.file("var/slot1/ZEP-0A1BFF.log")), c.result == 1);
        if (c.result) {
            EXPECT_EQ(dir.read("var/slot1/cert_srv.pem"), "certificate");
        }
        fs::remove(dir.file("var/slot1/ZEP-0A1BFF.log"));
    }
}

TEST_F(BootLogFixture, MirrorOfTheHashedCaFiles)
{
    ScopedAppRoot root(dir.path());
    for (const char *name : {"0a1b2c3d.0", "ffffffff.0", "short.0", "0a1b2c3d.1"})
        dir.write(std::string("flash/") + name, name);
    fs::create_directories(dir.file("var/slot1"));

    params->sw_features->setInt(0);
    EXPECT_EQ(mirrorCertsToCard(), 1); // nothing to do
    EXPECT_FALSE(fs::exists(dir.file("var/slot1/0a1b2c3d.0")));

    params->sw_features->setInt(static_cast<int32_t>(FEAT_SDCARD));
    params->autoSync->set("on");
    EXPECT_EQ(mirrorCertsToCard(), 1);
    EXPECT_EQ(dir.read("var/slot1/0a1b2c3d.0"), "0a1b2c3d.0");
    EXPECT_EQ(dir.read("var/slot1/ffffffff.0"), "ffffffff.0");
    EXPECT_FALSE(fs::exists(dir.file("var/slot1/short.0")));
    EXPECT_FALSE(fs::exists(dir.file("var/slot1/0a1b2c3d.1")));

    // A card that cannot take the copy.
    fs::remove_all(dir.file("var/slot1"));
    EXPECT_EQ(mirrorCertsToCard(), 0);
}

} // namespace
