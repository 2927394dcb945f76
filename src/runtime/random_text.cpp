#include "runtime/random_text.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/random.h>

char tanBuffer[20] = "NoTAN";

namespace {

constexpr char ALNUM[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned ALNUM_COUNT = 62;
// The largest multiple of 62 that fits a byte: bytes from here on would
// favour the first characters, so they are drawn again.
constexpr unsigned UNBIASED_LIMIT = 256 - 256 % ALNUM_COUNT;

bool fillRandom(uint8_t *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

} // namespace

int randomAlnum(char *buffer, size_t n)
{
    size_t written = 0;
    uint8_t pool[64];
    while (written < n) {
        if (!fillRandom(pool, sizeof pool))
            return 0;
        for (size_t i = 0; i < sizeof pool && written < n; ++i) {
            if (pool[i] < UNBIASED_LIMIT)
                buffer[written++] = ALNUM[pool[i] % ALNUM_COUNT];
        }
    }
    explicit_bzero(pool, sizeof pool);
    return 1;
}

int newTan(char *buffer)
{
    char tan[TAN_LENGTH + 1];
    if (!randomAlnum(tan, TAN_LENGTH))
        return 0;
    tan[TAN_LENGTH] = '\0';
    memcpy(buffer ? buffer : tanBuffer, tan, sizeof tan);
    return 1;
}
