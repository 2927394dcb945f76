// The TLS layer against openssl's own client and server on the loopback.
#include "net/connection.h"
#include "net/tls.h"
#include "net_test_util.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "support/app_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The device's pairs, made by openssl into the test's own "/flash".
void makePair(const TempDir &root, const char *key, const char *certificate, const char *commonName)
{
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(commonName) +
                            " -keyout " + root.file(std::string("flash/") + key) + " -out " +
                            root.file(std::string("flash/") + certificate) + " 2>/dev/null";
    ASSERT_EQ(runCommand(cmd), 0) << cmd;
}

void post(int32_t tid, uint32_t code)
{
    TaskMessage msg{0, code, 0, 0};
    postToTask(tid, msg);
}

struct SessionRecord {
    bool handshake = false;
    std::string protocol;
    std::string cipher;
    std::string received;
};

// A listener task on 127.0.0.1 that accepts with TLS and hands every
// connection to a session task of its own, which shakes hands, reads one
// piece of data, answers it and records what it saw.
class TlsTestServer {
public:
    explicit TlsTestServer(int64_t boundTicks = TLS_HANDSHAKE_TICKS) : bound_(boundTicks)
    {
        listener_ = std::make_unique<TcpConnection>(nullptr, nullptr, -1);
        if (!listener_->open(AF_INET, SOCK_STREAM, 0))
            return;
        listener_->setReuseAddr();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_->fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(listener_->fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        listener_->setNonBlocking();
        listener_->listen(8);
        auto *task = new FnTask("TlsListen", [this](FnTask &self) {
            listener_->owner = &self;
            while (!stopping_) {
                TcpConnection *accepted = listener_->accept(true);
                if (accepted)
                    startSession(accepted);
            }
            done_ = true;
        });
        task->start(TASK_STACK_DEFAULT);
        listenerTid_ = task->tid;
    }
    ~TlsTestServer()
    {
        stopping_ = true;
        TaskMessage wake{0, MSG_RECONFIGURE, 0, 0};
        postToTask(listenerTid_, wake);
        eventually([this] { return done_.load() && active_ == 0; }, 30s);
    }

    int port() const { return port_; }
    std::vector<SessionRecord> records()
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    int pending() const { return pendingHandshakes_; }
    int active() const { return active_; }

private:
    void startSession(TcpConnection *connection)
    {
        ++active_;
        auto *session = new FnTask("TlsSession", [this, connection](FnTask &self) {
            std::unique_ptr<TcpConnection> owned(connection);
            ++pendingHandshakes_;
            SessionRecord record;
            record.handshake = owned->acceptTls(&self, bound_) == 1;
            --pendingHandshakes_;
            if (record.handshake) {
                ByteBuffer buffer;
                if (owned->readAlloc(buffer, 500) > 0) {
                    record.received.assign(reinterpret_cast<char *>(buffer.data), size_t(buffer.length));
                    record.protocol = owned->protocolName();
                    char description[256];
                    describeCipher(owned.get(), description, sizeof(description));
                    record.cipher = description;
                    const std::string answer = "echo:" + record.received;
                    owned->write(answer.data(), int(answer.size()), 100, false);
                }
            }
            {
                std::lock_guard lock(mutex_);
                records_.push_back(record);
            }
            owned.reset();
            --active_;
        });
        session->start(TASK_STACK_DEFAULT);
    }

    int64_t bound_;
    std::unique_ptr<TcpConnection> listener_;
    int port_ = 0;
    int32_t listenerTid_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> active_{0};
    std::atomic<int> pendingHandshakes_{0};
    std::mutex mutex_;
    std::vector<SessionRecord> records_;
};

struct ClientResult {
    bool ok = false;
    std::string output;
};

// openssl s_client sends one line and stays until the server closes.
ClientResult sClient(int port, const std::string &options)
{
    ClientResult result;
    const std::string cmd = "printf 'hello\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                            std::to_string(port) + " -brief -ign_eof " + options + " 2>&1";
    result.ok = runCommand(cmd, &result.output) == 0 &&
                result.output.find("CONNECTION ESTABLISHED") != std::string::npos;
    return result;
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(runCommand("mkdir -p " + root.file("flash")), 0);
        appRoot = std::make_unique<ScopedAppRoot>(root.path());
        initSsl(0);
        ASSERT_NO_FATAL_FAILURE(makePair(root, "cert_pkey.pem", "cert_srv.pem", "own"));
        getTicks();
    }
    void TearDown() override
    {
        params->sslmethod->set("any");
        params->security->setInt(4);
        appRoot.reset();
    }
    void configure(const char *method, int security)
    {
        ASSERT_TRUE(params->sslmethod->set(method) || params->sslmethod->isValue(method));
        params->security->setInt(security);
    }

    TempDir root;
    std::unique_ptr<ScopedAppRoot> appRoot;
};

TEST_F(TlsTest, MethodAndSecurityChooseProtocolAndCipher)
{
    struct Case {
        const char *method;
        int security;
        const char *clientOptions;
        bool connects;
        const char *protocol;    // as the server names it after the first record
        const char *clientCipher; // in s_client's summary
    };
    const Case cases[] = {
        {"any", 4, "", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"tls12", 4, "-tls1_2", true, "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"tls12", 2, "-tls1_2 -cipher AES128-SHA", true, "TLSv1.2", "AES128-SHA"},
        {"tls12", 2, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", false, "", ""},
        {"tls12", 3, "-tls1_2 -cipher AES128-SHA256", true, "TLSv1.2", "AES128-SHA256"},
        {"tls12", 4, "-tls1 -cipher DEFAULT@SECLEVEL=0", false, "", ""},
        {"tls12", 4, "-tls1_3", false, "", ""},
        {"any", 2, "-tls1 -cipher DEFAULT@SECLEVEL=0", true, "TLSv1.0", "AES128-SHA"},
        {"tls10", 4, "-tls1 -cipher DEFAULT@SECLEVEL=0", true, "TLSv1.0", ""},
        {"tls11", 4, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", true, "TLSv1.1", ""},
        {"tls11", 4, "-tls1_2", false, "", ""},
        // "LOW" matches no suite of TLS 1.2 or older: TLS 1.3 only.
        {"any", 1, "", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"any", 1, "-tls1_2", false, "", ""},
        {"tls12", 1, "-tls1_2", false, "", ""},
        {"tls12", 1, "", false, "", ""},
    };
    TlsTestServer server;
    ASSERT_GT(server.port(), 0);
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " security " + std::to_string(c.security) + " client " +
                     c.clientOptions);
        configure(c.method, c.security);
        const ClientResult client = sClient(server.port(), c.clientOptions);
        ASSERT_TRUE(eventually([&] { return server.records().size() == seen + 1; })) << client.output;
        const SessionRecord record = server.records()[seen++];
        EXPECT_EQ(client.ok, c.connects) << client.output;
        EXPECT_EQ(record.handshake, c.connects) << client.output;
        if (!c.connects)
            continue;
        EXPECT_NE(client.output.find("echo:hello"), std::string::npos) << client.output;
        EXPECT_EQ(record.received, "hello\n");
        EXPECT_EQ(record.protocol, c.protocol);
        EXPECT_EQ(record.cipher.rfind(std::string(c.protocol) + " ", 0), 0u) << record.cipher;
        if (*c.clientCipher) {
            EXPECT_NE(client.output.find(std::string("Ciphersuite: ") + c.clientCipher + "\n"), std::string::npos)
                << client.output;
            EXPECT_NE(record.cipher.find(c.clientCipher), std::string::npos) << record.cipher;
        }
    }
}

TEST_F(TlsTest, ImportedPairIsPreferredAndItsRemovalNeedsNoRestart)
{
    ASSERT_NO_FATAL_FAILURE(makePair(root, "cert_fpkey.pem", "cert_fsrv.pem", "imported"));
    TlsTestServer server;
    ClientResult client = sClient(server.port(), "");
    ASSERT_TRUE(client.ok) << client.output;
    EXPECT_NE(client.output.find("CN = imported"), std::string::npos) << client.output;

    unlink(root.file("flash/cert_fpkey.pem").c_str());
    client = sClient(server.port(), "");
    ASSERT_TRUE(client.ok) << client.output;
    EXPECT_NE(client.output.find("CN = own"), std::string::npos) << client.output;

    // Without any pair no handshake can complete.
    unlink(root.file("flash/cert_pkey.pem").c_str());
    client = sClient(server.port(), "");
    EXPECT_FALSE(client.ok) << client.output;
    ASSERT_TRUE(eventually([&] { return server.records().size() == 3; }));
    EXPECT_FALSE(server.records()[2].handshake);
}

TEST_F(TlsTest, SilentClientDoesNotHoldUpOthers)
{
    TlsTestServer server;
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(server.port()));
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_TRUE(eventually([&] { return server.pending() == 1; }));

    const ClientResult client = sClient(server.port(), "");
    EXPECT_TRUE(client.ok) << client.output;
    EXPECT_NE(client.output.find("echo:hello"), std::string::npos) << client.output;
    // The silent client's handshake is still open meanwhile.
    EXPECT_EQ(server.pending(), 1);
    ASSERT_EQ(server.records().size(), 1u);
    EXPECT_TRUE(server.records()[0].handshake);

    // Going away ends its handshake as a failure at once.
    close(silent);
    ASSERT_TRUE(eventually([&] { return server.records().size() == 2; }));
    EXPECT_FALSE(server.records()[1].handshake);
}

// A raw TCP peer that connects (or is accepted) and never speaks TLS.
struct SilentPair {
    SilentPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~SilentPair()
    {
        if (theirs >= 0)
            close(theirs);
    }
    int ours = -1;
    int theirs = -1;
};

TEST_F(TlsTest, HandshakeBoundHoldsWhileMessagesAreServed)
{
    struct Case {
        bool server;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.server ? "server" : "client");
        SilentPair pair;
        ASSERT_GE(pair.ours, 0);
        std::atomic<int> seen{0};
        std::atomic<int32_t> tid{-1};
        // Two messages while the handshake waits: neither may end it.
        std::thread poster([&tid] {
            for (int i = 0; i < 400 && tid < 0; ++i)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(200ms);
            post(tid, MSG_RECONFIGURE);
            post(tid, MSG_EVENT);
        });
        const auto outcome = runInTask<std::pair<bool, uint64_t>>(
            "TlsBound",
            [&](FnTask &self) {
                tid = self.tid;
                TcpConnection connection(&self, nullptr, -1);
                connection.fd = pair.ours;
                connection.state = CONN_CONNECTED;
                const uint64_t start = getTicks();
                bool ok;
                if (c.server) {
                    connection.tlsPending = true;
                    ok = connection.acceptTls(&self, 150) == 1;
                } else {
                    connection.session = connection.startTls(nullptr, 150);
                    ok = connection.session != nullptr;
                }
                return std::make_pair(ok, getTicks() - start);
            },
            [&](FnTask &task) { task.seen = &seen; });
        poster.join();
        EXPECT_FALSE(outcome.first);
        EXPECT_GE(outcome.second, 140u);
        EXPECT_EQ(seen, 2);
    }
}

// openssl s_server as the peer of the client side; it answers every line
// reversed.
class TlsClientTest : public TlsTest {
protected:
    void startServer(const std::string &options)
    {
        // A free port: bind, read it back, close; s_server takes it next.
        int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        close(probe);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", root.file("flash/cert_srv.pem"), "-key",
                                         root.file("flash/cert_pkey.pem"), "-naccept", "1", "-rev"};
        for (size_t at = 0; at < options.size();) {
            const size_t blank = options.find(' ', at);
            argv.push_back(options.substr(at, blank - at));
            at = blank == std::string::npos ? options.size() : blank + 1;
        }
        ASSERT_TRUE(server.start(argv));
        ASSERT_TRUE(server.waitForOutput("ACCEPT", 10s, false)) << server.out() << server.err();
    }
    std::unique_ptr<TcpConnection> connectTo()
    {
        auto connection = std::make_unique<TcpConnection>(nullptr, nullptr, -1);
        connection->open(AF_INET, SOCK_STREAM, 0);
        connection->setNonBlocking();
        connection->remote.initFromText("127.0.0.1");
        connection->remote.port = htons(uint16_t(port));
        return connection;
    }

    int port = 0;
    ChildProcess server;
};

TEST_F(TlsClientTest, ClientTalksToOpensslServer)
{
    configure("tls12", 4);
    ASSERT_NO_FATAL_FAILURE(startServer("-tls1_2"));
    auto connection = connectTo();
    ASSERT_EQ(connection->connect(500, true), 1);
    ASSERT_NE(connection->session, nullptr);
    const char line[] = "from the device\n";
    EXPECT_EQ(connection->write(line, int(sizeof(line) - 1), 100, false), int(sizeof(line) - 1));
    ByteBuffer buffer;
    std::string answer;
    while (answer.find('\n') == std::string::npos && connection->readAlloc(buffer, 500) > 0)
        answer.append(reinterpret_cast<char *>(buffer.data), size_t(buffer.length));
    EXPECT_EQ(answer, "ecived eht morf\n");

    // Nothing to read: the caller's time-out holds.
    EXPECT_EQ(connection->readAlloc(buffer, 30), IO_TIMEOUT);
    EXPECT_EQ(connection->errorState, CONN_ERR_TIMEOUT);

    // The server goes away: the read says so, and a write afterwards fails
    // without taking the process down.
    server.signal(SIGTERM);
    int status = 0;
    server.waitExit(10s, &status);
    EXPECT_EQ(connection->readAlloc(buffer, 300), IO_PEER_CLOSED);
    int written = 0;
    for (int i = 0; i < 20 && written >= 0; ++i)
        written = connection->write(line, int(sizeof(line) - 1), 50, false);
    EXPECT_LT(written, 0);
}

TEST_F(TlsClientTest, VersionMismatchFailsTheClient)
{
    configure("tls12", 4);
    ASSERT_NO_FATAL_FAILURE(startServer("-tls1_3"));
    auto connection = connectTo();
    EXPECT_EQ(connection->connect(500, true), 0);
    EXPECT_EQ(connection->session, nullptr);
}

TEST_F(TlsTest, CertificatePairCheck)
{
    ASSERT_NO_FATAL_FAILURE(makePair(root, "cert_fpkey.pem", "cert_fsrv.pem", "imported"));
    EXPECT_EQ(checkCertificatePair(CERT_OWN), 1);
    EXPECT_EQ(checkCertificatePair(CERT_IMPORTED), 1);

    // The request pair: a key whose certificate belongs to another key.
    ASSERT_EQ(runCommand("cp " + root.file("flash/cert_pkey.pem") + " " + root.file("flash/cert_rpriv.pem") +
                         " && cp " + root.file("flash/cert_fsrv.pem") + " " + root.file("flash/cert_rcert.pem")),
              0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkCertificatePair(CERT_REQUEST), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");

    // A missing key: 0, and nothing to say about it.
    unlink(root.file("flash/cert_fpkey.pem").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkCertificatePair(CERT_IMPORTED), 0);
    EXPECT_EQ(checkCertificatePair(7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TlsTest, DescriptionsOfPlainAndShortBuffers)
{
    TcpConnection plain(nullptr, nullptr, -1);
    char buffer[300];
    EXPECT_EQ(describeCipher(nullptr, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(describeCipher(&plain, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(plain.protocolName(), "");

    struct Case {
        uint8_t header[4];
        const char *name;
    };
    const Case cases[] = {
        {{23, 3, 3, 0}, "TLSv1.2"}, {{23, 3, 1, 0}, "TLSv1.0"}, {{23, 3, 0, 0}, "SSLv3"},
        {{23, 2, 0, 0}, "SSLv2"},   {{22, 3, 3, 0}, ""},        {{23, 3, 9, 0}, ""},
    };
    for (const Case &c : cases) {
        memcpy(plain.recordHeader, c.header, 4);
        EXPECT_STREQ(plain.protocolName(), c.name) << int(c.header[0]) << "/" << int(c.header[2]);
    }
}

TEST_F(TlsClientTest, ShortBufferHoldsOnlyTheProtocol)
{
    ASSERT_NO_FATAL_FAILURE(startServer("-tls1_2"));
    auto connection = connectTo();
    ASSERT_EQ(connection->connect(500, true), 1);
    memcpy(connection->recordHeader, "\x17\x03\x03\x00", 4);
    char small[100];
    EXPECT_EQ(describeCipher(connection.get(), small, sizeof(small)), 1);
    EXPECT_STREQ(small, "TLSv1.2 ");
    char large[300];
    EXPECT_EQ(describeCipher(connection.get(), large, sizeof(large)), 1);
    EXPECT_EQ(std::string(large).rfind("TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384", 0), 0u) << large;
}

} // namespace
