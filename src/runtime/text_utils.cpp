#include "runtime/text_utils.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>

int32_t elapsedBase = 0;

int comparePrefixNoCase(const char *a, const char *b)
{
    auto fold = [](unsigned char c) { return c > 'Z' ? int(c) - 32 : int(c); };
    for (size_t i = 0; a[i]; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i]));
        int cb = fold(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    return 0;
}

int formatUptime(uint64_t ticks, char *buffer, size_t size)
{
    const uint64_t seconds = ticks / 100;
    const unsigned days = unsigned(seconds / 86400);
    const unsigned hours = unsigned(seconds / 3600 % 24);
    const unsigned minutes = unsigned(seconds / 60 % 60);
    return snprintf(buffer, size, "%3u/%02u/%02u", days, hours, minutes);
}

int32_t elapsedMs(bool reset)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    if (reset)
        elapsedBase = int32_t(now.tv_sec);
    return int32_t((int64_t(now.tv_sec) - elapsedBase) * 1000 + now.tv_usec / 1000);
}

uint32_t readWord32(const void *p)
{
    uint32_t word;
    memcpy(&word, p, sizeof word);
    return word;
}
