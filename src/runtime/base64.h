// Base64 of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding) with
// the CR LF line breaks of mail bodies.
#pragma once

#include <cstddef>

// Writes the encoding and a NUL into out; returns the characters written.
// A line ends with CR LF after the group that takes it past 79 characters;
// the first line is firstLineOffset characters shorter (text already on
// it). Stops at a group boundary when out is full.
int base64Encode(const void *in, size_t length, char *out, size_t outSize, int firstLineOffset);

// Decodes up to the end of text or its first character outside the
// alphabet ("=" and line breaks included), at most outSize - 1 bytes, and
// NUL-terminates out; returns the complete bytes decoded.
int base64Decode(const char *text, void *out, size_t outSize);
