// Random texts for web session keys and the mail TAN, from the operating
// system's random source.
#pragma once

#include <cstddef>

constexpr size_t TAN_LENGTH = 16;

// The current TAN of the mail commands, "NoTAN" until the first newTan.
extern char tanBuffer[20];

// n characters of "0"-"9", "A"-"Z", "a"-"z", all equally likely; no NUL.
// 1 on success; 0 when the random source failed (buffer then unusable).
int randomAlnum(char *buffer, size_t n);

// A new TAN of TAN_LENGTH characters and a NUL into buffer (at least
// TAN_LENGTH + 1 bytes), or into tanBuffer when buffer is null.
int newTan(char *buffer = nullptr);
