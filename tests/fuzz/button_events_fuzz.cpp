// Bytes a button device delivers.
#include "runtime/board_tasks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    ButtonEvents events = parseButtonEvents(bytes, size);
    const void *nul = memchr(bytes, 0, size);
    size_t counted = nul ? size_t(static_cast<const char *>(nul) - bytes) : size;
    if (size_t(events.count) != counted)
        abort();
    if (events.factoryReset != (memchr(bytes, '1', counted) != nullptr))
        abort();
    if (events.wps != (memchr(bytes, '0', counted) != nullptr))
        abort();
    return 0;
}
