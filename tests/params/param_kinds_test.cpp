// Setting each kind of parameter from text, and its SNMP SET phases.
#include "params/param_build.h"
#include "params/param_table.h"
#include "support/app_root.h"
#include "support/process.h"
#include "table_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

const ParamRange range1to4 = {1, 4};
const ParamRange length0to64 = {0, 64};
const ParamRange length8to64 = {8, 64};
const ParamRange length2 = {2, 2};
const ParamRange length0to2000 = {0, 2000};
const ChoiceEntry colours[] = {{"red", "Red", ""}, {"green", "Green", ""}, {"blue", "Blue", "b2"}};

std::string shown(Param &p, size_t size = 256)
{
    char buffer[256] = {};
    int n = p.getText(buffer, size);
    return std::string(buffer, n);
}

struct SetCase {
    const char *text;
    uint32_t change;     // what Param::set returns
    const char *stored;  // the value afterwards, as the file holds it
};

void runCases(Param &p, const char *kind, std::initializer_list<SetCase> cases)
{
    for (const SetCase &c : cases) {
        EXPECT_EQ(p.set(c.text), c.change) << kind << " [" << c.text << "]";
        EXPECT_EQ(TableSnapshot::printed(&p), c.stored) << kind << " [" << c.text << "]";
    }
}

} // namespace

TEST(ParamSet, IntegerWithAndWithoutRange)
{
    IntParam ranged("ranged", 1, 2, &range1to4, 0);
    runCases(ranged, "ranged",
             {{"3", CHANGE_RESTART, "3"}, {"5", 0, "3"}, {"2x", CHANGE_RESTART, "2"}, {"-", 0, "2"},
              {"", 0, "2"}, {"-3", 0, "2"}, {"4 ", 0, "2"}, {"99999999999", 0, "2"}, {"1", CHANGE_RESTART, "1"}});
    IntParam open("open", 7, 0, nullptr, PF_SAVE);
    runCases(open, "open",
             {{"abc", CHANGE_ANY, "0"}, {"12abc", CHANGE_ANY, "12"}, {"-40", CHANGE_ANY, "-40"},
              {"99999999999", CHANGE_ANY, "2147483647"}});
    EXPECT_EQ(shown(open, 5), "2147");
}

TEST(ParamSet, OnOffAndItsToggledMark)
{
    BoolParam b("flag", 1, PF_RECONFIGURE);
    runCases(b, "bool", {{"ON", 0, "on"}, {"off", CHANGE_RECONFIGURE, "off"}, {"bogus", 0, "off"},
                         {"on", CHANGE_RECONFIGURE, "on"}});
    // Switched off and on again before the commit: unmodified.
    EXPECT_EQ(b.modified.load(), 0);
    b.modified = 0;
    EXPECT_EQ(b.set("on"), CHANGE_RECONFIGURE);  // the current value: class, mark untouched
    EXPECT_EQ(b.modified.load(), 0);
    EXPECT_EQ(b.set("off"), CHANGE_RECONFIGURE);
    EXPECT_EQ(b.modified.load(), 1);
    EXPECT_STREQ(b.yesNo(), "no");
    char small[3];
    EXPECT_EQ(b.getText(small, sizeof small), 0);  // "off" and its NUL need 4
    EXPECT_EQ(shown(b), "off");
}

TEST(ParamSet, TextsSecretsAndTheDisplayCode)
{
    StringParam secret("secret", "", &length0to64, PF_SECRET | PF_SAVE);
    EXPECT_EQ(shown(secret), "");
    runCases(secret, "secret",
             {{"hunter2", CHANGE_ANY, "hunter2"}, {"****", CHANGE_ANY, "hunter2"}, {"", CHANGE_ANY, ""}});
    secret.set("hunter2");
    EXPECT_EQ(shown(secret), "****");
    const void *data;
    size_t length;
    ASSERT_TRUE(secret.getSnmp(&data, &length));
    EXPECT_EQ(std::string(static_cast<const char *>(data), length), "****");

    StringParam password("password", "", &length8to64, PF_SECRET);
    runCases(password, "password",
             {{"short", 0, ""}, {"longenough", CHANGE_RESTART, "longenough"}, {"****", 0, "longenough"},
              {"", CHANGE_RESTART, ""}});

    StringParam display("disp_def", "DS", &length2, PF_SAVE);
    runCases(display, "disp_def",
             {{"A1", CHANGE_ANY, "A1"}, {"E5", 0, "A1"}, {"ds", 0, "A1"}, {"D", 0, "A1"}, {"DSX", 0, "A1"},
              {"EX", CHANGE_ANY, "EX"}, {"DS", CHANGE_ANY, "DS"}});

    // Line breaks and other control characters never reach the file.
    StringParam plain("plain", "x", &length0to64, PF_SAVE);
    runCases(plain, "plain",
             {{"a\nzep_port = 1", 0, "x"}, {"a\rb", 0, "x"}, {"tab\there", 0, "x"}, {"\x1b[0m", 0, "x"},
              {"caf\xc3\xa9", CHANGE_ANY, "caf\xc3\xa9"}});
    EXPECT_FALSE(plain.setText("a\nb", -1));
    EXPECT_EQ(plain.set("ab\ncd", 2), CHANGE_ANY);  // only the counted part is the text
    EXPECT_STREQ(plain.getString(), "ab");
}

TEST(ParamSet, HashedTexts)
{
    StringParam hashed("hashed", "", &length0to64, PF_HASHED | PF_SAVE);
    EXPECT_EQ(hashed.set("password"), CHANGE_ANY);
    EXPECT_STREQ(hashed.getString(), "Zw5ASE2m9mn6Q");  // perl -e 'print crypt("password","Zw")'
    EXPECT_EQ(shown(hashed), "****");
    hashed.modified = 0;
    for (const char *same : {"password", "****", "ZwT7vLm2Rx9Wd"}) {
        EXPECT_EQ(hashed.set(same), CHANGE_ANY) << same;
        EXPECT_STREQ(hashed.getString(), "Zw5ASE2m9mn6Q") << same;
        EXPECT_EQ(hashed.modified.load(), 0) << same;
    }
    // Nine characters make two pieces: 24 characters of hash must fit the range.
    StringParam narrow("narrow", "", &length8to64, PF_HASHED);
    EXPECT_EQ(narrow.set("ninechars"), CHANGE_RESTART);
    EXPECT_EQ(strlen(narrow.getString()), 24u);
    EXPECT_EQ(narrow.set(""), CHANGE_RESTART);
    EXPECT_STREQ(narrow.getString(), "");
    // The stored file holds the hash: read with the flag lifted, it is taken as it is.
    TableSnapshot keep;
    params->admin_passphrase->flags.fetch_or(PF_HASHED);
    const std::string line = "admin_passphrase = Zw5ASE2m9mn6Q\n";
    FILE *f = fmemopen(const_cast<char *>(line.data()), line.size(), "r");
    ptable.read(f, false);
    fclose(f);
    EXPECT_STREQ(params->admin_passphrase->getString(), "Zw5ASE2m9mn6Q");
    EXPECT_TRUE(params->admin_passphrase->has(PF_HASHED));
}

TEST(ParamSet, LongTexts)
{
    StringParam big("big", "", &length0to2000, PF_SAVE);
    const std::string t1024(1024, 'a'), t1025(1025, 'b');
    EXPECT_EQ(big.set(t1024.c_str()), CHANGE_ANY);
    EXPECT_EQ(std::string(big.getString()), t1024);
    testing::internal::CaptureStderr();
    EXPECT_EQ(big.set(t1025.c_str()), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("!PARAMS SET ILLEGAL VALUES!"), std::string::npos);
    EXPECT_EQ(std::string(big.getString()), t1024);
    char cut[11];
    EXPECT_EQ(big.getText(cut, sizeof cut), 10);
    EXPECT_STREQ(cut, "aaaaaaaaaa");
}

TEST(ParamSet, ChoicesKeepAPendingMark)
{
    P3List list("colour", "green", 3, colours, PF_TRANSLATED | PF_SAVE);
    runCases(list, "choice",
             {{"blue", CHANGE_ANY, "blue"}, {"Blue", 0, "blue"}, {"purple", 0, "blue"}, {"", 0, "blue"}});
    EXPECT_EQ(list.modified.load(), 1);
    EXPECT_EQ(list.set("blue"), CHANGE_ANY);  // the current value again
    EXPECT_EQ(list.modified.load(), 1);       // the change is still to be saved
    EXPECT_TRUE(list.isValue("BLUE"));
    const char *const either[] = {"red", "blue", nullptr};
    EXPECT_TRUE(list.isOneOf(either));
    EXPECT_STREQ(list.currentLabel(), "Blue");
    char buffer[8];
    EXPECT_EQ(list.getTextAt(2 | CHOICE_LABEL2, buffer, sizeof buffer), 2);
    EXPECT_EQ(list.getTextAt(0 | CHOICE_LABEL, buffer, 2), 2);  // cut, no room for a terminator
    EXPECT_EQ(std::string(buffer, 2), "Re");

    P3List none("none", nullptr, 3, colours, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(none.getText(buffer, sizeof buffer), 0);
    EXPECT_EQ(none.getTextAt(7, buffer, sizeof buffer), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR P3List ill base idx:x80000000\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR P3List ill base idx:x00000007\n"), std::string::npos);
    EXPECT_EQ(TableSnapshot::printed(&none), "");
    EXPECT_STREQ(none.currentText(), "");
    EXPECT_FALSE(none.hasValue());
}

TEST(ParamSet, Addresses)
{
    Ip4Address v4("v4", ipv4Default("0.0.0.0"), 0, nullptr, PF_RECONFIGURE);
    runCases(v4, "ipv4",
             {{"169.254.3.4", CHANGE_RECONFIGURE, "169.254.3.4"}, {"1.2.3", 0, "169.254.3.4"},
              {"256.1.1.1", 0, "169.254.3.4"}, {"1.2.3.4x", 0, "169.254.3.4"}});
    EXPECT_TRUE(v4.isLinkLocal());
    v4.modified = 0;
    EXPECT_EQ(v4.set("169.254.3.4"), 0u);  // unchanged: nothing to report, mark alone
    EXPECT_EQ(v4.modified.load(), 0);
    char small[19];
    EXPECT_EQ(v4.getText(small, sizeof small), 0);
    EXPECT_EQ(shown(v4), "169.254.3.4");

    Ip6Address v6("v6", "::", 0, nullptr, 0);
    runCases(v6, "ipv6", {{"fe80::1", CHANGE_RESTART, "fe80::1"}, {"fe80::1::2", 0, "fe80::1"}, {"10.0.0.1", 0, "fe80::1"}});
    EXPECT_EQ(v6.modified.load(), 1);
    EXPECT_FALSE(v6.isLinkLocal());
    testing::internal::CaptureStderr();
    Ip6Address broken("broken", "nonsense", 0, nullptr, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Ip6Address initialization faild with:[nonsense]!"),
              std::string::npos);
    EXPECT_FALSE(broken.hasValue());

    const uint8_t zero[6] = {};
    MacAddress mac("mac", zero, 0, nullptr, 0);
    runCases(mac, "mac",
             {{"AA:bb:cc:dd:ee:ff", CHANGE_RESTART, "aa:bb:cc:dd:ee:ff"}, {"aa:bb:cc:dd:ee:ff", 0, "aa:bb:cc:dd:ee:ff"},
              {"1:2:3", 0, "aa:bb:cc:dd:ee:ff"}, {"100:2:3:4:5:6", 0, "aa:bb:cc:dd:ee:ff"}});
    // The short form behind the maker's prefix is taken by setText, not by set.
    EXPECT_TRUE(mac.setText("1:2:3", -1));
    EXPECT_EQ(TableSnapshot::printed(&mac), "02:4b:7e:01:02:03");
    EXPECT_FALSE(mac.setText("1:2", -1));
    char text[18];
    EXPECT_EQ(mac.getText(text, 17), 0);
    EXPECT_EQ(mac.getText(text, 0), 0);
    EXPECT_EQ(mac.getText(text, 18), 17);
}

TEST(ParamSet, VolatileAndDisabledStoreButReportNothing)
{
    StringParam row("row", "-", &length0to64, PF_READ_ONLY | PF_VOLATILE);
    EXPECT_EQ(row.set("Keyboard"), 0u);
    EXPECT_STREQ(row.getString(), "Keyboard");
    IntParam gone("gone", 0, 0, nullptr, PF_SAVE | PF_DISABLED);
    EXPECT_EQ(gone.set("5"), 0u);
    EXPECT_EQ(gone.get(), 5);
    const void *data;
    size_t length;
    EXPECT_FALSE(gone.getSnmp(&data, &length));
}

TEST(ParamSet, ReplacedTextsStayReadable)
{
    const char *texts[] = {"a text that is long enough to be on the heap", "another text, also on the heap!!"};
    StringParam shared("shared", texts[0], &length0to64, PF_SAVE);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            shared.set(texts[i % 2]);
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const char *v = shared.getString();
        if (strcmp(v, texts[0]) != 0 && strcmp(v, texts[1]) != 0)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

class ParamSnmp : public testing::Test {
protected:
    TempDir root;
    ScopedAppRoot scoped{root.path()};
    TableSnapshot keep;
    void SetUp() override { mkdir(root.file("etc").c_str(), 0700); }
};

TEST_F(ParamSnmp, RefusalsInTheFirstPhase)
{
    auto int32 = [](int32_t v) { return v; };
    int32_t five = int32(5), two = int32(2);
    IntParam ranged("ranged", 1, 2, &range1to4, PF_SAVE);
    struct Case {
        Param *p;
        const void *value;
        int type;
        size_t length;
        int status;
    };
    StringParam text("text", "", &length0to64, PF_SAVE);
    StringParam internal("internal", "", &length0to64, PF_INTERNAL);
    P3List list("colour", "red", 3, colours, PF_SAVE);
    const uint8_t zero[6] = {};
    MacAddress mac("mac", zero, 0, nullptr, 0);
    Ip4Address v4("v4", ipv4Default("0.0.0.0"), 0, nullptr, 0);
    Ip6Address v6("v6", "::", 0, nullptr, 0);
    const std::string longText(65, 'x');
    const Case cases[] = {
        {&ranged, &five, PARAM_ASN_INTEGER, 4, PARAM_SNMP_WRONG_VALUE},
        {&ranged, &two, PARAM_ASN_OCTET_STRING, 4, PARAM_SNMP_WRONG_TYPE},
        {&ranged, &two, PARAM_ASN_INTEGER, 8, PARAM_SNMP_WRONG_LENGTH},
        {&ranged, &two, PARAM_ASN_UNSIGNED32, 4, PARAM_SNMP_NO_ERROR},
        {&text, "a\r\nb", PARAM_ASN_OCTET_STRING, 4, PARAM_SNMP_WRONG_VALUE},
        {&text, "a\0b", PARAM_ASN_OCTET_STRING, 3, PARAM_SNMP_WRONG_VALUE},
        {&text, longText.c_str(), PARAM_ASN_OCTET_STRING, 65, PARAM_SNMP_WRONG_LENGTH},
        {&text, "fine", PARAM_ASN_OCTET_STRING, 4, PARAM_SNMP_NO_ERROR},
        {&internal, "fine", PARAM_ASN_OCTET_STRING, 4, PARAM_SNMP_NO_SUCH_NAME},
        {&list, &five, PARAM_ASN_INTEGER, 4, PARAM_SNMP_WRONG_VALUE},
        {&list, &two, PARAM_ASN_INTEGER, 4, PARAM_SNMP_NO_ERROR},
        {&mac, "abcde", PARAM_ASN_OCTET_STRING, 5, PARAM_SNMP_WRONG_LENGTH},
        {&v4, "\x0a\0\0\x01", PARAM_ASN_OCTET_STRING, 4, PARAM_SNMP_WRONG_TYPE},
        {&v4, "\x0a\0\0\x01", PARAM_ASN_IPADDRESS, 4, PARAM_SNMP_NO_ERROR},
        {&v6, "fe80::zz", PARAM_ASN_OCTET_STRING, 8, PARAM_SNMP_WRONG_TYPE},
        {&v6, "fe80::1", PARAM_ASN_OCTET_STRING, 7, PARAM_SNMP_NO_ERROR},
    };
    for (const Case &c : cases) {
        const std::string before = TableSnapshot::printed(c.p);
        EXPECT_EQ(c.p->setBySnmp(PARAM_SNMP_RESERVE1, static_cast<const uint8_t *>(c.value), c.type, c.length),
                  c.status)
            << c.p->name << " " << c.status;
        EXPECT_EQ(TableSnapshot::printed(c.p), before);
    }
    struct Bare : Param {
        Bare() : Param("bare", 0, nullptr, 0) {}
        bool validate(const char *) const override { return true; }
        int getText(char *, size_t) override { return 0; }
        int print(FILE *) override { return 0; }
        bool setText(const char *, int) override { return true; }
        bool hasValue() const override { return false; }
        bool getSnmp(const void **, size_t *) override { return false; }
    } base;
    testing::internal::CaptureStdout();
    EXPECT_EQ(base.setBySnmp(PARAM_SNMP_RESERVE1, nullptr, 0, 0), PARAM_SNMP_NO_ACCESS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: Call base Param class setBySnmp function ?!"),
              std::string::npos);
}

TEST_F(ParamSnmp, UndoRestoresValueAndPendingMark)
{
    // A change another writer made stays pending after an undone SET.
    P3List &list = *params->admin_cipher;
    list.set("aes");
    ASSERT_EQ(list.modified.load(), 1);
    const int32_t des = 2;
    ASSERT_EQ(list.setBySnmp(PARAM_SNMP_RESERVE1, reinterpret_cast<const uint8_t *>(&des), PARAM_ASN_INTEGER, 4), 0);
    EXPECT_STREQ(list.currentText(), "aes");
    list.setBySnmp(PARAM_SNMP_ACTION, reinterpret_cast<const uint8_t *>(&des), PARAM_ASN_INTEGER, 4);
    EXPECT_STREQ(list.currentText(), "des");
    list.setBySnmp(PARAM_SNMP_UNDO, nullptr, 0, 0);
    EXPECT_STREQ(list.currentText(), "aes");
    EXPECT_EQ(list.modified.load(), 1);

    // Without a pending change the mark is clear again after the undo.
    StringParam &name = *params->sys_name;
    name.modified = 0;
    name.setBySnmp(PARAM_SNMP_ACTION, reinterpret_cast<const uint8_t *>("printer"), PARAM_ASN_OCTET_STRING, 7);
    EXPECT_STREQ(name.getString(), "printer");
    name.setBySnmp(PARAM_SNMP_UNDO, nullptr, 0, 0);
    EXPECT_STREQ(name.getString(), "");
    EXPECT_EQ(name.modified.load(), 0);

    IntParam &port = *params->zep_port;
    const int32_t newPort = 9300;
    port.setBySnmp(PARAM_SNMP_ACTION, reinterpret_cast<const uint8_t *>(&newPort), PARAM_ASN_INTEGER, 4);
    EXPECT_EQ(port.get(), 9300);
    port.setBySnmp(PARAM_SNMP_UNDO, nullptr, 0, 0);
    EXPECT_EQ(port.get(), 9200);
    EXPECT_EQ(port.modified.load(), 0);
}

TEST_F(ParamSnmp, CommitSavesAndStampsTheAddressSource)
{
    Ip4Address &addr = *params->ip_addr;
    const uint8_t bytes[4] = {10, 1, 2, 3};
    ASSERT_EQ(addr.setBySnmp(PARAM_SNMP_RESERVE1, bytes, PARAM_ASN_IPADDRESS, 4), 0);
    addr.setBySnmp(PARAM_SNMP_ACTION, bytes, PARAM_ASN_IPADDRESS, 4);
    addr.setBySnmp(PARAM_SNMP_COMMIT, bytes, PARAM_ASN_IPADDRESS, 4);
    EXPECT_STREQ(params->ip_setby->currentText(), "snmp");
    EXPECT_EQ(addr.modified.load(), 0);
    const std::string file = root.read("etc/params.dat");
    EXPECT_NE(file.find(" = 10.1.2.3\n"), std::string::npos);
    EXPECT_NE(file.find(" = snmp\n"), std::string::npos);
}
