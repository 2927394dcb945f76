// Password hashes, base64, random texts and the small text helpers,
// checked against perl's crypt and coreutils' base64 where they exist.
#include "runtime/base64.h"
#include "runtime/crc32.h"
#include "runtime/password.h"
#include "runtime/random_text.h"
#include "runtime/text_utils.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// The reference: perl's crypt of each piece of 8 with the salt "Zw".
std::string perlPiecewiseCrypt(const std::string &clear)
{
    std::string hash = "Zw";
    for (size_t i = 0; i < clear.size(); i += 8) {
        std::string out;
        std::string piece = clear.substr(i, 8);
        EXPECT_EQ(runCommand("perl -e 'print crypt($ARGV[0], \"Zw\")' '" + piece + "'", &out), 0) << out;
        hash += out.substr(2);
    }
    return hash;
}

std::string hexOf(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string encode(const std::string &data, int offset, size_t outSize = 4096)
{
    std::string out(outSize, '\0');
    int n = base64Encode(data.data(), data.size(), out.data(), outSize, offset);
    EXPECT_EQ(size_t(n), strlen(out.c_str()));
    out.resize(size_t(n));
    return out;
}

std::string coreutilsBase64(const std::string &data)
{
    std::string plain;
    EXPECT_EQ(runCommand("perl -e 'print pack(\"H*\", $ARGV[0])' '" + hexOf(data) + "' | base64 -w 0", &plain), 0)
        << plain;
    return plain;
}

// An encoding cut into lines: the first firstLine characters, then 80
// each, every full line ended by CR LF.
std::string mailLines(const std::string &plain, size_t firstLine)
{
    std::string out;
    size_t pos = 0, line = firstLine;
    while (plain.size() - pos >= line) {
        out += plain.substr(pos, line) + "\r\n";
        pos += line;
        line = 80;
    }
    return out + plain.substr(pos);
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen() & 0xff);
    return s;
}

} // namespace

TEST(Password, HashesMatchPerlCrypt)
{
    char out[PASSWORD_HASH_SIZE];
    ASSERT_EQ(hashPasswordInto("password", 8, out), 1);
    EXPECT_STREQ(out, "Zw5ASE2m9mn6Q");

    const std::string cases[] = {"a", "password", "123456789", "with space!", "0123456789abcdefghijklmnopqrstuv"};
    for (const std::string &clear : cases) {
        std::unique_ptr<char, decltype(&free)> hash(hashPassword(clear.c_str(), int(clear.size())), free);
        ASSERT_TRUE(hash) << clear;
        EXPECT_EQ(std::string(hash.get()), perlPiecewiseCrypt(clear)) << clear;
        EXPECT_EQ(strlen(hash.get()), 2 + 11 * ((clear.size() + 7) / 8)) << clear;
    }
    EXPECT_EQ(hashPassword("0123456789abcdefghijklmnopqrstuvw", 33), nullptr);
    EXPECT_EQ(hashPassword("x", 0), nullptr);
    EXPECT_EQ(hashPasswordInto("0123456789abcdefghijklmnopqrstuvw", 33, out), 0);
}

TEST(Password, CheckAgainstStoredHash)
{
    const std::string nine = perlPiecewiseCrypt("123456789");
    const std::string eight = perlPiecewiseCrypt("12345678");
    struct Case {
        const char *clear;
        int length;
        const char *stored;
        int expected;
    };
    const Case cases[] = {
        {"", 0, "", 1},
        {nullptr, 0, nullptr, 1},
        {"a", 1, "", 0},
        {"", 0, nine.c_str(), 0},
        {"123456789", 9, nine.c_str(), 1},
        {"123456789", -1, nine.c_str(), 1}, // its own length
        {"123456780", 9, nine.c_str(), 0},
        {"12345678", 8, nine.c_str(), 0},   // stored has a piece more
        {"123456789", 9, eight.c_str(), 0}, // clear text has a piece more
        {"12345678", 8, eight.c_str(), 1},
        {"12345678", 8, "Zw", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkPasswordHash(c.clear, c.length, c.stored), c.expected)
            << (c.clear ? c.clear : "(null)") << " vs " << (c.stored ? c.stored : "(null)");
}

TEST(Base64, EncodingMatchesCoreutilsInMailLines)
{
    EXPECT_EQ(encode("abc", 0), "YWJj");
    EXPECT_EQ(encode(std::string(1, '\0'), 0), "AA==");
    EXPECT_EQ(encode("ab", 0), "YWI=");
    const std::string fullLine = encode(std::string(60, 'x'), 0); // one full line, its CR LF, nothing more
    EXPECT_EQ(fullLine.size(), 82u);
    EXPECT_EQ(fullLine.substr(80), "\r\n");

    // Offset k: the first line ends after the group that passes 79 - k.
    const std::map<int, size_t> firstLine = {{0, 80}, {6, 76}, {10, 72}, {30, 52}};
    for (size_t n : {0, 1, 2, 3, 57, 58, 59, 60, 61, 119, 120, 121, 400}) {
        const std::string data = randomBytes(n, unsigned(n));
        const std::string plain = coreutilsBase64(data);
        for (auto [offset, first] : firstLine)
            EXPECT_EQ(encode(data, offset), mailLines(plain, first)) << n << " bytes, offset " << offset;
    }
    // Padding of a last partial group that completes a line comes first.
    std::string tail = encode(std::string(58, 'y'), 0);
    EXPECT_EQ(tail.substr(76), "eQ==\r\n");
}

TEST(Base64, EncodingStopsInsideTheBuffer)
{
    for (size_t size : {1, 4, 5, 8, 9, 10, 82, 83, 84, 85}) {
        std::string buf(size + 8, '#');
        int n = base64Encode("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmn", 66, buf.data(), size,
                             0);
        ASSERT_LT(size_t(n), size) << size;
        EXPECT_EQ(buf[size_t(n)], '\0') << size;
        EXPECT_EQ(buf.substr(size), std::string(8, '#')) << size;
        EXPECT_EQ(n % 2, 0) << size; // whole groups and whole line breaks
    }
}

TEST(Base64, Decoding)
{
    struct Case {
        const char *text;
        size_t outSize;
        std::string expected;
    };
    const Case cases[] = {
        {"YWJj", 16, "abc"},
        {"YQ==", 16, "a"},
        {"YWI=", 16, "ab"},
        {"YWJjZGVm\r\nZ2hp", 16, "abcdef"}, // a line break ends it
        {"YWJjZGVm", 4, "abc"},             // room for size - 1 bytes
        {"*YWJj", 16, ""},
        {"", 16, ""},
    };
    for (const Case &c : cases) {
        std::string out(c.outSize, '#');
        int n = base64Decode(c.text, out.data(), c.outSize);
        EXPECT_EQ(std::string(out.data(), size_t(n)), c.expected) << c.text;
        EXPECT_EQ(out[size_t(n)], '\0') << c.text;
    }
    const std::string data = randomBytes(57, 7);
    std::string back(64, '\0');
    EXPECT_EQ(base64Decode(encode(data, 0).c_str(), back.data(), back.size()), 57);
    EXPECT_EQ(back.substr(0, 57), data);
}

TEST(RandomText, AlphanumericUnbiasedAndFresh)
{
    EXPECT_STREQ(tanBuffer, "NoTAN");
    constexpr size_t perChar = 4000;
    std::string text(62 * perChar, '\0');
    ASSERT_EQ(randomAlnum(text.data(), text.size()), 1);
    std::map<char, size_t> counts;
    for (char c : text) {
        ASSERT_TRUE(isalnum(static_cast<unsigned char>(c))) << int(c);
        ++counts[c];
    }
    EXPECT_EQ(counts.size(), 62u);
    // Reducing bytes modulo 62 without redrawing favours "0"-"7" by a quarter.
    for (auto [c, n] : counts) {
        EXPECT_GT(n, perChar - 500) << c;
        EXPECT_LT(n, perChar + 500) << c;
    }

    char guard[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(randomAlnum(guard, 0), 1);
    EXPECT_EQ(guard[0], '#');

    ASSERT_EQ(newTan(), 1);
    std::string first = tanBuffer;
    EXPECT_EQ(first.size(), TAN_LENGTH);
    char own[TAN_LENGTH + 1];
    ASSERT_EQ(newTan(own), 1);
    EXPECT_EQ(strlen(own), TAN_LENGTH);
    EXPECT_EQ(std::string(tanBuffer), first); // a given buffer leaves the TAN alone
    EXPECT_NE(std::string(own), first);
}

TEST(TextUtils, PrefixUptimeWords)
{
    struct Case {
        const char *a, *b;
        int expected;
    };
    const Case cases[] = {
        {"tan", "TAN", 0}, {"T", "tan", 0},       {"", "x", 0},   {"peap", "PEAP-tls", 0},
        {"tanx", "tan", 'X'}, {"abc", "abd", -1}, {"b", "a", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(comparePrefixNoCase(c.a, c.b), c.expected) << c.a << " / " << c.b;

    char buf[32];
    const std::pair<uint64_t, const char *> uptimes[] = {
        {0, "  0/00/00"},
        {((1 * 24 + 2) * 60 + 3) * 60 * 100 + 5999, "  1/02/03"},
        {uint64_t(365) * 86400 * 100, "365/00/00"},
    };
    for (auto [ticks, text] : uptimes) {
        formatUptime(ticks, buf, sizeof buf);
        EXPECT_STREQ(buf, text) << ticks;
    }

    const unsigned char bytes[] = {0xff, 0x11, 0x22, 0x33, 0x44};
    uint32_t expected;
    memcpy(&expected, bytes + 1, 4);
    EXPECT_EQ(readWord32(bytes + 1), expected);

    int32_t start = elapsedMs(true);
    EXPECT_GE(start, 0);
    EXPECT_LT(start, 1000);
    EXPECT_GE(elapsedMs(false), start);
}

TEST(Crc32, ImageChecksumValues)
{
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0x2DFD2D88u);
    EXPECT_EQ(crc32Update(0, "abc", 3), 0xCA6598D0u);
    EXPECT_EQ(crc32Update(crc32Update(0, "1234", 4), "56789", 5), 0x2DFD2D88u);
    EXPECT_EQ(crc32Update(0, "", 0), 0u);
}
