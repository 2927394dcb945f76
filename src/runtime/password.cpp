#include "runtime/password.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

// DES_fcrypt is the reentrant crypt: crypt() and DES_crypt share one static
// buffer across tasks. OpenSSL 3 keeps it only as a deprecated interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

constexpr char PASSWORD_SALT[] = "Zw";
constexpr size_t PIECE = 8;
constexpr size_t PIECE_HASH = 11;

// The 11 hash characters of one piece (up to 8 characters of text).
bool hashPiece(const char *text, size_t length, char out[PIECE_HASH])
{
    char piece[PIECE + 1] = {};
    memcpy(piece, text, length < PIECE ? length : PIECE);
    char result[14] = {};
    if (!DES_fcrypt(piece, PASSWORD_SALT, result))
        return false;
    memcpy(out, result + 2, PIECE_HASH);
    OPENSSL_cleanse(piece, sizeof piece);
    return true;
}

} // namespace
#pragma GCC diagnostic pop

int hashPasswordInto(const char *text, int length, char *out)
{
    if (!text || !out || length <= 0 || length > PASSWORD_MAX_LENGTH)
        return 0;
    memcpy(out, PASSWORD_SALT, 2);
    size_t pos = 2;
    for (size_t done = 0; done < size_t(length); done += PIECE, pos += PIECE_HASH) {
        if (!hashPiece(text + done, size_t(length) - done, out + pos)) {
            out[0] = '\0';
            return 0;
        }
    }
    out[pos] = '\0';
    return 1;
}

char *hashPassword(const char *text, int length)
{
    if (length <= 0 || length > PASSWORD_MAX_LENGTH)
        return nullptr;
    char *out = static_cast<char *>(malloc(PASSWORD_HASH_SIZE));
    if (out && !hashPasswordInto(text, length, out)) {
        free(out);
        return nullptr;
    }
    return out;
}

int checkPasswordHash(const char *clear, int length, const char *stored)
{
    if (clear && length < 0)
        length = int(strlen(clear));
    const bool clearEmpty = !clear || length <= 0;
    if (!stored || !*stored)
        return clearEmpty ? 1 : 0;
    if (clearEmpty || strlen(stored) < 2)
        return 0;
    const char *expected = stored + 2;
    size_t remaining = strlen(expected);
    for (size_t done = 0; done < size_t(length); done += PIECE) {
        char piece[PIECE_HASH];
        if (remaining < PIECE_HASH || !hashPiece(clear + done, size_t(length) - done, piece))
            return 0;
        if (CRYPTO_memcmp(piece, expected, PIECE_HASH) != 0)
            return 0;
        expected += PIECE_HASH;
        remaining -= PIECE_HASH;
    }
    return remaining == 0 ? 1 : 0;
}
