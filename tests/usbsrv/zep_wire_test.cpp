#include "usbsrv/zep_wire.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

std::string replyHex(const ZepReplyHeader &h)
{
    uint8_t b[ZEP_REPLY_HEADER_SIZE];
    h.encode(b);
    return hex(b, sizeof b);
}

TEST(ZepWire, ReplyHeadersEchoWord0PerCode)
{
    struct Case {
        uint32_t code;
        uint32_t word0;
        const char *expect; // word0 code tag
    } cases[] = {
        {ZEP_VERSION, 0x12345678, "00000078" "00001001"},
        {ZEP_VERSION_EX, 0x12345678, "00000078" "0000101b"},
        {ZEP_SUBMIT_URB, 0x000003ab, "000000ab" "00001008"},
        {ZEP_DEVICE_LIST_KEYED, 0x12345678, "12345678" "0000101d"},
        {ZEP_KEEPALIVE, 0xdeadbeef, "deadbeef" "00001010"},
        {ZEP_OPEN_DEVICE, 0x01020304, "01020304" "00001019"},
        {ZEP_DEVICE_STATUS, 0xffffffff, "ffffffff" "0000101a"},
    };
    for (const auto &c : cases) {
        ZepRequestHeader req{c.word0, c.code, 0xa1b2c3d4, 99};
        ZepReplyHeader r = ZepReplyHeader::forRequest(req);
        EXPECT_EQ(replyHex(r), std::string(c.expect) + "a1b2c3d4" "00000000" "00000000" "00000000") << c.code;
    }
}

TEST(ZepWire, VersionRepliesAreExact)
{
    ZepRequestHeader req{1, ZEP_VERSION, 0x12345678, 0};
    ZepReplyHeader r = ZepReplyHeader::forRequest(req);
    auto payload = zepVersionPayload(false, 5);
    r.length = uint32_t(payload.size());
    r.setStatus(ZEP_STATUS_ERROR, 3);
    EXPECT_EQ(replyHex(r) + hex(payload), "000000010000100112345678000000060000000300000003006b00000076");

    EXPECT_EQ(hex(zepVersionPayload(true, 16)), "006b00000076" "0010");
}

TEST(ZepWire, NegativeDetailIsTwosComplement)
{
    ZepReplyHeader r;
    r.setStatus(ZEP_STATUS_GONE, -19);
    uint8_t b[ZEP_REPLY_HEADER_SIZE];
    r.encode(b);
    EXPECT_EQ(hex(b + 16, 8), "00000002ffffffed");
    EXPECT_EQ(ZepReplyHeader::decode(b).statusDetail, -19);
}

TEST(ZepWire, CodeTable)
{
    struct Case {
        uint32_t code;
        ZepCodeKind kind;
    } cases[] = {
        {0, ZepCodeKind::EndsSession},  {1, ZepCodeKind::Handled},      {3, ZepCodeKind::Ignored},
        {7, ZepCodeKind::Ignored},      {10, ZepCodeKind::EndsSession}, {14, ZepCodeKind::EndsSession},
        {15, ZepCodeKind::EndsSession}, {17, ZepCodeKind::EndsSession}, {18, ZepCodeKind::Ignored},
        {19, ZepCodeKind::EndsSession}, {20, ZepCodeKind::Ignored},     {28, ZepCodeKind::EndsSession},
        {29, ZepCodeKind::Handled},     {30, ZepCodeKind::EndsSession}, {0x1001, ZepCodeKind::EndsSession},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zepMessageInfo(c.code).kind, c.kind) << c.code;
    EXPECT_EQ(zepMessageInfo(ZEP_OPEN_DEVICE).payload, 34);
}

TEST(ZepWire, NoticesUseTheRequestHeader)
{
    uint8_t b[ZEP_NOTICE_SIZE];
    zepEncodeNotice(ZEP_DEVICE_REMOVED, 3, 2, b);
    EXPECT_EQ(hex(b, sizeof b), "00000001000000110000000000000002" "0302");
    zepEncodeNotice(ZEP_PORT_DISCONNECTED, 0, 20, b);
    EXPECT_EQ(hex(b, sizeof b), "00000001000000130000000000000002" "0014");
}

TEST(ZepWire, DeviceListSwapsTheFourWordsOfTheDescriptor)
{
    ZepDeviceEntry e;
    e.row = 1;
    e.port = 4;
    e.speed = 3;
    const uint8_t desc[18] = {0x12, 0x01, 0x00, 0x02, 0xef, 0x02, 0x01, 0x40, 0x6d, 0x04,
                              0x77, 0xc0, 0x34, 0x12, 0x01, 0x02, 0x03, 0x01};
    memcpy(e.descriptor, desc, 18);
    auto list = zepEncodeDeviceList({e, e});
    ASSERT_EQ(list.size(), 47u);
    EXPECT_EQ(hex(list.data(), 3), "02002c");
    EXPECT_EQ(hex(list.data() + 3, 22), "01040300" "1201" "0200" "ef0201" "40" "046d" "c077" "1234" "010203" "01");
    EXPECT_EQ(hex(zepEncodeDeviceList({})), "000000");
}

TEST(ZepWire, KeyListParsing)
{
    struct Case {
        std::vector<uint8_t> data;
        int ok;
        bool longForm;
        int count;
    } cases[] = {
        {{'K', 'O', 'V', 0}, 1, false, 0},
        {{'K', 'O', 'v', 0}, 1, true, 0},
        {{'K', 'O', 'X', 0}, 0, false, 0},
        {{'k', 'O', 'V', 0}, 0, false, 0},
        {{'K', 'O', 'V'}, 0, false, 0},
        {{'K', 'O', 'V', 1, 2}, 0, false, 0},
    };
    for (const auto &c : cases) {
        ZepKeyList list;
        EXPECT_EQ(list.parse(c.data.data(), c.data.size()), c.ok);
        if (c.ok) {
            EXPECT_EQ(list.longForm, c.longForm);
            EXPECT_EQ(list.count, c.count);
        }
    }

    ZepKeyList built;
    built.longForm = true;
    built.count = 20;
    for (int i = 0; i < 20; ++i) {
        built.entries[i].port = uint16_t(i + 1);
        memset(built.entries[i].key, 'a' + i, 20);
    }
    auto wire = built.encode();
    ASSERT_EQ(wire.size(), ZEP_KEYLIST_MAX_LENGTH);
    ZepKeyList parsed;
    ASSERT_EQ(parsed.parse(wire.data(), wire.size()), 1);
    ASSERT_NE(parsed.find(7), nullptr);
    EXPECT_EQ(parsed.find(7)->key[19], 'a' + 6);
    EXPECT_EQ(parsed.find(21), nullptr);
    // One byte more or less than the count says: refused.
    EXPECT_EQ(parsed.parse(wire.data(), wire.size() - 1), 0);
    wire.push_back(0);
    EXPECT_EQ(parsed.parse(wire.data(), wire.size()), 0);

    // Short form: 36 entries fit the 444-byte limit.
    std::vector<uint8_t> shortList{'K', 'O', 'V', 36};
    for (int i = 0; i < 36; ++i) {
        shortList.push_back(uint8_t(i));
        shortList.insert(shortList.end(), 11, uint8_t('A' + i % 26));
    }
    ASSERT_EQ(parsed.parse(shortList.data(), shortList.size()), 1);
    EXPECT_EQ(parsed.count, 36);
    EXPECT_EQ(parsed.find(35)->key[10], 'A' + 9);
}

TEST(ZepWire, UrbHeaderIsoAndSetupLayouts)
{
    const uint8_t urb[12] = {2, 3, 0x81, 3, 0x00, 0x03, 0x00, 0x0a, 0, 0, 0, 8};
    ZepUrbHeader u = ZepUrbHeader::decode(urb);
    EXPECT_EQ(u.row, 2);
    EXPECT_EQ(u.port, 3);
    EXPECT_TRUE(u.isIn());
    EXPECT_EQ(u.type, 3);
    EXPECT_EQ(u.inLength, 0x3000au);
    EXPECT_EQ(u.outLength, 8u);
    uint8_t back[12];
    u.encode(back);
    EXPECT_EQ(memcmp(back, urb, 12), 0);

    ZepIsoDescriptor d{-18, 0x10, 0x200, ZEP_ISO_MARKER};
    uint8_t iso[16];
    d.encode(iso);
    EXPECT_EQ(hex(iso, 16), "eeffffff" "10000000" "00020000" "78563412");
    EXPECT_EQ(ZepIsoDescriptor::decode(iso).status, -18);

    const uint8_t setup[8] = {0x80, 6, 0x03, 0x00, 0x04, 0x09, 0x00, 0xff};
    ZepSetupPacket s = ZepSetupPacket::decode(setup);
    EXPECT_EQ(s.value, 0x300);
    EXPECT_EQ(s.index, 0x409);
    EXPECT_EQ(s.length, 0xff);

    ZepRequestHeader iso3{(3u << 8) | 0x42, ZEP_SUBMIT_URB, 1, 0};
    EXPECT_EQ(iso3.isoPackets(), 3);
}

TEST(ZepWire, DeviceStatusAndPortTags)
{
    const uint8_t ip[4] = {192, 0, 2, 7};
    uint8_t record[ZEP_OWNER_RECORD_SIZE];
    zepEncodeOwnerRecord(ip, record);
    EXPECT_EQ(hex(record, 9), "0304000000c0000207");

    EXPECT_EQ(hex(zepDeviceStatusPayload(ZEP_DEV_REFUSED | ZEP_DEV_SECURE, nullptr, nullptr)), "00000007");
    auto withName = zepDeviceStatusPayload(ZEP_DEV_OPEN, record, "laptop (192.000.002.007)");
    EXPECT_EQ(std::string(withName.begin() + 13, withName.end()), "laptop ");
    std::string longName(300, 'n');
    EXPECT_EQ(zepDeviceStatusPayload(ZEP_DEV_OPEN, record, longName.c_str()).size(), 4 + 128u);

    auto tags = zepEncodePortTags({{1, "scanner"}, {2, ""}, {3, "cam"}});
    EXPECT_EQ(hex(tags), "01" "7363616e6e6572" "00" "03" "63616d" "00" "00");
    EXPECT_EQ(hex(zepEncodePortTags({})), "00");
}

// Salt characters per challenge, and the proofs against real tools: perl's
// crypt() for the DES form, sha1sum for the digest.
TEST(ZepWire, PortKeyProofs)
{
    struct Case {
        uint32_t challenge;
        const char *shortSalt;
        const char *longSalt;
    } salts[] = {
        {0x00000000, "AA", "AAAA"},
        {0x12345678, "qi", "S0W4"},
        {0x3f000000, "/A", "/AAA"},
        {0x0000003f, "/A", "AAA/"},
        {0x00003e00, "A+", "AA+A"},
    };
    for (const auto &c : salts) {
        char s[3], l[5];
        zepShortKeySalt(c.challenge, s);
        zepLongKeySalt(c.challenge, l);
        EXPECT_STREQ(s, c.shortSalt) << std::hex << c.challenge;
        EXPECT_STREQ(l, c.longSalt) << std::hex << c.challenge;
    }

    struct Key {
        const char *key;
        uint32_t challenge;
    } keys[] = {{"secret", 0x12345678}, {"a much longer key text", 0}, {"", 0x01020304}};
    for (const auto &k : keys) {
        char out[14];
        zepShortKeyCrypt(k.key, k.challenge, out);
        char salt[3];
        zepShortKeySalt(k.challenge, salt);
        std::string expect;
        ASSERT_EQ(runCommand(std::string("perl -e 'print crypt($ARGV[0], $ARGV[1])' '") + k.key + "' " + salt,
                             &expect),
                  0);
        EXPECT_EQ(std::string(out), expect) << k.key;

        uint8_t digest[20];
        zepLongKeyDigest(k.key, k.challenge, digest);
        char lsalt[5];
        zepLongKeySalt(k.challenge, lsalt);
        std::string sum;
        ASSERT_EQ(runCommand(std::string("printf '%s' '") + lsalt + k.key + "' | sha1sum", &sum), 0);
        EXPECT_EQ(hex(digest, 20), sum.substr(0, 40)) << k.key;
    }
}

// "+" is outside crypt()'s salt alphabet; the C library answers "*0" for it.
// DES_fcrypt reduces it to the same 6 salt bits as "x" and keeps the "+".
TEST(ZepWire, ShortProofWithPlusSaltStillWorks)
{
    char out[14];
    const uint32_t challenge = 0x00003e00; // salt "A+"
    zepShortKeyCrypt("secret", challenge, out);
    EXPECT_EQ(std::string(out, 2), "A+");
    std::string same;
    ASSERT_EQ(runCommand("perl -e 'print crypt(\"secret\", \"Ax\")'", &same), 0);
    EXPECT_EQ(std::string(out + 2), same.substr(2));
}

TEST(ZepWire, LongProofUsesAtMost67KeyCharacters)
{
    std::string key67(67, 'k');
    std::string key80 = key67 + std::string(13, 'z');
    uint8_t a[20], b[20];
    zepLongKeyDigest(key67.c_str(), 7, a);
    zepLongKeyDigest(key80.c_str(), 7, b);
    EXPECT_EQ(memcmp(a, b, 20), 0);
}

} // namespace
