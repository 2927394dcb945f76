// Stored address filter patterns: any text gives a usable pattern or none;
// a usable one has a mask of leading ones with no address bit outside it,
// and its display text fits whatever buffer it is given.
#include "params/packet_filter.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t displaySize = size % 64;
    std::vector<char> display(displaySize + 1, '#');
    uint32_t address = 0;
    uint32_t mask = 0;
    const bool usable =
        parseIpFilter(text.c_str(), &address, &mask, displaySize ? display.data() : nullptr, displaySize);
    if (display[displaySize] != '#')
        __builtin_trap();
    if (usable) {
        if ((address & ~mask) != 0 || (~mask & (~mask + 1)) != 0)
            __builtin_trap();
        if (displaySize && strnlen(display.data(), displaySize) >= displaySize)
            __builtin_trap();
    }
    return 0;
}
