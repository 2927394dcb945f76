#include "net/net_interface.h"
#include "net/syslog.h"
#include "net/udp_server.h"
#include "net_test_util.h"
#include "netns_scope.h"
#include "params/param_table.h"
#include "runtime/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <regex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Answers every datagram with "echo:" and its text, from the reply socket.
class EchoResponder : public UdpServerTask {
public:
    EchoResponder(NetInterface *netIface, std::atomic<int> *builtSockets)
        : UdpServerTask("Echo", 4270, &ipSlpGroup, &ipAllHostsGroup), iface(netIface), built(builtSockets)
    {
    }
    void run() override
    {
        buildSockets(iface, true);
        countSockets();
        ByteBuffer buffer;
        for (;;) {
            Connection *source = nullptr, *reply = nullptr;
            const int got = receive(buffer, 0, &source, &reply);
            if (got <= 0 || !reply)
                continue;
            std::string answer = "echo:" + std::string(buffer.text(), size_t(got));
            reply->remote = source->remote;
            reply->send(answer.data(), int(answer.size()), false);
        }
    }
    int32_t onMessage(const TaskMessage &msg) override
    {
        const int32_t rest = UdpServerTask::onMessage(msg);
        if (rebuilt) {
            rebuilt = 0;
            countSockets();
        }
        return rest;
    }
    void countSockets()
    {
        int count = 0;
        for (auto &entry : entries)
            for (Connection *connection : entry)
                count += connection ? 1 : 0;
        *built = count;
    }
    NetInterface *iface;
    std::atomic<int> *built;
};

class UdpResponder : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = productParams;
        productParams.usb_ports_phy = 4;
    }
    void TearDown() override
    {
        if (responderTid > 0) {
            TaskMessage stop{0, MSG_TERMINATE, 0, 0};
            postToTask(responderTid, stop);
            std::this_thread::sleep_for(100ms);
        }
        scope.reset();
        net.reset();
        productParams = saved;
        ptable.find("ip4vlan_on_3")->set("off");
        ptable.find("ip4vlan_id_3")->set("1");
        params->ip4vlan_mgmt_untag->set("on");
    }

    ProductParams saved;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
    NetInterface eth{"eth0"};
    int32_t responderTid = 0;
};

} // namespace

TEST_F(UdpResponder, OneReplyPerGroupQueryFromItsEntry)
{
    REQUIRE_TEST_NETWORK();
    net = std::make_unique<TestNetwork>("10.9.0.2/24", "10.9.0.1/24");
    ASSERT_TRUE(net->ok());
    // Port VLAN 3, with a peer of its own.
    ASSERT_EQ(runCommand(net->inDevice("ip link add eth0.3 type veth peer name peer3 netns " + net->peerName())), 0);
    ASSERT_EQ(runCommand(net->inDevice("ip addr add 10.3.0.2/24 dev eth0.3")), 0);
    ASSERT_EQ(runCommand(net->inDevice("ip link set eth0.3 up")), 0);
    ASSERT_EQ(runCommand(net->inPeer("ip addr add 10.3.0.1/24 dev peer3")), 0);
    ASSERT_EQ(runCommand(net->inPeer("ip link set peer3 up")), 0);
    ptable.find("ip4vlan_on_3")->set("on");
    ptable.find("ip4vlan_id_3")->set("3");

    scope = std::make_unique<NetnsScope>(net->name());
    ASSERT_TRUE(eth.open());
    std::atomic<int> built{-1};
    auto *responder = new EchoResponder(&eth, &built);
    responderTid = responder->start(TASK_STACK_DEFAULT);
    ASSERT_TRUE(eventually([&] { return built.load() == 6; })) << built.load(); // entries 0 and 3

    PeerSocket untagged(net->peerName(), "10.9.0.1");
    PeerSocket tagged(net->peerName(), "10.3.0.1");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after a rebuild" : "first build");
        untagged.sendTo("224.0.1.22", 4270, "q1");
        EXPECT_EQ(untagged.receiveAll(), std::vector<std::string>{"10.9.0.2|echo:q1"});
        untagged.sendTo("224.0.0.1", 4270, "q2");
        EXPECT_EQ(untagged.receiveAll(), std::vector<std::string>{"10.9.0.2|echo:q2"});
        tagged.sendTo("224.0.1.22", 4270, "q3");
        EXPECT_EQ(tagged.receiveAll(), std::vector<std::string>{"10.3.0.2|echo:q3"});
        untagged.sendTo("10.9.0.2", 4270, "q4");
        EXPECT_EQ(untagged.receiveAll(), std::vector<std::string>{"10.9.0.2|echo:q4"});

        built = -1;
        TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
        postToTask(responderTid, reconfigure);
        ASSERT_TRUE(eventually([&] { return built.load() == 6; }));
    }

    // A new address: the unicast sockets are opened again and answer.
    TaskMessage changed{0, MSG_IP_CHANGED, 0, 0};
    postToTask(responderTid, changed);
    std::this_thread::sleep_for(100ms);
    untagged.sendTo("10.9.0.2", 4270, "q5");
    EXPECT_EQ(untagged.receiveAll(), std::vector<std::string>{"10.9.0.2|echo:q5"});

    // Without the untagged entry only VLAN 3 listens.
    params->ip4vlan_mgmt_untag->set("off");
    built = -1;
    TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
    postToTask(responderTid, reconfigure);
    ASSERT_TRUE(eventually([&] { return built.load() == 3; }));
    untagged.sendTo("224.0.1.22", 4270, "q6");
    EXPECT_TRUE(untagged.receiveAll(300).empty());
}

namespace {

class SysLogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        stopSysLog();
        for (Param *param : {static_cast<Param *>(params->syslog), static_cast<Param *>(params->syslog_ipa),
                             static_cast<Param *>(params->syslog_upo)})
            param->flags.fetch_and(~uint32_t(PF_DISABLED));
        params->syslog->set("off");
        params->syslog_ipa->set("0.0.0.0");
        params->syslog_upo->set("514");
        params->ip_addr->set("0.0.0.0");
        scope.reset();
        net.reset();
    }
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
};

} // namespace

TEST_F(SysLogTest, LinesReachTheServerWhole)
{
    REQUIRE_TEST_NETWORK();
    net = std::make_unique<TestNetwork>("10.9.0.2/24", "10.9.0.1/24");
    ASSERT_TRUE(net->ok());
    PeerSocket sink(net->peerName(), "10.9.0.1");

    // The three settings come from the file and are disabled right after.
    TempDir dir;
    dir.write("params.dat", "syslog = on\nsyslog_ipa = 10.9.0.1\nsyslog_upo = " +
                                std::to_string(sink.port()) + "\nip_addr = 192.168.0.10\n");
    ptable.load(dir.file("params.dat").c_str());
    params->syslog->disable();
    params->syslog_ipa->disable();
    params->syslog_upo->disable();
    EXPECT_EQ(ptable.find("syslog"), nullptr);

    scope = std::make_unique<NetnsScope>(net->name());
    testing::internal::CaptureStderr();
    EXPECT_EQ(SysLog::start(), 0);
    ASSERT_NE(sysLog.load(), nullptr);
    SysLog *client = sysLog.load();
    SysLog::start();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("Connecting SysLog -> 10.9.0.1:"), std::string::npos) << messages;
    EXPECT_NE(messages.find("start is "), std::string::npos) << messages;
    EXPECT_EQ(sysLog.load(), client);

    std::vector<std::string> lines = sink.receiveAll(300);
    ASSERT_EQ(lines.size(), 1u);
    const std::regex startLine("10\\.9\\.0\\.2\\|<133>[A-Z][a-z]{2} [ 123][0-9] \\d\\d:\\d\\d:\\d\\d "
                               "192\\.168\\.0\\.10                udp\\[ 546\\]:  0: {0,6}\\d+\\.\\d\\d\\| "
                               "I'm " + std::string(productParams.default_name) + "@192\\.168\\.0\\.10 alive\\.\\.\\.");
    EXPECT_TRUE(std::regex_match(lines[0], startLine)) << lines[0];

    // Two writers at once lose nothing.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([client, w] {
            for (int i = 0; i < 1000; ++i)
                client->write(5, "writer", 100 + w, ("line " + std::to_string(i)).c_str());
        });
    for (auto &writer : writers)
        writer.join();
    lines = sink.receiveAll(300);
    EXPECT_EQ(lines.size(), 2000u);
    EXPECT_EQ(client->linesSent.load(), 2001u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("|<141>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("             writer[ 10"), std::string::npos) << lines[0];

    // A long text is cut to one 1024-byte datagram.
    client->write(5, "udp", 1, std::string(3000, 'z').c_str());
    lines = sink.receiveAll(300);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), std::string("10.9.0.2|").size() + SYSLOG_LINE - 1);

    ASSERT_EQ(client->stop(), 1);
    lines = sink.receiveAll(300);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("udp[ 522]"), std::string::npos);
    EXPECT_NE(lines[0].find("| I'm " + std::string(productParams.default_name) + " stopped"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client->write(5, "late", 7, "lost"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SysLog::write not alive:0 or locked by me, skip late:7"),
              std::string::npos);
    sysLog.store(nullptr);
    delete client;
}

TEST_F(SysLogTest, NoClientWithoutServerOrWhenUnreachable)
{
    params->syslog->set("on");
    params->syslog_ipa->set("0.0.0.0");
    EXPECT_EQ(SysLog::start(), 0);
    EXPECT_EQ(sysLog.load(), nullptr);
    params->syslog->set("off");
    params->syslog_ipa->set("10.9.0.1");
    EXPECT_EQ(SysLog::start(), 0);
    EXPECT_EQ(sysLog.load(), nullptr);
}

TEST(SysLogLine, Format)
{
    char line[SYSLOG_LINE];
    const int length = formatSyslogLine(line, 1, "192.168.0.10", "udp", 546, 3, 12345, "hello");
    const std::regex expected("<133>[A-Z][a-z]{2} [ 123][0-9] \\d\\d:\\d\\d:\\d\\d "
                              "192\\.168\\.0\\.10                udp\\[ 546\\]:  3:    123\\.45\\| hello");
    EXPECT_TRUE(std::regex_match(std::string(line, size_t(length)), expected)) << line;
    const int shortLength = formatSyslogLine(line, 7, "", "f", 1, 0, 0, "x");
    EXPECT_EQ(shortLength, int(strlen(line)));
    EXPECT_EQ(strncmp(line, "<141>", 5), 0);
    EXPECT_NE(strstr(line, "[   1]:  0:      0.00| x"), nullptr) << line;
}
