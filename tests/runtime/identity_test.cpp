#include "runtime/identity.h"

#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

ProductParams parseProduct(const std::string &text)
{
    ProductParams record{};
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    parseProductParams(record, in);
    fclose(in);
    return record;
}

std::string fixtureRoot(const char *name)
{
    return std::string(ZEPD_SOURCE_DIR) + "/tests/fixtures/products/" + name;
}

} // namespace

TEST(ProductIdentity, LinesSetTheirFields)
{
    struct Case {
        const char *text;
        uint32_t ProductParams::*field;
        uint32_t expected;
    };
    const Case cases[] = {
        {"product_id=353\n", &ProductParams::product_id, 353},
        {"product_idx=5\n", &ProductParams::product_id, 5},   // prefix match
        {"#product_id=7\n", &ProductParams::product_id, 0},   // no key at the start
        {"product_id 353\n", &ProductParams::product_id, 0},  // no "="
        {"product_id=12abc\n", &ProductParams::product_id, 12},
        {"product_id=abc\n", &ProductParams::product_id, 0},
        {"product_id=99999999999\n", &ProductParams::product_id, UINT32_MAX},
        {"compat_id=4000\n", &ProductParams::compat_id, 0x4000},
        {"compat_id=4405A02\n", &ProductParams::compat_id, 0x4405a02},
        {"oem_id=ff\n", &ProductParams::oem_id, 0xff},
        {"year=2019\n", &ProductParams::year, 2019},
        {"gpio_hw_project=278\n", &ProductParams::gpio_hw_project, 278},
        {"hw_project=253\n", &ProductParams::hw_project, 253},
        {"usb_ports_phy=8\r\n", &ProductParams::usb_ports_phy, 8},
        {"usbtable_product_id=357", &ProductParams::usbtable_product_id, 357}, // last line without break
        {"product_id=1\nproduct_id=2\n", &ProductParams::product_id, 2},       // later line wins
        {"printer_ports=9\ndevice_types=UUUUE\n", &ProductParams::printer_ports, 5},
        {"device_types=UUUUE\n", &ProductParams::countU, 4},
        {"device_types=UUUUE\n", &ProductParams::countE, 1},
        {"x device_types=UCSSE\n", &ProductParams::countS, 2}, // anywhere in the line
        {"device_types=UUUU\ndevice_types=UC\n", &ProductParams::countU, 1},
        {"device_types=UUUU\ndevice_types=UC\n", &ProductParams::countC, 1},
    };
    for (const Case &c : cases) {
        ProductParams record = parseProduct(c.text);
        EXPECT_EQ(record.*c.field, c.expected) << c.text;
    }
}

TEST(ProductIdentity, TextsAndMacAddress)
{
    const std::string longName(200, 'n');
    ProductParams r = parseProduct("product_name=" + longName + "\ndefault_name=ZEP-1=x\n" +
                                   "  ethaddr0=00:19:8f:0A:1b:2c\n");
    EXPECT_EQ(std::string(r.product_name), longName.substr(0, 127));
    EXPECT_EQ(std::string(r.default_name), "ZEP-1=x"); // value runs from the first '='
    const uint8_t mac[8] = {0x00, 0x19, 0x8f, 0x0a, 0x1b, 0x2c, 0, 0};
    EXPECT_EQ(memcmp(r.ethaddr0, mac, 8), 0);

    // A later, shorter value replaces the whole field.
    r = parseProduct("default_name=LongerName\ndefault_name=ab\nethaddr0=11:22:33:44:55:66:77:88\n"
                     "ethaddr0=aa:bb\n");
    EXPECT_STREQ(r.default_name, "ab");
    const uint8_t mac2[8] = {0xaa, 0xbb, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(r.ethaddr0, mac2, 8), 0);

    // Device types longer than the field: the counts follow the kept text.
    r = parseProduct("device_types=" + std::string(200, 'U') + "\n");
    EXPECT_EQ(r.printer_ports, 127u);
    EXPECT_EQ(r.countU, 127u);
}

TEST(ProductIdentity, OverlongLineIsCutNotSplit)
{
    // The tail of an over-long line must not be read as a line of its own.
    std::string text = "product_name=" + std::string(IDENTITY_LINE_MAX, 'a') + "product_id=77\nyear=2020\n";
    ProductParams r = parseProduct(text);
    EXPECT_EQ(r.product_id, 0u);
    EXPECT_EQ(r.year, 2020u);
    EXPECT_EQ(strlen(r.product_name), 127u);
}

TEST(ProductIdentity, FixturesReadUnderTheRoot)
{
    struct Case {
        const char *fixture;
        uint32_t productId;
        uint32_t ports;
        bool wlan;
        uint32_t gpioProject;
    };
    const Case cases[] = {
        {"p353-display-card-4port", 353, 4, false, 278}, {"p365-relay-card-8port", 365, 8, false, 254},
        {"p357-wlan-1port", 357, 1, true, 212},          {"p345-1port", 345, 1, false, 209},
        {"p330-wlan-4port", 330, 4, true, 248},          {"p332-8port", 332, 8, false, 262},
        {"p339-4port", 339, 4, false, 267},
    };
    for (const Case &c : cases) {
        ScopedAppRoot root(fixtureRoot(c.fixture));
        ProductParams p;
        memset(&p, 0xa5, sizeof p); // the reader clears it first
        ASSERT_EQ(readProductParams(p), 1) << c.fixture;
        EXPECT_EQ(p.product_id, c.productId) << c.fixture;
        EXPECT_EQ(p.usb_ports_phy, c.ports) << c.fixture;
        EXPECT_EQ(p.countU, c.ports) << c.fixture;
        EXPECT_EQ((p.compat_id & COMPAT_WLAN_MASK) != 0, c.wlan) << c.fixture;
        EXPECT_EQ(p.gpio_hw_project, c.gpioProject) << c.fixture;
        EXPECT_NE(p.default_name[0], '\0') << c.fixture;
        EXPECT_EQ(p.ethaddr0[0], 0x00) << c.fixture;
        EXPECT_EQ(p.ethaddr0[1], 0x19) << c.fixture;

        FirmwareParams f;
        ASSERT_EQ(readFirmwareParams(f), 1) << c.fixture;
        EXPECT_EQ(f.compatId, p.compat_id) << c.fixture;
        EXPECT_EQ(f.firmwareVersion, 40210u) << c.fixture;
    }
}

TEST(ProductIdentity, MissingFilesLeaveRecordsZero)
{
    TempDir dir;
    ScopedAppRoot root(dir.path());
    ProductParams p;
    memset(&p, 0xa5, sizeof p);
    EXPECT_EQ(readProductParams(p), 0);
    ProductParams zero{};
    EXPECT_EQ(memcmp(&p, &zero, sizeof p), 0);

    FirmwareParams f{1, 2, 3, 4};
    EXPECT_EQ(readFirmwareParams(f), 0);
    EXPECT_EQ(f.compatId | f.compatLevel | f.firmwareVersion | f.creationTime, 0u);
}

TEST(FirmwareIdentity, KeysAndBases)
{
    FirmwareParams f{};
    const char *lines[] = {"compat_id=1a", "compat_level=3", "firmware_version=40210", "creation_time=1561000000",
                           "compat_levelx=4", "firmware=1", "# compat_id=ff"};
    for (const char *line : lines)
        applyFirmwareLine(f, line);
    EXPECT_EQ(f.compatId, 0x1au);
    EXPECT_EQ(f.compatLevel, 4u); // prefix match, later line wins
    EXPECT_EQ(f.firmwareVersion, 40210u);
    EXPECT_EQ(f.creationTime, 1561000000u);
}

TEST(SoftwareIdentity, HeaderWordsAreBigEndian)
{
    std::string header(SOFTWARE_HEADER_SIZE, '\0');
    header.replace(0, 4, "LBPR");
    auto put = [&header](size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[offset + i] = char(v >> (24 - 8 * i));
    };
    put(16, 0x4405a02);
    put(20, 3);
    put(24, 353);
    put(28, 1562000000);
    put(32, 4);
    put(36, 2);
    put(40, 10);

    TempDir dir;
    ScopedAppRoot root(dir.path());
    dir.write("flash/software.bin", header + std::string(1000, 'x'));
    SoftwareInfo s{};
    ASSERT_EQ(readSoftwareInfo(s), 1);
    EXPECT_EQ(s.compatId, 0x4405a02u);
    EXPECT_EQ(s.compatLevel, 3u);
    EXPECT_EQ(s.softwareId, 353u);
    EXPECT_EQ(s.creationTime, 1562000000u);
    EXPECT_EQ(s.version, 4u);
    EXPECT_EQ(s.release, 2u);
    EXPECT_EQ(s.subrelease, 10u);

    // Short or missing: the record stays as it was.
    dir.write("flash/software.bin", header.substr(0, 127));
    SoftwareInfo kept = s;
    EXPECT_EQ(readSoftwareInfo(s), 0);
    EXPECT_EQ(memcmp(&s, &kept, sizeof s), 0);
    unlink(dir.file("flash/software.bin").c_str());
    EXPECT_EQ(readSoftwareInfo(s), 0);
    EXPECT_EQ(memcmp(&s, &kept, sizeof s), 0);
}

TEST(ProductIdentity, LoadedBeforeMain)
{
    // Run again as a child rooted at a fixture: the records must be filled
    // before any test code runs.
    if (const char *want = getenv("ZEPD_TEST_EXPECT_PRODUCT")) {
        EXPECT_EQ(productParams.product_id, uint32_t(atoi(want)));
        EXPECT_EQ(productParams.usb_ports_phy, 8u);
        EXPECT_EQ(firmwareParams.firmwareVersion, 40210u);
        return;
    }
    std::string out;
    int status = runCommand("ZEPD_ROOT=" + fixtureRoot("p365-relay-card-8port") +
                                " ZEPD_TEST_EXPECT_PRODUCT=365 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=ProductIdentity.LoadedBeforeMain",
                            &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
