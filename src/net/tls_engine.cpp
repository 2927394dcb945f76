// The hardware crypto engine "devcrypto". The engine interface is kept by
// the library only for compatibility, hence the older API level here alone.
#define OPENSSL_API_COMPAT 10101

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

#include "net/tls.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr const char *ENGINE_ID = "devcrypto";

// Probed once at start; contexts made later skip the search for a missing
// engine but still say so.
std::atomic<bool> engineMissing{false};

} // namespace

void InitHwEngineServerSSL()
{
#ifndef OPENSSL_NO_ENGINE
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CRYPTODEV, nullptr);
    ENGINE *engine = ENGINE_by_id(ENGINE_ID);
    if (!engine) {
        ERR_clear_error();
        engineMissing = true;
        fprintf(stderr, "%s() can not find engine Id: %s\n", __func__, ENGINE_ID);
        return;
    }
    if (!ENGINE_init(engine)) {
        ERR_clear_error();
        ENGINE_free(engine);
        engineMissing = true;
        fprintf(stderr, "%s() can not activate engine: %s\n", __func__, ENGINE_ID);
        return;
    }
    ENGINE_register_complete(engine);
    if (!ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND)) {
        ERR_clear_error();
        fprintf(stderr, "%s() can not activate engine: %s\n", __func__, ENGINE_ID);
    }
    ENGINE_finish(engine);
    ENGINE_free(engine);
#else
    engineMissing = true;
    fprintf(stderr, "%s() can not find engine Id: %s\n", __func__, ENGINE_ID);
#endif
}

void EnableHwEngineClientSSL(SSL_CTX *context)
{
#ifndef OPENSSL_NO_ENGINE
    ENGINE *engine = engineMissing ? nullptr : ENGINE_by_id(ENGINE_ID);
    if (!engine) {
        ERR_clear_error();
        fprintf(stderr, "%s() can not find engine Id: %s\n", __func__, ENGINE_ID);
        return;
    }
    if (!SSL_CTX_set_client_cert_engine(context, engine)) {
        ERR_clear_error();
        fprintf(stderr, "%s() can not activate engine: %s\n", __func__, ENGINE_ID);
    }
    ENGINE_free(engine);
#else
    (void)context;
    fprintf(stderr, "%s() can not find engine Id: %s\n", __func__, ENGINE_ID);
#endif
}
