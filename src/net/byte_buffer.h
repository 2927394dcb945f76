// A byte area with a cursor: receive buffer of the socket layer and, laid
// over a caller's array, the bounded text stream of every text writer.
#pragma once

#include <cstdint>

struct ByteBuffer {
    uint8_t *data = nullptr;
    int32_t capacity = 0;
    int32_t owned = 0;       // 1: allocated by reserve, freed by release
    uint8_t *cursor = nullptr;
    int32_t length = 0;      // valid bytes from the cursor

    ByteBuffer() = default;
    ByteBuffer(void *area, int32_t size) { borrow(area, size); }
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    void init();
    void detach() { init(); }  // forget borrowed memory without freeing it
    // Lays the buffer over a caller's array, which it never frees.
    void borrow(void *area, int32_t size);
    void rewind();
    uint8_t *release();
    int reserve(int32_t n);
    int appendf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    const char *text() const { return reinterpret_cast<const char *>(cursor); }
};
