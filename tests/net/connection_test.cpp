#include "net/connection.h"
#include "net/mac_address.h"
#include "net/net_interface.h"
#include "net_test_util.h"
#include "netns_scope.h"
#include "params/param_table.h"
#include "runtime/identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

using namespace std::chrono_literals;

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void post(int32_t tid, uint32_t code)
{
    TaskMessage msg{0, code, 0, 0};
    postToTask(tid, msg);
}

// A connected stream whose other end nobody reads, filled until it takes
// nothing more.
void fillSocketPair(int fds[2])
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (::send(fds[0], block, sizeof(block), MSG_DONTWAIT) > 0) {
    }
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedProduct = productParams;
        productParams.usb_ports_phy = 4;
    }
    void TearDown() override
    {
        scope.reset();
        net.reset();
        productParams = savedProduct;
        for (const char *name : {"ip4vlan_mgmt", "ip4vlan_on_3"})
            ptable.find(name)->set("off");
        ptable.find("ip4vlan_mgmt_id")->set("1");
    }
    void enter()
    {
        net = std::make_unique<TestNetwork>("10.9.0.2/24", "10.9.0.1/24");
        ASSERT_TRUE(net->ok());
        scope = std::make_unique<NetnsScope>(net->name());
        ASSERT_TRUE(scope->ok());
        ASSERT_TRUE(eth.open());
    }
    std::string inPeer(const std::string &cmd) { return commandOutput(net->inPeer(cmd)); }

    ProductParams savedProduct;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
    NetInterface eth{"eth0"};
};

} // namespace

TEST_F(ConnectionTest, WaitServesMessagesWithinTheWholeTimeout)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    std::atomic<int> seen{0};
    std::atomic<int32_t> tid{0};
    std::thread poster([&] {
        while (!tid.load())
            std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(500ms);
            post(tid, MSG_EVENT);
        }
    });
    auto result = runInTask<std::pair<int, double>>(
        "Waiter",
        [&](FnTask &self) {
            tid = self.tid;
            Connection udp(&self, &eth, -1);
            udp.open(AF_INET, SOCK_DGRAM, 0);
            udp.bind(0, true, 0);
            int error = 0;
            const auto start = std::chrono::steady_clock::now();
            const int ready = udp.wait4read(300, &error, true);
            EXPECT_EQ(error, IO_TIMEOUT);
            EXPECT_EQ(udp.errorState, CONN_ERR_TIMEOUT);
            return std::make_pair(ready, since(start));
        },
        [&](FnTask &task) { task.seen = &seen; });
    poster.join();
    EXPECT_EQ(result.first, 0);
    EXPECT_GT(result.second, 2.9);
    EXPECT_LT(result.second, 4.5);
    EXPECT_GE(seen.load(), 4);
}

TEST_F(ConnectionTest, ListenerServesPeersAndEndsOnReconfigure)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    std::atomic<int32_t> tid{0};
    std::atomic<int> seen{0};
    auto listenerOutcome = std::async(std::launch::async, [&] {
        NetnsScope again(net->name());
        return runInTask<std::string>(
            "Listener",
            [&](FnTask &self) -> std::string {
                std::unique_ptr<TcpConnection> listener(openListeningSocket(&self, 9200, &eth, 0));
                if (!listener)
                    return "no listener";
                EXPECT_EQ(listener->state, CONN_LISTENING);
                tid = self.tid;
                std::unique_ptr<TcpConnection> client(listener->accept(false));
                if (!client)
                    return "no client";
                EXPECT_EQ(std::string(addressText(client->remote)).find("10.9.0.1"), 7u); // ::ffff:10.9.0.1
                char text[64] = {};
                const int got = client->readInto(text, sizeof(text) - 1, 500);
                if (got <= 0)
                    return "read " + std::to_string(got);
                client->write("world\n", 6, 100, false);
                EXPECT_EQ(client->bytesWritten, 6);
                client.reset();
                // Any other message is served; MSG_RECONFIGURE ends the wait.
                TcpConnection *none = listener->accept(false);
                return std::string(text, size_t(got)) + (none ? "+client" : "+ended");
            },
            [&](FnTask &task) { task.seen = &seen; });
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    const std::string listening = commandOutput(net->inDevice("ss -ltnH"));
    EXPECT_NE(listening.find("*%eth0:9200"), std::string::npos) << listening;
    EXPECT_EQ(inPeer("sh -c 'echo hello | socat -t 2 - TCP:10.9.0.2:9200'"), "world\n");
    std::this_thread::sleep_for(200ms);
    post(tid, MSG_EVENT);
    ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
    post(tid, MSG_RECONFIGURE);
    EXPECT_EQ(listenerOutcome.get(), "hello\n+ended");
}

TEST_F(ConnectionTest, ReadsReportNothingPeerClosedAndData)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TcpConnection stream(nullptr, &eth, -1);
    stream.fd = fds[0];
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.reserve(100));
    EXPECT_EQ(stream.readAlloc(buffer, 0), 0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(stream.read(buffer, 20, true), IO_TIMEOUT);

    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    EXPECT_EQ(stream.readAlloc(buffer, 50), 3);
    EXPECT_EQ(std::string(buffer.text(), size_t(buffer.length)), "abc");
    ::close(fds[1]);
    EXPECT_EQ(stream.readAlloc(buffer, 50), IO_PEER_CLOSED);
    EXPECT_EQ(buffer.data, nullptr);

    stream.close();
    EXPECT_EQ(stream.readAlloc(buffer, 50), IO_NO_SOCKET);
    EXPECT_EQ(stream.write("x", 1, 10, false), IO_FAILED);
    EXPECT_EQ(stream.state, CONN_IDLE);
}

TEST_F(ConnectionTest, FullSocketWaitsWithoutSpinning)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    int fds[2];
    ASSERT_NO_FATAL_FAILURE(fillSocketPair(fds));
    TcpConnection full(nullptr, &eth, -1);
    full.fd = fds[0];
    int error = 0;
    EXPECT_EQ(full.waitWritable(0, &error, true), 1); // the writer's cue to try again
    EXPECT_EQ(error, IO_TIMEOUT);
    EXPECT_EQ(full.errorState, CONN_ERR_TIMEOUT);
    EXPECT_EQ(full.waitWritable(10, &error, true), 0);
    full.fd = -1;

    // A write with time-out 0 waits for room without limit; MSG_RECONFIGURE ends it.
    std::atomic<int32_t> tid{0};
    auto outcome = std::async(std::launch::async, [&] {
        return runInTask<std::pair<int, double>>("Writer", [&](FnTask &self) {
            TcpConnection writer(&self, nullptr, -1);
            writer.fd = fds[0];
            tid = self.tid;
            const double cpu = threadCpuSeconds();
            const int rc = writer.write("more", 4, 0, false);
            writer.fd = -1;
            return std::make_pair(rc, threadCpuSeconds() - cpu);
        });
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    std::this_thread::sleep_for(1s);
    post(tid, MSG_RECONFIGURE);
    const auto [rc, cpu] = outcome.get();
    EXPECT_EQ(rc, -1);
    EXPECT_LT(cpu, 0.2);

    // Once the peer reads, the same write goes through.
    tid = 0;
    auto drained = std::async(std::launch::async, [&] {
        return runInTask<int>("Writer", [&](FnTask &self) {
            TcpConnection writer(&self, nullptr, -1);
            writer.fd = fds[0];
            tid = self.tid;
            const int rc2 = writer.write("more", 4, 0, false);
            writer.fd = -1;
            return rc2;
        });
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    char sink[65536];
    while (::recv(fds[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(drained.get(), 4);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(ConnectionTest, ConnectWaitsForTheOutcome)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ChildProcess server;
    ASSERT_TRUE(server.start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "socat", "-u",
                              "TCP-LISTEN:7000,reuseaddr", "OPEN:/dev/null"}));
    ASSERT_TRUE(eventually([&] { return inPeer("ss -ltnH").find(":7000") != std::string::npos; }));

    struct Case {
        const char *address;
        int port;
        int32_t ticks;
        int result;
        double maxSeconds;
    } cases[] = {
        {"10.9.0.1", 7000, 100, 1, 1.0},  // listening
        {"10.9.0.1", 7001, 100, 0, 1.0},  // refused at once
        {"10.9.0.99", 7000, 50, 0, 1.5},  // nobody there: the ticks run out
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address + std::string(":") + std::to_string(c.port));
        auto [result, cpu, seconds] = runInTask<std::tuple<int, double, double>>("Connector", [&](FnTask &self) {
            TcpConnection client(&self, &eth, -1);
            client.open(AF_INET, SOCK_STREAM, 0);
            client.setNonBlocking();
            client.remote.initFromText(c.address);
            client.remote.port = htons(uint16_t(c.port));
            const double cpu0 = threadCpuSeconds();
            const auto start = std::chrono::steady_clock::now();
            const int rc = client.connectTimeout(c.ticks);
            return std::make_tuple(rc, threadCpuSeconds() - cpu0, since(start));
        });
        EXPECT_EQ(result, c.result);
        EXPECT_LT(seconds, c.maxSeconds);
        EXPECT_LT(cpu, 0.2);
    }
}

TEST_F(ConnectionTest, SendFileReachesThePeer)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    TempDir dir;
    std::string content;
    for (int i = 0; i < 20000; ++i)
        content += char('a' + i % 26);
    dir.write("payload", content);
    ChildProcess server;
    ASSERT_TRUE(server.start({"/usr/sbin/ip", "netns", "exec", net->peerName(), "socat", "-u",
                              "TCP-LISTEN:7002,reuseaddr", "CREATE:" + dir.file("received")}));
    ASSERT_TRUE(eventually([&] { return inPeer("ss -ltnH").find(":7002") != std::string::npos; }));
    const int sent = runInTask<int>("Sender", [&](FnTask &self) {
        TcpConnection client(&self, &eth, -1);
        client.open(AF_INET, SOCK_STREAM, 0);
        client.remote.initFromText("10.9.0.1");
        client.remote.port = htons(7002);
        if (!client.connect(200, false))
            return -1;
        int file = ::open(dir.file("payload").c_str(), O_RDONLY);
        const int rc = client.sendFile(file);
        ::close(file);
        return rc == 1 ? client.bytesWritten : -2;
    });
    EXPECT_EQ(sent, 20000);
    int status = 0;
    ASSERT_TRUE(server.waitExit(5s, &status));
    EXPECT_EQ(dir.read("received"), content);
}

TEST_F(ConnectionTest, DatagramsThatFillTheRoomAreRefused)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    Connection receiver(nullptr, &eth, -1);
    ASSERT_TRUE(receiver.open(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(receiver.bindUdp(5999, false, false, false));
    EXPECT_EQ(std::string(addressText(receiver.local)), "10.9.0.2");
    Connection sender(nullptr, &eth, -1);
    ASSERT_TRUE(sender.open(AF_INET, SOCK_DGRAM, 0));
    sender.remote.initFromText("10.9.0.2");
    sender.remote.port = htons(5999);

    std::string payload(4000, 'x');
    ByteBuffer buffer;
    for (int size : {3999, 4000, 12}) {
        ASSERT_EQ(sender.send(payload.data(), size, false), size);
        const int got = receiver.recvDatagram(buffer, 100);
        if (size == 4000) {
            EXPECT_EQ(got, -1);
            EXPECT_EQ(buffer.data, nullptr);
        } else {
            EXPECT_EQ(got, size);
            EXPECT_EQ(buffer.length, size);
            EXPECT_EQ(buffer.capacity, DATAGRAM_BUFFER);
        }
    }
    // A buffer with room is reused.
    uint8_t *area = buffer.data;
    sender.send("y", 1, false);
    EXPECT_EQ(receiver.recvDatagram(buffer, 100), 1);
    EXPECT_EQ(buffer.data, area);
    EXPECT_EQ(receiver.recvDatagram(buffer, 10), -1);
}

TEST_F(ConnectionTest, ListenersPerSlotBindTheirDevice)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    ASSERT_EQ(runCommand(net->inDevice("ip link add eth0.7 type veth peer name peer7")), 0);
    ASSERT_EQ(runCommand(net->inDevice("ip link set eth0.7 up")), 0);

    EXPECT_EQ(openListeningSocket(nullptr, 9300, &eth, 3), nullptr); // ip4vlan_on_3 off
    EXPECT_EQ(openListeningSocket(nullptr, 9300, &eth, 5), nullptr); // no management VLAN
    EXPECT_EQ(openListeningSocket(nullptr, 0, &eth, 0), nullptr);
    EXPECT_EQ(openListeningSocket(nullptr, 9300, nullptr, 0), nullptr);
    ptable.find("ip4vlan_mgmt")->set("on");
    ptable.find("ip4vlan_mgmt_id")->set("7");
    std::unique_ptr<TcpConnection> management(openListeningSocket(nullptr, 9300, &eth, 5));
    ASSERT_NE(management, nullptr);
    EXPECT_EQ(management->vlanId, 7);
    const std::string listening = commandOutput(net->inDevice("ss -ltnH"));
    EXPECT_NE(listening.find("0.0.0.0%eth0.7:9300"), std::string::npos) << listening;

    // The management interface for any socket.
    NetInterface *const active = activeInterface;
    activeInterface = &eth;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(force2face(fd), 0);
    char device[IFNAMSIZ] = {};
    socklen_t length = sizeof(device);
    getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, &length);
    EXPECT_STREQ(device, "eth0.7");
    ::close(fd);
    EXPECT_EQ(force2face(0), 0);
    activeInterface = active;

    Connection homeless(nullptr, nullptr, -1);
    homeless.open(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(homeless.bindToDevice(), 0); // "NoIFace" does not exist
}

TEST_F(ConnectionTest, PacketSocketsCarryFrames)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    uint8_t peerMac[6];
    Connection listener(nullptr, nullptr, -1);
    {
        NetnsScope peer(net->peerName());
        ASSERT_TRUE(listener.open(AF_PACKET, SOCK_DGRAM, 0));
        readHwAddress(peerMac, "peer0");
        ASSERT_TRUE(listener.bindPacket(int(if_nametoindex("peer0")), peerMac));
    }
    Connection sender(nullptr, &eth, -1);
    ASSERT_TRUE(sender.open(AF_PACKET, SOCK_DGRAM, 0));
    ASSERT_TRUE(sender.bindPacket(sender.interfaceIndex(), peerMac));
    const char frame[] = "not quite an IPv4 packet";
    EXPECT_EQ(sender.sendPacket(frame, sizeof(frame), false), int(sizeof(frame)));
    ByteBuffer buffer;
    const int got = listener.readPacket(buffer, 100);
    ASSERT_EQ(got, int(sizeof(frame)));
    EXPECT_EQ(buffer.capacity, PACKET_BUFFER);
    EXPECT_EQ(memcmp(buffer.data, frame, sizeof(frame)), 0);
    EXPECT_EQ(listener.readPacket(buffer, 10), 0);
}

TEST(UnixDatagram, StalePathsAndRefusingPeers)
{
    TempDir dir;
    const std::string path = dir.file("ctrl");
    {
        Connection first(nullptr, nullptr, -1);
        ASSERT_TRUE(first.openUnixDatagram(path.c_str()));
    } // closed: a stale socket file stays behind
    Connection second(nullptr, nullptr, -1);
    EXPECT_TRUE(second.openUnixDatagram(path.c_str()));
    EXPECT_EQ(second.family, AF_UNIX);
    second.close();

    Connection tooLong(nullptr, nullptr, -1);
    EXPECT_FALSE(tooLong.openUnixDatagram(("/tmp/" + std::string(103, 'x')).c_str()));
    EXPECT_EQ(tooLong.fd, -1);

    // Connecting to a socket nobody listens on removes it; a plain file stays.
    Connection client(nullptr, nullptr, -1);
    ASSERT_TRUE(client.openUnixDatagram(nullptr));
    EXPECT_FALSE(client.connectUnix(path.c_str()));
    struct stat info{};
    EXPECT_NE(stat(path.c_str(), &info), 0);
    dir.write("plain", "keep me");
    EXPECT_FALSE(client.connectUnix(dir.file("plain").c_str()));
    EXPECT_EQ(dir.read("plain"), "keep me");
    EXPECT_FALSE(client.connectUnix(("/tmp/" + std::string(101, 'x')).c_str()));

    Connection server(nullptr, nullptr, -1);
    ASSERT_TRUE(server.openUnixDatagram(path.c_str()));
    ASSERT_TRUE(client.connectUnix(path.c_str()));
    EXPECT_EQ(client.send("PING", 4, false), 4);
    ByteBuffer buffer;
    EXPECT_EQ(server.recvDatagram(buffer, 100), 4);
}
