// Password hashes of the hashed text parameters: the fixed salt "Zw", then
// for every piece of up to 8 characters the 11 characters that DES crypt
// gives for that piece after the salt.
#pragma once

#include <cstddef>

constexpr int PASSWORD_MAX_LENGTH = 32;
// "Zw", four pieces of 11 characters and a NUL.
constexpr size_t PASSWORD_HASH_SIZE = 2 + 11 * 4 + 1;

// 1 with the hash in out (PASSWORD_HASH_SIZE bytes); 0 when length is not
// 1 to PASSWORD_MAX_LENGTH.
int hashPasswordInto(const char *text, int length, char *out);

// A new hash to release with free(), or null for a length of 0 or less or
// above PASSWORD_MAX_LENGTH.
char *hashPassword(const char *text, int length);

// 1 when the clear text (length below 0: its own length) hashes to stored.
// An empty or missing hash matches only an empty or missing clear text.
int checkPasswordHash(const char *clear, int length, const char *stored);
