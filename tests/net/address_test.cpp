#include "net/byte_buffer.h"
#include "net/ip_address.h"
#include "net/mac_address.h"
#include "params/param_table.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string text(const IpAddress &address)
{
    char buffer[IP_TEXT_SIZE];
    address.toText(buffer);
    return buffer;
}

std::string macString(const uint8_t *mac)
{
    char buffer[MAC_TEXT_SIZE];
    macToText(mac, buffer);
    return buffer;
}

} // namespace

TEST(IpAddress, LayoutIsTheSocketAddress)
{
    IpAddress address;
    address.initFromText("192.0.2.7");
    address.port = htons(8080);
    sockaddr_in sin{};
    memcpy(&sin, &address, sizeof(sin));
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sin.sin_port), 8080);
    EXPECT_EQ(ntohl(sin.sin_addr.s_addr), 0xc0000207u);

    address.initFromText("fe80::1");
    address.scope = 3;
    sockaddr_in6 sin6{};
    memcpy(&sin6, &address, sizeof(sin6));
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(sin6.sin6_scope_id, 3u);
    EXPECT_EQ(sin6.sin6_addr.s6_addr[0], 0xfe);
    EXPECT_EQ(sin6.sin6_addr.s6_addr[15], 1);
}

TEST(IpAddress, FromText)
{
    struct Case {
        const char *input;
        int family;
        bool converted;
        const char *shown;
    } cases[] = {
        {"fe80::1", AF_INET6, true, "fe80::1"},
        {"10.0.0.1", AF_INET, true, "10.0.0.1"},
        {"x:y", AF_INET6, false, "::"},
        {"host:25", AF_INET6, false, "::"},
        {"300.1.1.1", AF_INET, false, "0.0.0.0"},
        {nullptr, AF_INET, false, "0.0.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input ? c.input : "(null)");
        IpAddress address;
        address.initFromText("1.2.3.4");
        EXPECT_EQ(address.initFromText(c.input), c.converted);
        EXPECT_EQ(address.family, c.family);
        EXPECT_EQ(text(address), c.shown);
        if (!c.converted) {
            EXPECT_FALSE(address.isSet());
        }
    }
}

TEST(IpAddress, Predicates)
{
    struct Case {
        const char *input;
        bool set, linkLocal, usable, even;
    } cases[] = {
        {"0.0.0.0", false, false, false, true},
        {"169.254.3.4", true, true, true, true},
        {"192.168.1.255", true, false, false, false},
        {"192.168.1.10", true, false, true, true},
        {"255.255.255.0", true, false, false, true},
        {"255.255.255.255", true, false, false, false},
        {"::", false, false, true, false},
        {"fe80::1", true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        IpAddress address;
        ASSERT_TRUE(address.initFromText(c.input));
        EXPECT_EQ(address.isSet(), c.set);
        EXPECT_EQ(address.isLinkLocal(), c.linkLocal);
        EXPECT_EQ(address.isUsableHost(), c.usable);
        EXPECT_EQ(address.lastOctetEven(), c.even);
    }
}

TEST(IpAddress, AssignAndCompare)
{
    IpAddress v6;
    v6.initFromText("2001:db8::5");
    v6.scope = 9;
    IpAddress target(v6);
    EXPECT_TRUE(target.equals(v6));

    // An IPv4 value over an IPv6 one replaces only the first sixteen bytes.
    IpAddress v4;
    v4.initFromOctets(224, 0, 0, 251);
    target = v4;
    EXPECT_EQ(target.family, AF_INET);
    EXPECT_EQ(text(target), "224.0.0.251");
    EXPECT_EQ(memcmp(target.v6 + 8, v6.v6 + 8, 8), 0);
    EXPECT_EQ(target.scope, 9u);

    IpAddress a, b;
    a.initFromText("10.1.2.3");
    b.initFromText("10.1.2.3");
    a.port = htons(1);
    b.port = htons(2);
    EXPECT_TRUE(a.equals(b));
    b.initFromText("10.1.2.4");
    EXPECT_TRUE(a.differs(b));
    IpAddress mapped;
    mapped.initFromText("::ffff:10.1.2.3");
    EXPECT_FALSE(a.equals(mapped)); // families differ
    EXPECT_EQ(mapped.toU32(), a.toU32());
    mapped.initFromText("2001:db8::1");
    EXPECT_EQ(mapped.toU32(), 0u);
}

TEST(IpAddress, TextForms)
{
    IpAddress address;
    address.family = 7;
    char buffer[IP_TEXT_SIZE];
    EXPECT_EQ(address.toText(buffer), 7);
    EXPECT_STREQ(buffer, "-error-");
    EXPECT_EQ(text(ipMdnsGroup), "224.0.0.251");
    EXPECT_EQ(text(ipSlpGroup), "224.0.1.22");
    EXPECT_EQ(text(ipAllHostsGroup), "224.0.0.1");
    EXPECT_EQ(text(ipBroadcastGroup), "255.255.255.255");
    EXPECT_EQ(text(ipEmpty), "0.0.0.0");

    // Sixteen texts can stand side by side in one line.
    const char *texts[16];
    IpAddress each[16];
    for (int i = 0; i < 16; ++i) {
        each[i].initFromOctets(10, 0, 0, uint8_t(i));
        texts[i] = addressText(each[i]);
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(texts[i], "10.0.0." + std::to_string(i));
}

TEST(ResolveAddress, NumericTextsNeedNoLookup)
{
    params->dns->set("off");
    IpAddress out;
    EXPECT_EQ(resolveAddress(out, "192.168.1.10"), 1);
    EXPECT_EQ(text(out), "192.168.1.10");
    EXPECT_EQ(resolveAddress(out, "2001:db8::2"), 1);
    EXPECT_EQ(text(out), "2001:db8::2");
    // With `dns` off only usable numeric hosts resolve.
    for (const char *refused : {"", "192.168.1.255", "host:25", "x:y", "some.host.example"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(resolveAddress(out, refused), 0);
    }
    EXPECT_EQ(resolveAddress(out, nullptr), 0);
}

TEST(Mac, Parse)
{
    uint8_t mac[6] = {};
    EXPECT_EQ(macParse(mac, "1:2:3"), 1);
    EXPECT_EQ(macString(mac), "02:4b:7e:01:02:03");
    EXPECT_EQ(macParse(mac, "1:2:3"), 0);
    for (const char *refused : {"1:2", "1:2:3:4", "", "zz:1:2:3:4:5"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(macParse(mac, refused), 0);
        EXPECT_EQ(macString(mac), "02:4b:7e:01:02:03");
    }
    EXPECT_EQ(macParse(mac, "aa:bb:cc:dd:ee:ff"), 1);
    EXPECT_EQ(macString(mac), "aa:bb:cc:dd:ee:ff");
    EXPECT_STREQ(macText(mac), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(macParse(mac, "1ab:bb:cc:dd:ee:ff"), 1); // low eight bits
    EXPECT_EQ(mac[0], 0xab);
}

TEST(Mac, MulticastAndOrder)
{
    struct Case {
        uint8_t a, b, c, d;
        const char *mac;
    } cases[] = {
        {224, 0, 0, 251, "01:00:5e:00:00:fb"},
        {239, 255, 1, 2, "01:00:5e:7f:01:02"},
        {224, 0, 1, 22, "01:00:5e:00:01:16"},
    };
    for (const auto &c : cases) {
        IpAddress group;
        group.initFromOctets(c.a, c.b, c.c, c.d);
        uint8_t mac[6];
        multicastMac(mac, group.v4);
        EXPECT_EQ(macString(mac), c.mac);
    }
    const uint8_t low[6] = {0, 1, 2, 3, 4, 0xf0};
    const uint8_t high[6] = {0, 1, 2, 3, 5, 0};
    EXPECT_TRUE(macGreater(high, low));
    EXPECT_FALSE(macGreater(low, high));
    EXPECT_FALSE(macGreater(low, low));
    EXPECT_TRUE(macEquals(low, low));
    EXPECT_TRUE(macDiffers(low, high));
}

TEST(ByteBuffer, AppendStopsAtTheEndOfTheArea)
{
    char area[16];
    ByteBuffer buffer(area, sizeof(area));
    EXPECT_EQ(buffer.appendf("%s", "abcdefghijklmnopqrst"), 20);
    EXPECT_EQ(buffer.length, 16);
    EXPECT_EQ(std::string(area), "abcdefghijklmno");
    // A full buffer takes nothing more and writes nothing.
    EXPECT_EQ(buffer.appendf("%d", 42), 2);
    EXPECT_EQ(buffer.length, 16);

    buffer.rewind();
    EXPECT_EQ(buffer.appendf("a=%d", 1), 3);
    EXPECT_EQ(buffer.appendf(" b=%s", "x"), 4);
    EXPECT_EQ(std::string(buffer.text(), size_t(buffer.length)), "a=1 b=x");

    // A moved cursor never lets the text run past the area.
    char guarded[24];
    memset(guarded, '#', sizeof(guarded));
    ByteBuffer moved(guarded, 16);
    moved.cursor += 10;
    EXPECT_EQ(moved.appendf("%s", "0123456789"), 10);
    EXPECT_EQ(moved.length, 6);
    EXPECT_EQ(guarded[16], '#');
}

TEST(ByteBuffer, ReserveAndRelease)
{
    ByteBuffer buffer;
    ASSERT_EQ(buffer.reserve(4000), 1);
    uint8_t *area = buffer.data;
    EXPECT_EQ(buffer.owned, 1);
    buffer.appendf("text");
    ASSERT_EQ(buffer.reserve(100), 1);
    EXPECT_EQ(buffer.data, area); // big enough: kept
    EXPECT_EQ(buffer.capacity, 4000);
    EXPECT_EQ(buffer.length, 0);
    ASSERT_EQ(buffer.reserve(8000), 1);
    EXPECT_EQ(buffer.capacity, 8000);

    char borrowed[32] = "keep";
    ByteBuffer over(borrowed, sizeof(borrowed));
    ASSERT_EQ(over.reserve(100), 1);
    EXPECT_NE(over.data, reinterpret_cast<uint8_t *>(borrowed));
    EXPECT_EQ(over.owned, 1);
    EXPECT_STREQ(borrowed, "keep");
    over.release();
    EXPECT_EQ(over.data, nullptr);
    EXPECT_EQ(over.capacity, 0);

    ByteBuffer view(borrowed, sizeof(borrowed));
    view.detach(); // forgotten, never freed (ASan would see a bad free)
    EXPECT_EQ(view.data, nullptr);
}
