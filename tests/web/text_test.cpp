// The web server's text helpers, path normalisation and the session table.
#include "web/httpd.h"
#include "web/web_session.h"

#include "params/param_table.h"
#include "runtime/supervisor.h"
#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

TEST(HttpText, DatesAreRfc1123)
{
    struct Case {
        time_t when;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1765497599, "Thu, 11 Dec 2025 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        char out[30];
        EXPECT_STREQ(httpDate(out, &c.when), c.text);
    }
    char now[30];
    EXPECT_EQ(strlen(httpDate(now, nullptr)), 29u);
}

TEST(HttpText, MimeTypesByExtension)
{
    struct Case {
        const char *path, *type;
    } cases[] = {
        {"/x.tar.GZ", "application/zip"}, {"/README", "text/html"},       {"/style.Css", "text/css"},
        {"/a.jpe", "image/jpeg"},         {"/b.TEXT", "text/plain"},      {"/c.js", "application/x-javascript"},
        {"/d.bin", "application/octet-stream"}, {"/e.cgi", "application/x-httpd-cgi"}, {"/f.png", "image/png"},
        {"/g.verylongextension", "text/html"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(mimeType(c.path), c.type) << c.path;
}

TEST(HttpText, QueryAndFormDecoding)
{
    struct Split {
        const char *in, *path, *query;
        int result;
    } splits[] = {
        {"/a%2fb%2Fc?x=1", "/a/b/c", "x=1", 1},
        {"/a+b#frag?q=2", "/a b", "q=2", 1},
        {"/a#frag", "/a", nullptr, 1},
        {"/%4", "/", nullptr, 0},
        {"/%zz", "/", nullptr, 0},
    };
    for (const auto &c : splits) {
        char buffer[64];
        strcpy(buffer, c.in);
        char *query = nullptr;
        EXPECT_EQ(splitQuery(buffer, &query), c.result) << c.in;
        if (!c.result)
            continue;
        EXPECT_STREQ(buffer, c.path) << c.in;
        if (c.query)
            EXPECT_STREQ(query, c.query) << c.in;
        else
            EXPECT_EQ(query, nullptr) << c.in;
    }
    struct Decode {
        const char *in, *out;
    } decodes[] = {{"a%2Fb", "a/b"}, {"a%2fb", "a/b"}, {"a+b", "a b"}, {"100%", "100%"}, {"%4g", "%4g"}};
    for (const auto &c : decodes) {
        char buffer[32];
        strcpy(buffer, c.in);
        EXPECT_STREQ(urlDecode(buffer), c.out) << c.in;
    }
    char markup[] = "/a<b?c";
    EXPECT_STREQ(cutAtMarkup(markup), "/a");
    char key[] = "content-length";
    EXPECT_STREQ(headerKey(key), "CONTENT_LENGTH");
}

TEST(HttpText, PathsStayInTheTreeAndGiveTheirLanguage)
{
    struct Case {
        const char *in, *out, *language;
    } cases[] = {
        {"/a//b", "/a/b", ""},
        {"/a/./b", "/a/b", ""},
        {"/a/../b", "/a/b", ""},
        {"/..", "/", ""},
        {"/a/..", "/a/", ""},
        {"/../", "/", ""},
        {"/../..", "/", ""},
        {"/index_de.html", "/index.html", "de"},
        {"/start_fr", "/start", "fr"},
        {"/x_1a.html", "/x_1a.html", ""},
        {"/x_\r\n.html", "/x_\r\n.html", ""},
        {"/help/helpfr.html", "/help/helpfr.html", "fr"},
        {"/help/help\"<.html", "/help/help\"<.html", ""},
    };
    for (const auto &c : cases) {
        char path[64];
        strcpy(path, c.in);
        char language[3] = "zz";
        normalizePath(path, language);
        EXPECT_STREQ(path, c.out) << c.in;
        EXPECT_STREQ(language, c.language) << c.in;
    }
}

TEST(HttpText, HostsWithOtherCharactersCountAsAbsent)
{
    EXPECT_TRUE(hostIsClean("device.local"));
    EXPECT_TRUE(hostIsClean("[fe80::1]"));
    EXPECT_FALSE(hostIsClean("a\"b"));
    EXPECT_FALSE(hostIsClean("a b"));
    EXPECT_FALSE(hostIsClean(""));
}

TEST(PageTableLookup, FindAndDirectoryLength)
{
    TempDir root;
    root.write("var/.keep", "");
    ScopedAppRoot scoped(root.path());
    WebPageTable table;
    struct Case {
        const char *path;
        int32_t index;
    } cases[] = {
        {"/index.html", 1}, {"/unknown.html", -1}, {"/style.css", 0}, {"soSimple", 0},
        {"/bin/cpu.bmp", 82}, {"/network/ipv4", 0}, {".html", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(table.find(c.path), c.index) << c.path;
    EXPECT_EQ(table.find(nullptr), -1);
    int32_t length = 99;
    EXPECT_STREQ(table.currentPath(6, &length), "/network/ipv4.html");
    EXPECT_EQ(length, 8);
    table.currentPath(1, &length);
    EXPECT_EQ(length, 0);
    table.currentPath(0, &length);
    EXPECT_EQ(length, -1);
    EXPECT_STREQ(table.currentPath(83, &length), "");
    EXPECT_EQ(pageCount, 83);
}

int64_t fakeNow = 0;
int64_t fakeClock()
{
    return fakeNow;
}

class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSessionClock(fakeClock);
        fakeNow = 100000;
        for (auto &slot : webSessions.slots)
            slot.clear();
        params->sessKeyTimer->set("on");
        params->sessKeyTimeout->set("600");
    }
    void TearDown() override { setSessionClock(nullptr); }
};

TEST_F(Sessions, ExpireAfterWholeSecondsAboveTheTimeout)
{
    const int slot = webSessions.create(2, "User", 2);
    ASSERT_GE(slot, 0);
    const std::string key = webSessions.slots[slot].key;
    EXPECT_EQ(key.size(), 16u);
    fakeNow += 60099;
    EXPECT_EQ(webSessions.find(key.c_str(), 0), slot);
    fakeNow += 1;
    EXPECT_EQ(webSessions.find(key.c_str(), 0), -2);
    EXPECT_EQ(webSessions.find(key.c_str(), 0), -1);

    params->sessKeyTimer->set("off");
    const int kept = webSessions.create(3, "Admin", 3);
    fakeNow += 10000000;
    EXPECT_EQ(webSessions.find(webSessions.slots[kept].key, 1), kept);
}

TEST_F(Sessions, EvictionOrder)
{
    // Sixteen users fill 0..15; the seventeenth evicts the least recent.
    for (int i = 0; i < 16; ++i) {
        fakeNow += 1;
        EXPECT_EQ(webSessions.create(2, "User", 2), i);
    }
    fakeNow += 1;
    webSessions.find(webSessions.slots[0].key, 1);
    EXPECT_EQ(webSessions.create(2, "User", 2), 1);

    // Administrators take 2..15 and may evict users there.
    for (auto &slot : webSessions.slots)
        slot.clear();
    for (int i = 2; i < 16; ++i) {
        fakeNow += 1;
        EXPECT_EQ(webSessions.create(3, "Admin", 3), i);
    }
    fakeNow += 1;
    EXPECT_EQ(webSessions.create(3, "Admin", 3), 2);
    // A user only evicts users: the older of slots 0 and 1.
    fakeNow += 1;
    EXPECT_EQ(webSessions.create(2, "User", 2), 0);
    fakeNow += 1;
    EXPECT_EQ(webSessions.create(2, "User", 2), 1);
    fakeNow += 1;
    EXPECT_EQ(webSessions.create(2, "User", 2), 0);
    EXPECT_EQ(webSessions.create(4, "God", 4), 16);

    int32_t admins = -1, users = -1;
    webSessions.countOpen(&admins, &users);
    EXPECT_EQ(admins, 14);
    EXPECT_EQ(users, 2);
}

TEST_F(Sessions, FileRoundTripAndForeignFiles)
{
    TempDir root;
    const std::string file = root.file("sessions.raw");
    const int slot = webSessions.create(3, "Admin", 3);
    const std::string key = webSessions.slots[slot].key;
    fakeNow += 500;
    ASSERT_EQ(webSessions.save(file.c_str()), 1);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 824u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x30\x00\x01\x00", 4));
    const size_t at = 8 + 48 * size_t(slot);
    EXPECT_EQ(bytes.substr(at, 16), key);
    int64_t last = 0;
    memcpy(&last, bytes.data() + at + 24, 8);
    EXPECT_EQ(last, -500);

    // A restart: a fresh clock, the session still valid with its name.
    const int32_t savedKickOff = kickOffCount;
    kickOffCount = 3;
    for (auto &s : webSessions.slots)
        s.clear();
    fakeNow = 0;
    EXPECT_EQ(webSessions.load(file.c_str()), 1);
    EXPECT_EQ(webSessions.find(key.c_str(), 0), slot);
    EXPECT_STREQ(webSessions.slots[slot].userName, params->admin_name->getString());

    // A first start after power-on, or a foreign file: deleted, empty.
    kickOffCount = 0;
    EXPECT_EQ(webSessions.load(file.c_str()), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    kickOffCount = 3;
    root.write("sessions.raw", std::string(824, '\x01'));
    EXPECT_EQ(webSessions.load(file.c_str()), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(webSessions.find(key.c_str(), 0), -1);
    kickOffCount = savedKickOff;
}

} // namespace

#include "web/httpd_task.h"

namespace {

TEST(HttpdSlots, WhichAddressSlotsListen)
{
    struct Case {
        bool mgmt, any, untag;
        int32_t ports, count;
        const char *listening; // one character per slot
    } cases[] = {
        {false, false, true, 4, 1, "1"},
        {true, false, false, 4, 6, "000001"},
        {true, false, true, 4, 6, "100001"},
        {false, true, true, 4, 6, "111110"},
        {true, true, false, 20, 22, "0111111111111111111111"},
    };
    for (const auto &c : cases) {
        const int32_t count = httpdSlotCount(c.mgmt, c.any, c.ports);
        EXPECT_EQ(count, c.count);
        std::string got;
        for (int32_t slot = 0; slot < count; ++slot)
            got += httpdSlotListens(slot, count, c.mgmt, c.any, c.untag) ? '1' : '0';
        EXPECT_EQ(got, c.listening) << c.mgmt << c.any << c.untag;
    }
}

} // namespace
