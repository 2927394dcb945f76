#include "net/byte_buffer.h"

#include "runtime/task.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void ByteBuffer::init()
{
    data = nullptr;
    capacity = 0;
    owned = 0;
    cursor = nullptr;
    length = 0;
}

void ByteBuffer::borrow(void *area, int32_t size)
{
    release();
    data = cursor = static_cast<uint8_t *>(area);
    capacity = size;
    owned = 0;
    length = 0;
}

void ByteBuffer::rewind()
{
    cursor = data;
    length = 0;
}

uint8_t *ByteBuffer::release()
{
    uint8_t *former = data;
    if (owned)
        free(data);
    init();
    return former;
}

int ByteBuffer::reserve(int32_t n)
{
    if (owned && capacity >= n) {
        rewind();
        return 1;
    }
    if (owned)
        free(data);
    init(); // a borrowed area is only forgotten
    auto *area = static_cast<uint8_t *>(malloc(n > 0 ? size_t(n) : 1));
    if (!area) {
        fprintf(stderr, "FATAL ERROR MEM FAULT size:%d %s !!\n", n, currentTaskName());
        return 0;
    }
    data = cursor = area;
    capacity = n;
    owned = 1;
    return 1;
}

int ByteBuffer::appendf(const char *format, ...)
{
    // The room ends at the end of the area even when the cursor has moved.
    const long used = cursor && data ? long(cursor - data) + length : long(length);
    const long room = data ? long(capacity) - used : 0;
    va_list args;
    va_start(args, format);
    int count;
    if (room > 0) {
        count = vsnprintf(reinterpret_cast<char *>(cursor) + length, size_t(room), format, args);
        if (count > 0)
            length += int32_t(count < room ? count : room);
    } else {
        count = vsnprintf(nullptr, 0, format, args);
    }
    va_end(args);
    return count;
}
