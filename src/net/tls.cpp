#include "net/tls.h"

#include "net/connection.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct TlsSession {
    SSL *ssl = nullptr;
    SSL_CTX *context = nullptr;
};

namespace {

constexpr uint8_t RECORD_APPLICATION_DATA = 23;
constexpr int64_t HANDSHAKE_STEP_TICKS = 10;

struct PairFiles {
    const char *key;
    const char *certificate;
};

constexpr PairFiles pairFiles[] = {
    {"/flash/cert_pkey.pem", "/flash/cert_srv.pem"},
    {"/flash/cert_fpkey.pem", "/flash/cert_fsrv.pem"},
    {"/flash/cert_rpriv.pem", "/flash/cert_rcert.pem"},
};

const char *cipherList(int security)
{
    switch (security) {
    case 1:
        return "LOW";
    case 2:
        return "MEDIUM:RSA+AES128+SHA";
    case 3:
        return "HIGH";
    default:
        return "DEFAULT";
    }
}

// Version bounds and security level of one `sslmethod` choice. TLS 1.0 and
// 1.1 sign with SHA-1 and MD5, which only level 0 still allows.
struct MethodLimits {
    int minVersion;
    int maxVersion; // 0: the newest the library has
    int securityLevel;
};

MethodLimits methodLimits(const char *method)
{
    if (strcmp(method, "tls10") == 0)
        return {TLS1_VERSION, TLS1_VERSION, 0};
    if (strcmp(method, "tls11") == 0)
        return {TLS1_1_VERSION, TLS1_1_VERSION, 0};
    if (strcmp(method, "tls12") == 0)
        return {TLS1_2_VERSION, TLS1_2_VERSION, 1};
    return {TLS1_VERSION, 0, 0};
}

bool fileExists(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The library writes to the socket with plain write calls: a peer that has
// gone would raise SIGPIPE. Held off for this thread while the library runs,
// and one raised meanwhile is taken back.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard()
    {
        const int savedErrno = errno;
        if (!pendingBefore_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{};
                sigtimedwait(&pipeOnly_, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = savedErrno;
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool pendingBefore_ = false;
};

void freeSession(TlsSession *session)
{
    if (!session)
        return;
    SSL_free(session->ssl);
    SSL_CTX_free(session->context);
    delete session;
}

// A TLS socket stays non-blocking: the library must never sleep inside a
// read or write, or the caller's time-out and the task's messages are lost.
void keepNonBlocking(int fd)
{
    const int current = fcntl(fd, F_GETFL);
    if (current >= 0 && !(current & O_NONBLOCK))
        fcntl(fd, F_SETFL, current | O_NONBLOCK);
}

bool peerClosed(int error)
{
    if (error == SSL_ERROR_ZERO_RETURN)
        return true;
    if (error == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)
        return true;
    const unsigned long code = ERR_peek_error();
    return error == SSL_ERROR_SSL && ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Runs the handshake step until it is done, fails, or the bound has passed;
// the waits in between serve the owner's messages and a message never ends
// the handshake.
int runHandshake(TcpConnection &connection, SSL *ssl, bool server, int64_t boundTicks)
{
    const uint64_t start = getTicks();
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc;
        {
            SigpipeGuard guard;
            rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        }
        connection.tlsResult = rc;
        if (rc == 1)
            return 1;
        const int error = SSL_get_error(ssl, rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // EOF and errno 0 included: the peer went away mid-handshake.
            ERR_print_errors_fp(stderr);
            return 0;
        }
        const int64_t elapsed = int64_t(getTicks() - start);
        if (elapsed > boundTicks)
            return 0;
        const int64_t step = std::min(HANDSHAKE_STEP_TICKS, boundTicks - elapsed + 1);
        if (error == SSL_ERROR_WANT_READ)
            connection.wait4read(step, nullptr, true);
        else
            connection.waitWritable(step, nullptr, true);
    }
}

void peekRecordHeader(TcpConnection &connection)
{
    if (connection.recordHeader[0] == RECORD_APPLICATION_DATA)
        return;
    uint8_t header[4];
    if (recv(connection.fd, header, sizeof(header), MSG_PEEK | MSG_DONTWAIT) == ssize_t(sizeof(header)))
        memcpy(connection.recordHeader, header, sizeof(header));
}

// Waits for what the library asked for, within what is left of the
// caller's time-out (ticks <= 0: no limit). 1 to try again; else the code.
int waitForLibrary(TcpConnection &connection, int error, bool unlimited, uint64_t deadline)
{
    int64_t left = -1;
    if (!unlimited) {
        left = int64_t(deadline) - int64_t(getTicks());
        if (left <= 0) {
            connection.errorState = CONN_ERR_TIMEOUT;
            return IO_TIMEOUT;
        }
    }
    int waitError = 0;
    const int ready = error == SSL_ERROR_WANT_WRITE ? connection.waitWritable(left, &waitError, true)
                                                    : connection.wait4read(left, &waitError, true);
    if (ready == 1)
        return 1;
    return waitError == IO_TIMEOUT ? IO_TIMEOUT : IO_FAILED;
}

} // namespace

void initSsl(uint32_t seedWord)
{
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    // The library seeds itself from the kernel; the word only adds to it.
    uint8_t seed[8] = {};
    memcpy(seed, &seedWord, sizeof(seedWord));
    RAND_add(seed, sizeof(seed), 0.0);
    InitHwEngineServerSSL();
    chmod(appPath(pairFiles[CERT_OWN].key).c_str(), 0600);
}

int loadCertificatePair(SSL_CTX *context, int kind)
{
    if (!context || kind < 0 || kind >= int(std::size(pairFiles)))
        return 0;
    const std::string key = appPath(pairFiles[kind].key);
    const std::string certificate = appPath(pairFiles[kind].certificate);
    if (!fileExists(key) || !fileExists(certificate))
        return 0;
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    return 1;
}

int checkCertificatePair(int kind)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        ERR_print_errors_fp(stderr);
        return 0;
    }
    int result = loadCertificatePair(context, kind);
    if (result && SSL_CTX_check_private_key(context) != 1) {
        ERR_print_errors_fp(stderr);
        result = 0;
    }
    SSL_CTX_free(context);
    return result;
}

TlsSession *newSslSession(bool server)
{
    const int security = params->security->get();
    const MethodLimits limits = methodLimits(params->sslmethod->currentText());

    SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!context) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    // The distribution's configuration raises the level on every new
    // context; the method alone decides here.
    SSL_CTX_set_security_level(context, limits.securityLevel);
    SSL_CTX_set_min_proto_version(context, limits.minVersion);
    SSL_CTX_set_max_proto_version(context, limits.maxVersion);
    EnableHwEngineClientSSL(context);
    if (SSL_CTX_set_cipher_list(context, cipherList(security)) != 1) {
        // No cipher of TLS 1.2 or older matched: only the TLS 1.3 suites
        // are left, so a pinned older version cannot complete.
        ERR_clear_error();
        if (limits.maxVersion == 0)
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    }
    if (!loadCertificatePair(context, CERT_IMPORTED) && !loadCertificatePair(context, CERT_OWN)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL *ssl = SSL_new(context);
    if (!ssl) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(context);
        return nullptr;
    }
    auto *session = new TlsSession;
    session->ssl = ssl;
    session->context = context;
    return session;
}

TlsSession *sslAccept(TcpConnection &connection, int64_t boundTicks)
{
    TlsSession *session = newSslSession(true);
    if (!session) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    if (connection.fd < 0 || SSL_set_fd(session->ssl, connection.fd) != 1) {
        ERR_print_errors_fp(stderr);
        freeSession(session);
        return nullptr;
    }
    keepNonBlocking(connection.fd);
    if (!runHandshake(connection, session->ssl, true, boundTicks)) {
        freeSession(session); // the socket stays with the connection
        return nullptr;
    }
    return session;
}

int TcpConnection::acceptTls(Task *servingTask, int64_t boundTicks)
{
    if (servingTask)
        owner = servingTask;
    if (!tlsPending)
        return session != nullptr || fd >= 0;
    tlsPending = false;
    session = sslAccept(*this, boundTicks);
    return session != nullptr;
}

TlsSession *TcpConnection::startTls(const char *host, int64_t boundTicks)
{
    TlsSession *session = newSslSession(false);
    if (!session) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    if (fd < 0 || SSL_set_fd(session->ssl, fd) != 1) {
        ERR_print_errors_fp(stderr);
        freeSession(session);
        return nullptr;
    }
    if (host) {
        SSL_CTX_set_default_verify_paths(session->context);
        SSL_set_verify(session->ssl, SSL_VERIFY_PEER, nullptr);
        SSL_set_tlsext_host_name(session->ssl, host);
        SSL_set1_host(session->ssl, host);
    }
    keepNonBlocking(fd);
    if (!runHandshake(*this, session->ssl, false, boundTicks)) {
        if (host)
            tlsResult = int32_t(SSL_get_verify_result(session->ssl));
        freeSession(session);
        return nullptr;
    }
    if (host) {
        tlsResult = int32_t(SSL_get_verify_result(session->ssl));
        if (tlsResult != X509_V_OK) {
            freeSession(session);
            return nullptr;
        }
    }
    return session;
}

int TcpConnection::sslRead(void *memory, int size, int64_t ticks)
{
    if (!session || size <= 0) {
        errorState = CONN_ERR_IO;
        return IO_FAILED;
    }
    keepNonBlocking(fd);
    const bool unlimited = ticks <= 0;
    const uint64_t deadline = unlimited ? 0 : getTicks() + uint64_t(ticks);
    for (;;) {
        peekRecordHeader(*this);
        ERR_clear_error();
        errno = 0;
        int count;
        {
            SigpipeGuard guard;
            count = SSL_read(session->ssl, memory, size);
        }
        if (count > 0)
            return count;
        const int error = SSL_get_error(session->ssl, count);
        if (peerClosed(error))
            return 0;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            break;
        const int waited = waitForLibrary(*this, error, unlimited, deadline);
        if (waited == IO_TIMEOUT)
            return IO_TIMEOUT;
        if (waited != 1)
            break;
    }
    errorState = CONN_ERR_IO;
    return IO_FAILED;
}

int TcpConnection::sslWrite(const void *data, int length, int64_t ticks)
{
    if (!session)
        return -1;
    keepNonBlocking(fd);
    const bool unlimited = ticks <= 0;
    const uint64_t deadline = unlimited ? 0 : getTicks() + uint64_t(ticks);
    for (;;) {
        ERR_clear_error();
        int count;
        {
            SigpipeGuard guard;
            count = SSL_write(session->ssl, data, length);
        }
        if (count > 0)
            return count;
        const int error = SSL_get_error(session->ssl, count);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return count < 0 ? count : -1;
        const int waited = waitForLibrary(*this, error, unlimited, deadline);
        if (waited != 1)
            return waited;
    }
}

const char *TcpConnection::protocolName() const
{
    if (recordHeader[0] != RECORD_APPLICATION_DATA)
        return "";
    if (recordHeader[1] == 2)
        return "SSLv2";
    if (recordHeader[1] != 3)
        return "";
    // TLS 1.3 records carry the 1.2 version in their header.
    if (session && SSL_version(session->ssl) == TLS1_3_VERSION)
        return "TLSv1.3";
    switch (recordHeader[2]) {
    case 0:
        return "SSLv3";
    case 1:
        return "TLSv1.0";
    case 2:
        return "TLSv1.1";
    case 3:
        return "TLSv1.2";
    default:
        return "";
    }
}

int describeCipher(const TcpConnection *connection, char *buffer, size_t size)
{
    if (!connection || !connection->session || !buffer || size == 0)
        return 0;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(connection->session->ssl);
    if (!cipher)
        return 0;
    const int used = snprintf(buffer, size, "%s ", connection->protocolName());
    if (used < 0 || size_t(used) >= size)
        return 1;
    const size_t left = size - size_t(used);
    if (left > 128)
        SSL_CIPHER_description(cipher, buffer + used, int(left));
    return 1;
}

int sslPending(TlsSession *session)
{
    return session ? SSL_pending(session->ssl) : 0;
}

void sslClose(TlsSession *session)
{
    if (!session)
        return;
    const int fd = SSL_get_fd(session->ssl);
    if (fd > 0) {
        // One close notification, never waited for, so the peer can tell
        // the end from a cut stream.
        if (SSL_is_init_finished(session->ssl) && !(SSL_get_shutdown(session->ssl) & SSL_SENT_SHUTDOWN)) {
            keepNonBlocking(fd);
            ERR_clear_error();
            SigpipeGuard guard;
            SSL_shutdown(session->ssl);
            ERR_clear_error();
        }
        ::close(fd);
    }
    freeSession(session);
}
