#include "net/net_interface.h"
#include "net_test_util.h"
#include "netns_scope.h"
#include "runtime/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sstream>

namespace {

IpAddress ip(const char *text)
{
    IpAddress address;
    address.initFromText(text);
    return address;
}

uint32_t word(const char *text)
{
    return ip(text).toU32();
}

class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = productParams;
        productParams.usb_ports_phy = 4;
        productParams.phy0_addr = 4;
        productParams.product_id = 339;
    }
    void TearDown() override { productParams = saved; }

    std::string ipIn(const TestNetwork &network, const std::string &args)
    {
        return commandOutput("ip -n " + network.name() + " " + args);
    }

    // The test network with eth0 (and its address), this thread inside it,
    // and an open interface object on eth0.
    void enter(const std::string &deviceCidr = "10.9.0.2/24")
    {
        netHolder = std::make_unique<TestNetwork>(deviceCidr, "10.9.0.1/24");
        ASSERT_TRUE(netHolder->ok());
        scope = std::make_unique<NetnsScope>(netHolder->name());
        ASSERT_TRUE(scope->ok());
        ASSERT_TRUE(eth.open());
    }

    ProductParams saved;
    std::unique_ptr<TestNetwork> netHolder;
    std::unique_ptr<NetnsScope> scope;
    NetInterface eth{"eth0"};
};

} // namespace

TEST(AliasName, Forms)
{
    NetInterface eth("eth0");
    struct Case {
        int vlan, alias;
        const char *name;
    } cases[] = {
        {-1, -1, "eth0"}, {5, -1, "eth0.5"}, {5, 0, "eth0.5:0"}, {-1, 1, "eth0:1"},
        {-1, 100, "eth0"}, {4096, 99, "eth0.4096:99"}, {4097, -1, "eth0"},
    };
    for (const auto &c : cases) {
        char name[IFNAMSIZ];
        eth.aliasName(name, c.vlan, c.alias);
        EXPECT_STREQ(name, c.name) << c.vlan << "/" << c.alias;
    }
    EXPECT_EQ(eth.addVlan(4097), 0); // refused before any request (no socket here)
}

TEST_F(InterfaceTest, AddressMaskAndChangeMessages)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter(""));
    const TestNetwork &net = *netHolder;
    ASSERT_TRUE(eth.bringUp());
    EXPECT_TRUE(eth.isUp(nullptr, false));

    std::atomic<int> seen{0};
    std::atomic<uint32_t> codes{0};
    auto *recorder = new FnTask("IpWatch", [](FnTask &self) {
        for (;;)
            self.dispatchEvents(100);
    });
    recorder->seen = &seen;
    recorder->codes = &codes;
    const int32_t recorderTid = recorder->start(TASK_STACK_DEFAULT);

    // The first address ever set, and setting it again, send nothing.
    ASSERT_TRUE(eth.setAddress(ip("10.9.0.2")));
    ASSERT_TRUE(eth.setAddress(ip("10.9.0.2")));
    EXPECT_TRUE(eth.setNetmask(ip("255.255.255.0")));
    EXPECT_FALSE(eth.setNetmask(ip("255.255.255.255")));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(seen.load(), 0);
    EXPECT_NE(ipIn(net, "addr show dev eth0").find("inet 10.9.0.2/24"), std::string::npos);

    ASSERT_TRUE(eth.setAddress(ip("10.9.0.3")));
    EXPECT_TRUE(eventually([&] { return seen.load() == 1; }));
    EXPECT_EQ(codes.load(), uint32_t(MSG_IP_CHANGED));
    IpAddress current;
    EXPECT_TRUE(eth.getAddress(current));
    EXPECT_EQ(std::string(addressText(current)), "10.9.0.3");

    uint8_t mac[6];
    EXPECT_TRUE(eth.readHwAddress(mac));
    TaskMessage stop{0, MSG_TERMINATE, 0, 0};
    postToTask(recorderTid, stop);
}

TEST_F(InterfaceTest, RoutesCarryTheVlanMetric)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    const TestNetwork &net = *netHolder;
    ASSERT_EQ(runCommand(net.inDevice("ip link add eth0.3 type veth peer name peer3")), 0);
    ASSERT_EQ(runCommand(net.inDevice("ip link set eth0.3 up")), 0);
    ASSERT_EQ(runCommand(net.inDevice("ip addr add 10.3.0.2/24 dev eth0.3")), 0);

    EXPECT_TRUE(eth.addRoute(word("10.50.0.0"), word("10.9.0.1"), word("255.255.0.0"), "eth0"));
    EXPECT_TRUE(eth.addRoute(word("10.60.0.0"), word("10.3.0.1"), word("255.255.0.0"), "eth0.3"));
    const std::string routes = ipIn(net, "route show");
    EXPECT_NE(routes.find("10.50.0.0/16 via 10.9.0.1 dev eth0 \n"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.60.0.0/16 via 10.3.0.1 dev eth0.3 metric 4"), std::string::npos) << routes;

    EXPECT_TRUE(eth.addRoute(0, word("10.9.0.1"), 0, nullptr));
    EXPECT_NE(ipIn(net, "route show default").find("default via 10.9.0.1 dev eth0"), std::string::npos);
    EXPECT_TRUE(eth.deleteRoute(word("10.9.0.1")));
    EXPECT_EQ(ipIn(net, "route show default"), "");
}

TEST_F(InterfaceTest, AliasSlotsShareAVlanDevice)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    const TestNetwork &net = *netHolder;
    // The stand-in's VLAN device, with a peer of its own.
    ASSERT_EQ(runCommand(net.inDevice("ip link add eth0.7 type veth peer name peer7 netns " + net.peerName())), 0);
    ASSERT_EQ(runCommand(net.inPeer("ip link set peer7 up")), 0);

    ASSERT_EQ(eth.configureAlias(1, word("10.7.0.2"), word("255.255.255.0"), 0, 7), 1);
    ASSERT_EQ(eth.configureAlias(2, word("10.7.1.2"), word("255.255.255.0"), word("10.7.1.1"), 7), 1);
    EXPECT_EQ(eth.slots[1].alias, -1);
    EXPECT_EQ(eth.slots[2].alias, 0);
    std::string addresses = ipIn(net, "-4 addr show dev eth0.7");
    EXPECT_NE(addresses.find("inet 10.7.0.2/24"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("inet 10.7.1.2/24"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("eth0.7:0"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("state UP"), std::string::npos) << addresses;
    EXPECT_NE(ipIn(net, "route show default").find("default via 10.7.1.1 dev eth0.7 src 10.7.1.2 metric 4"), std::string::npos)
        << ipIn(net, "route show");

    // Unchanged values touch nothing.
    EXPECT_EQ(eth.configureAlias(2, word("10.7.1.2"), word("255.255.255.0"), word("10.7.1.1"), 7), 0);

    // The VLAN's own device goes with slot 1; slot 2 is applied again and
    // takes the device over.
    ASSERT_EQ(eth.removeAlias(1), 1);
    EXPECT_EQ(eth.slots[2].alias, -1);
    addresses = ipIn(net, "-4 addr show dev eth0.7");
    EXPECT_EQ(addresses.find("10.7.0.2"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("inet 10.7.1.2/24"), std::string::npos) << addresses;

    // A third slot takes the lowest free alias number.
    ASSERT_EQ(eth.configureAlias(3, word("10.7.2.2"), word("255.255.255.0"), 0, 7), 1);
    EXPECT_EQ(eth.slots[3].alias, 0);
    ASSERT_EQ(eth.configureAlias(0, word("10.9.0.5"), word("255.255.255.0"), 0, -1), 1);
    EXPECT_EQ(eth.slots[0].alias, 0);
    EXPECT_NE(ipIn(net, "-4 addr show dev eth0").find("eth0:0"), std::string::npos);

    eth.removeAllAliases();
    addresses = ipIn(net, "-4 addr show dev eth0.7");
    EXPECT_EQ(addresses.find("inet "), std::string::npos) << addresses;
    EXPECT_EQ(runCommand(net.inDevice("ip link show eth0.7")), 0); // the test's device stays
}

TEST_F(InterfaceTest, NicStatisticsMatchEthtool)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    const TestNetwork &net = *netHolder;
    ByteBuffer stats;
    ASSERT_EQ(eth.readNicStatistics(stats), 1);
    uint32_t n = 0;
    memcpy(&n, stats.data + 8, 4);
    ASSERT_EQ(stats.length, int32_t(20 + 40 * n));
    ASSERT_GT(n, 0u);

    std::map<std::string, uint64_t> ours;
    for (uint32_t i = 0; i < n; ++i) {
        std::string statName(reinterpret_cast<const char *>(stats.data + 12 + 32 * i), 32);
        statName.resize(strnlen(statName.c_str(), 32));
        uint64_t value;
        memcpy(&value, stats.data + 20 + 32 * n + 8 * i, 8);
        ours[statName] = value;
    }
    std::istringstream lines(commandOutput(net.inDevice("ethtool -S eth0")));
    std::string line;
    int compared = 0;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find("NIC statistics") != std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        ASSERT_TRUE(ours.count(key)) << key;
        if (key == "peer_ifindex") {
            EXPECT_EQ(ours[key], std::stoull(line.substr(colon + 1)));
        }
        ++compared;
    }
    EXPECT_EQ(compared, int(n));
}

TEST_F(InterfaceTest, LinkFollowsThePeer)
{
    REQUIRE_TEST_NETWORK();
    ASSERT_NO_FATAL_FAILURE(enter());
    const TestNetwork &net = *netHolder;

    uint32_t mask = 0;
    EXPECT_TRUE(eventually([&] { return eth.linkUp(&mask) == 1; }));
    EXPECT_EQ(mask, 0x10u);
    ASSERT_EQ(runCommand(net.inPeer("ip link set peer0 down")), 0);
    EXPECT_TRUE(eventually([&] { return eth.linkUp(&mask) == 0; }));
    EXPECT_EQ(mask, 0u);
    EXPECT_FALSE(eth.isRunning());

    productParams.product_id = 353; // two PHYs: 4 and 0
    ASSERT_EQ(runCommand(net.inPeer("ip link set peer0 up")), 0);
    EXPECT_TRUE(eventually([&] { return eth.linkUp(&mask) == 1; }));
    EXPECT_EQ(mask, 0x11u);
    EXPECT_TRUE(eth.isRunning());

    productParams.product_id = 357; // never tested
    mask = 0xdead;
    EXPECT_EQ(eth.linkUp(&mask), 1);
    EXPECT_EQ(mask, 0xdeadu);

    // The stand-in PHY takes register writes.
    EXPECT_EQ(eth.phyResponds(), 1);
    uint16_t value = 0x1234;
    EXPECT_EQ(eth.mmdAccess(3, 20, true, &value), 1);
    value = 0;
    EXPECT_EQ(eth.mmdAccess(3, 20, false, &value), 1);
    EXPECT_EQ(value, 20); // a plain register file: 14 holds the register number written last
}
