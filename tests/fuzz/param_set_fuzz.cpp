// Param::set of arbitrary text on every parameter kind; the first two bytes
// pick the parameter. Each value is shown and printed back afterwards.
#include "params/param_table.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int32_t count;
    Param **items = ptable.items(&count);
    Param *p = items[(data[0] | data[1] << 8) % count];
    p->set(reinterpret_cast<const char *>(data + 2), static_cast<int>(size - 2));
    char shown[2048];
    p->getText(shown, sizeof shown);
    p->getTextAt(data[0] << 16 | data[1], shown, sizeof shown);
    FILE *sink = fopen("/dev/null", "w");
    if (sink) {
        p->print(sink);
        fclose(sink);
    }
    p->modified = 0;
    return 0;
}
