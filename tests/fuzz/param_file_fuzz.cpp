// The parameter file reader on arbitrary bytes; the first byte chooses
// between the stored file and an upload.
#include "params/param_table.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool fromUpload = data[0] & 1;
    FILE *file = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (!file)
        return 0;
    ptable.read(file, fromUpload);
    fclose(file);
    return 0;
}
