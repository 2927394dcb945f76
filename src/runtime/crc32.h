// The CRC-32 of images and copies: reflected polynomial 0xEDB88320, started
// at 0 and not inverted at the end (so not zlib's crc32).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32Update(uint32_t crc, const void *data, size_t length);
