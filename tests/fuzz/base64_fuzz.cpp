// Base64 of mail bodies: decoding arbitrary text stays inside its buffer,
// and encoding then decoding gives the bytes back.
#include "runtime/base64.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const size_t outSize = size % 97 + 1;
    std::vector<uint8_t> out(outSize);
    int n = base64Decode(text.c_str(), out.data(), outSize);
    if (n < 0 || size_t(n) >= outSize || out[size_t(n)] != 0)
        __builtin_trap();

    // Without line breaks (offset beyond any line) the encoding decodes back.
    std::vector<char> encoded(size * 2 + 8);
    int e = base64Encode(data, size, encoded.data(), encoded.size(), -100000);
    std::vector<uint8_t> back(size + 1);
    if (size_t(e) != (size + 2) / 3 * 4 || base64Decode(encoded.data(), back.data(), back.size()) != int(size) ||
        memcmp(back.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
