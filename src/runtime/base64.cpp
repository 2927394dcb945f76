#include "runtime/base64.h"

#include <cstdint>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int LINE_LIMIT = 79;

int decodeChar(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

int base64Encode(const void *in, size_t length, char *out, size_t outSize, int firstLineOffset)
{
    if (!out || outSize == 0)
        return 0;
    const auto *src = static_cast<const uint8_t *>(in);
    size_t pos = 0;
    int lineChars = 0;
    int lineLimit = LINE_LIMIT - firstLineOffset;
    size_t i = 0;
    // Room for a group and the final NUL.
    while (i < length && outSize - pos >= 5) {
        const size_t take = length - i < 3 ? length - i : 3;
        uint32_t word = uint32_t(src[i]) << 16;
        if (take > 1)
            word |= uint32_t(src[i + 1]) << 8;
        if (take > 2)
            word |= src[i + 2];
        i += take;
        out[pos] = ALPHABET[(word >> 18) & 63];
        out[pos + 1] = ALPHABET[(word >> 12) & 63];
        out[pos + 2] = take > 1 ? ALPHABET[(word >> 6) & 63] : '=';
        out[pos + 3] = take > 2 ? ALPHABET[word & 63] : '=';
        pos += 4;
        lineChars += 4;
        // Room for CR LF and the NUL.
        if (lineChars > lineLimit && outSize - pos >= 3) {
            out[pos++] = '\r';
            out[pos++] = '\n';
            lineChars = 0;
            lineLimit = LINE_LIMIT;
        }
    }
    out[pos] = '\0';
    return int(pos);
}

int base64Decode(const char *text, void *out, size_t outSize)
{
    if (!out || outSize == 0)
        return 0;
    auto *dst = static_cast<uint8_t *>(out);
    size_t n = 0;
    uint32_t bits = 0;
    int bitCount = 0;
    for (const char *p = text; p && *p && n < outSize - 1; ++p) {
        int v = decodeChar(*p);
        if (v < 0)
            break;
        bits = (bits << 6) | uint32_t(v);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            dst[n++] = uint8_t(bits >> bitCount);
            bits &= (1u << bitCount) - 1;
        }
    }
    dst[n] = '\0';
    return int(n);
}
