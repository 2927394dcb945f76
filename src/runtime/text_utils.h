// Small text and time helpers shared by the services.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when a is a prefix of b ignoring case; otherwise the difference of the
// first differing characters (letters compared in upper case).
int comparePrefixNoCase(const char *a, const char *b);

// "%3d/%02d/%02d": days, hours of the day and minutes of the hour of a tick
// count (1/100 s). Returns the length written (snprintf).
int formatUptime(uint64_t ticks, char *buffer, size_t size);

// Milliseconds of the time of day since the base; reset moves the base to
// the current second first.
extern int32_t elapsedBase;
int32_t elapsedMs(bool reset);

// The 32-bit word (host order) at a possibly unaligned address.
uint32_t readWord32(const void *p);
