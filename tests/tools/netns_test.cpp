// The namespace harness: "eth0" on the device side reaches the peer side,
// and nothing is left behind.
#include "support/netns.h"
#include "support/process.h"

#include <gtest/gtest.h>

TEST(TestNetwork, DeviceReachesPeerAndCleansUp)
{
    if (!TestNetwork::available())
        GTEST_SKIP() << "needs root and network namespaces";
    std::string name;
    {
        TestNetwork net("192.0.2.10/24", "192.0.2.1/24");
        ASSERT_TRUE(net.ok());
        name = net.name();
        std::string out;
        ASSERT_EQ(runCommand(net.inDevice("ip -o link show eth0"), &out), 0) << out;
        EXPECT_EQ(runCommand(net.inDevice("ping -c1 -W2 192.0.2.1"), &out), 0) << out;
    }
    std::string list;
    runCommand("ip netns list", &list);
    EXPECT_EQ(list.find(name), std::string::npos) << list;
}
