// Whole sessions: session tasks on accepted loopback connections, driven by
// the zepcli client library.
#include "usb_fixture.h"
#include "net/connection.h"
#include "usbsrv/zep_requests.h"
#include "usbsrv/zep_server.h"
#include "zep_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class Sessions : public SessionTable {
protected:
    void SetUp() override
    {
        SessionTable::SetUp();
        plug("vendor", "1-1.1");
        plug("keyboard", "1-1.2");
        ASSERT_EQ(rescanDevices(), 2);
        vendor = rowOf(0x0525, 0xa4a0);
    }
    void TearDown() override
    {
        SessionTable::TearDown();
        setParam("zep_heartbeat", "180");
    }

    int vendor = -1;
};

TEST_F(Sessions, ListOpenTakeOverAndRelease)
{
    ZepClient alice, bob;
    connectClient(alice);
    connectClient(bob);

    std::vector<ZepListedDevice> devices;
    ASSERT_TRUE(alice.list(nullptr, devices)) << alice.error();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].vendor(), 0x0525);
    EXPECT_EQ(devices[0].descriptor[0], 18);
    EXPECT_EQ(devices[0].speed, 3);

    ZepMessage m;
    ASSERT_TRUE(alice.open(vendor, 1, "alice", m));
    EXPECT_EQ(m.reply.statusClass, 0u);
    ASSERT_TRUE(bob.status(vendor, 1, m));
    ASSERT_GE(m.payload.size(), 13u);
    EXPECT_EQ(m.payload[3], 1);
    EXPECT_EQ(std::string(m.payload.begin() + 13, m.payload.end()), "alice ");

    // Bob takes the device: the notice reaches alice from bob's thread
    // through her own session's queue.
    ASSERT_TRUE(bob.open(vendor, 1, "bob", m));
    EXPECT_EQ(m.reply.statusClass, 0u);
    ZepMessage notice;
    ASSERT_TRUE(alice.receive(notice, 3000)) << alice.error();
    EXPECT_TRUE(notice.notice);
    EXPECT_EQ(notice.noticeHeader.code, uint32_t(ZEP_DEVICE_REMOVED));
    EXPECT_EQ(notice.payload, std::vector<uint8_t>({uint8_t(vendor), 1}));

    // Bob leaves: his device is reset and released.
    sim().takeLog();
    bob.close();
    for (int i = 0; i < 300 && usbDeviceTable[vendor].state == DEV_OPEN; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(usbDeviceTable[vendor].state, DEV_PRESENT);
    EXPECT_EQ(usbDeviceTable[vendor].owner, nullptr);
    auto log = sim().takeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "RESET 1-1.1"), log.end());
    EXPECT_EQ(rowParam("usb_owner_", vendor), "Available");
    alice.close();
}

TEST_F(Sessions, QuietSessionsEndAfterTheHeartbeat)
{
    setParam("zep_heartbeat", "1");
    ZepClient c;
    connectClient(c);
    ZepMessage m;
    ASSERT_TRUE(c.version(1, false, m));
    // The time-out is checked after a quiet 5-second wait.
    ASSERT_FALSE(c.receive(m, 9000));
    EXPECT_EQ(c.error(), "connection closed");
}

// With four ports at most nine sessions exist: the tenth connection is
// accepted and closed at once, without a word.
TEST_F(Sessions, TheSessionLimitIsTwiceThePortsPlusOne)
{
    UsbSrvdTask server(usb_srv_thread);
    auto *accepting = new TcpConnection(&server, nullptr, -1);
    accepting->fd = dup(listener);
    accepting->state = CONN_LISTENING;
    server.listeners[0][0] = accepting;
    server.slotCount = 1;

    std::vector<std::unique_ptr<ZepClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<ZepClient>());
        ASSERT_TRUE(clients.back()->connect("127.0.0.1", port, false));
        server.acceptClient(accepting->fd);
        if (i < 9)
            waitForSessions(i + 1);
    }
    EXPECT_EQ(sessionTaskCount.load(), 9);
    ZepMessage m;
    EXPECT_FALSE(clients[9]->receive(m, 2000));
    EXPECT_EQ(clients[9]->error(), "connection closed");
    EXPECT_TRUE(clients[8]->version(1, false, m));
    clients.clear();
    server.closeListeners();
}

// A TLS session through openssl's own client: the port that wants
// encryption opens, and the cipher is recorded for the web page.
TEST_F(Sessions, TlsSessionsOpenEncryptedPorts)
{
    mkdir(root.file("flash").c_str(), 0700);
    ASSERT_EQ(runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zep -keyout " +
                         root.file("flash/cert_pkey.pem") + " -out " + root.file("flash/cert_srv.pem") +
                         " 2>/dev/null"),
              0);
    setParam("zep_sec_1", "on");
    zepCipherText[0] = 0;
    auto bytes = [](const std::vector<uint8_t> &v) {
        std::string s;
        for (uint8_t b : v) {
            char o[8];
            snprintf(o, sizeof o, "\\%03o", b);
            s += o;
        }
        return s;
    };
    std::vector<uint8_t> request(ZEP_REQUEST_HEADER_SIZE);
    ZepRequestHeader{1, ZEP_OPEN_DEVICE, 5, 0}.encode(request.data());
    request.resize(ZEP_REQUEST_HEADER_SIZE + ZEP_OPEN_PAYLOAD_SIZE);
    request[16] = uint8_t(vendor);
    request[17] = 1;
    std::string out;
    std::thread client([&] {
        runCommand("(printf '" + bytes(request) + "'; sleep 2) | timeout 20 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                       std::to_string(port) + " 2>/dev/null | od -An -tx1 | tr -d ' \\n'",
                   &out);
    });
    startSession(true);
    client.join();
    EXPECT_EQ(out, "00000001" "00001019" "00000005" "00000000" "00000000" "00000000");
    EXPECT_NE(std::string(zepCipherText).find("TLS"), std::string::npos) << zepCipherText;
    setParam("zep_sec_1", "off");
}

// A payload read that a reconfiguration message interrupts goes on: the
// message must not end or desynchronise the session.
TEST_F(Sessions, AReconfigurationDoesNotCutAPayloadRead)
{
    struct Outcome {
        std::atomic<bool> waiting{false}, done{false};
        std::atomic<int> result{0}, messages{0};
        uint8_t bytes[8] = {};
    } outcome;
    struct Reader : Task {
        Reader(Outcome &o, TcpConnection &c) : Task("ZepReader"), outcome(o)
        {
            record.fd = c.fd;
            record.connection = &c;
            c.owner = this;
        }
        void run() override
        {
            outcome.waiting = true;
            outcome.result = recvExact(&record, outcome.bytes, 8, 10000);
            outcome.done = true;
            exit();
        }
        int32_t onMessage(const TaskMessage &msg) override
        {
            ++outcome.messages;
            return int32_t(msg.code & ~MSG_RECONFIGURE);
        }
        Outcome &outcome;
        ZepSession record;
    };
    ZepClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", port, false));
    TcpConnection connection(nullptr, nullptr, -1);
    connection.fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    connection.state = CONN_CONNECTED;
    const int32_t tid = (new Reader(outcome, connection))->start(TASK_STACK_DEFAULT);
    ASSERT_GT(tid, 0);
    for (int i = 0; i < 200 && !outcome.waiting; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.sendRaw({1, 2, 3, 4}));
    std::this_thread::sleep_for(100ms);
    TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
    postToTask(tid, reconfigure);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(outcome.done.load());
    EXPECT_EQ(outcome.messages.load(), 1);
    ASSERT_TRUE(c.sendRaw({5, 6, 7, 8}));
    for (int i = 0; i < 500 && !outcome.done; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outcome.result.load(), 8);
    EXPECT_EQ(outcome.bytes[7], 8);
    // The task is gone before the connection and the outcome go.
    for (int i = 0; i < 500 && countRegisteredTasks() > 0 && postToTask(tid, reconfigure) >= 0; ++i)
        std::this_thread::sleep_for(10ms);
}

} // namespace
