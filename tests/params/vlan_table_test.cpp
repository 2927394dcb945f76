// The VLAN table against the VLAN stand-in in a test network: slots on
// shared and separate VLANs, and a port switched off and on again.
#include "net/net_interface.h"
#include "net/net_test_util.h"
#include "net/netns_scope.h"
#include "params/param_table.h"
#include "params/vlan_table.h"
#include "runtime/identity.h"
#include "table_snapshot.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

class VlanTable : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TEST_NETWORK();
        savedProduct = productParams;
        productParams.usb_ports_phy = 4;
        net = std::make_unique<TestNetwork>("10.9.0.2/24", "10.9.0.1/24");
        ASSERT_TRUE(net->ok());
        // The stand-in's VLAN devices, each with a peer of its own.
        for (const char *vlan : {"7", "8"}) {
            ASSERT_EQ(runCommand(net->inDevice(std::string("ip link add eth0.") + vlan + " type veth peer name peer" +
                                               vlan + " netns " + net->peerName())),
                      0);
            ASSERT_EQ(runCommand(net->inPeer(std::string("ip link set peer") + vlan + " up")), 0);
        }
        scope = std::make_unique<NetnsScope>(net->name());
        ASSERT_TRUE(scope->ok());
        ASSERT_TRUE(eth.open());

        // Watches the broadcasts a change sends.
        watcher = new FnTask("VlanWatch", [this](FnTask &self) {
            while (!stop)
                self.wait(10, -1);
            stopped = true;
        });
        watcher->codes = &codes;
        watcher->start(TASK_STACK_DEFAULT);

        params->sw_features->value = FEAT_IP4VLAN | FEAT_ACCCTRL;
        params->ip_addr->set("10.9.0.2");
        params->ip_mask->set("255.255.255.0");
        params->ip_gate->set("0.0.0.0");
        params->ip4vlan_mgmt->set("on");
        params->ip4vlan_mgmt_id->set("7");
        port(1, "on", "10.8.1.2", "8");
        port(2, "on", "10.8.2.2", "8");
        port(3, "on", "10.7.3.2", "7");
    }
    void TearDown() override
    {
        stop = true;
        eventually([this] { return stopped.load(); });
        eth.removeAllAliases();
        scope.reset();
        net.reset();
        productParams = savedProduct;
    }

    void port(int n, const char *on, const char *address, const char *vlan)
    {
        ptable.find("ip4vlan_on_", 11, uint32_t(n))->set(on);
        ptable.find("ip4vlan_addr_", 13, uint32_t(n))->set(address);
        ptable.find("ip4vlan_mask_", 13, uint32_t(n))->set("255.255.255.0");
        ptable.find("ip4vlan_id_", 11, uint32_t(n))->set(vlan);
    }
    std::string addresses(const char *device)
    {
        return commandOutput("ip -n " + net->name() + " -4 -o addr show dev " + device);
    }
    bool broadcastSeen()
    {
        const bool seen = eventually([this] { return (codes.load() & MSG_RECONFIGURE) != 0; }, std::chrono::seconds(2));
        codes = 0;
        return seen;
    }

    TableSnapshot keep;
    ProductParams savedProduct;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<NetnsScope> scope;
    NetInterface eth{"eth0"};
    FnTask *watcher = nullptr;
    std::atomic<uint32_t> codes{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};

TEST_F(VlanTable, SlotsOnSharedAndSeparateVlans)
{
    ASSERT_EQ(applyVlanTable(eth), 1);
    EXPECT_TRUE(broadcastSeen());
    const std::string vlan7 = addresses("eth0.7");
    const std::string vlan8 = addresses("eth0.8");
    // The management VLAN carries the device's own address; port 3 shares it.
    EXPECT_NE(vlan7.find("inet 10.9.0.2/24"), std::string::npos) << vlan7;
    EXPECT_NE(vlan7.find("inet 10.7.3.2/24"), std::string::npos) << vlan7;
    EXPECT_NE(vlan8.find("inet 10.8.1.2/24"), std::string::npos) << vlan8;
    EXPECT_NE(vlan8.find("inet 10.8.2.2/24"), std::string::npos) << vlan8;

    // The same table again changes nothing and says nothing.
    ASSERT_EQ(applyVlanTable(eth), 1);
    EXPECT_FALSE(broadcastSeen());

    // Port 2 off: its address goes, port 1 keeps the shared VLAN.
    ptable.find("ip4vlan_on_", 11, 2)->set("off");
    ASSERT_EQ(applyVlanTable(eth), 1);
    EXPECT_TRUE(broadcastSeen());
    EXPECT_EQ(addresses("eth0.8").find("10.8.2.2"), std::string::npos);
    EXPECT_NE(addresses("eth0.8").find("inet 10.8.1.2/24"), std::string::npos);

    // And on again.
    ptable.find("ip4vlan_on_", 11, 2)->set("on");
    ASSERT_EQ(applyVlanTable(eth), 1);
    EXPECT_TRUE(broadcastSeen());
    EXPECT_NE(addresses("eth0.8").find("inet 10.8.2.2/24"), std::string::npos);

    // The management VLAN off leaves the ports alone.
    params->ip4vlan_mgmt->set("off");
    ASSERT_EQ(applyVlanTable(eth), 1);
    EXPECT_TRUE(broadcastSeen());
    EXPECT_EQ(addresses("eth0.7").find("10.9.0.2"), std::string::npos);
    EXPECT_NE(addresses("eth0.7").find("inet 10.7.3.2/24"), std::string::npos);
}

TEST_F(VlanTable, ProductWithoutVlansIsLeftAlone)
{
    params->sw_features->value = FEAT_ACCCTRL;
    EXPECT_EQ(applyVlanTable(eth), 0);
    EXPECT_FALSE(broadcastSeen());
    EXPECT_EQ(addresses("eth0.7").find("inet "), std::string::npos);
    EXPECT_EQ(addresses("eth0.8").find("inet "), std::string::npos);
}

} // namespace
