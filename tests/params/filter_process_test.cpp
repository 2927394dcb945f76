// zepd with protection on, in a network of its own: the rules come with the
// start, go with the stop, and test mode opens the device again after a
// start that was never confirmed, even when the process before it died.
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

constexpr const char *DROP_RULE = "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP";

class FilterProcess : public testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        ASSERT_EQ(runCommand("cp -r " + std::string(ZEPD_SOURCE_DIR) +
                             "/tests/fixtures/products/p339-4port/conf.d " + root.file("conf.d")),
                  0);
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
    }

    void start(ChildProcess &zepd)
    {
        ASSERT_TRUE(zepd.start(inNetwork(*net, {ZEPD_BINARY}),
                               withNetworkSettings({{"ZEPD_ROOT", root.path()}, {"KickOff", "1"}})));
        ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
    }
    void stop(ChildProcess &zepd)
    {
        ASSERT_TRUE(zepd.signal(SIGINT));
        int status = 0;
        ASSERT_TRUE(zepd.waitExit(20s, &status)) << zepd.err();
        EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    std::string chain(const char *command)
    {
        std::string out;
        runCommand(net->inDevice(std::string(command) + " -S INPUT"), &out);
        return out;
    }
    bool chainHolds(const char *command, const std::string &rule)
    {
        for (int i = 0; i < 100; ++i) {
            if (chain(command).find(rule) != std::string::npos)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }
    std::string saved(const char *name)
    {
        std::istringstream in(root.read("etc/params.dat"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string first, equals, value;
            words >> first >> equals >> value;
            if (first == name)
                return value;
        }
        return "";
    }

    TempDir root;
    std::unique_ptr<TestNetwork> net;
};

TEST_F(FilterProcess, RulesFollowStartStopAndTestMode)
{
    root.write("etc/params.dat", "ip_addr = 192.0.2.2\nip_mask = 255.255.255.0\nprotection = on\n"
                                 "protection_test = off\nip_filter_1 = 192.0.2.*\nip_filter_on_1 = on\n");
    {
        ChildProcess zepd;
        ASSERT_NO_FATAL_FAILURE(start(zepd));
        EXPECT_TRUE(chainHolds("iptables-legacy", DROP_RULE)) << chain("iptables-legacy") << zepd.err();
        EXPECT_NE(chain("iptables-legacy").find("-A INPUT -s 192.0.2.0/24 -j ACCEPT"), std::string::npos);
        EXPECT_TRUE(chainHolds("ip6tables-legacy", DROP_RULE)) << chain("ip6tables-legacy");
        ASSERT_NO_FATAL_FAILURE(stop(zepd));
        EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
        EXPECT_EQ(chain("ip6tables-legacy"), "-P INPUT ACCEPT\n");
    }

    // Test mode: the first start marks it, and the process dies without
    // its tear-down, leaving its rules behind.
    root.write("etc/params.dat", "ip_addr = 192.0.2.2\nip_mask = 255.255.255.0\nprotection = on\n"
                                 "protection_test = on\nip_filter_1 = 192.0.2.*\nip_filter_on_1 = on\n");
    {
        ChildProcess zepd;
        ASSERT_NO_FATAL_FAILURE(start(zepd));
        EXPECT_TRUE(chainHolds("iptables-legacy", DROP_RULE)) << chain("iptables-legacy");
        // Marked before the rules went in.
        EXPECT_EQ(saved("protection_test"), "test");
        zepd.signal(SIGKILL);
        int status = 0;
        zepd.waitExit(10s, &status);
    }
    EXPECT_NE(chain("iptables-legacy").find(DROP_RULE), std::string::npos);

    // The next start was not confirmed: protection off, the device open.
    {
        ChildProcess zepd;
        ASSERT_NO_FATAL_FAILURE(start(zepd));
        for (int i = 0; i < 100 && saved("protection") != "off"; ++i)
            usleep(100 * 1000);
        EXPECT_EQ(saved("protection"), "off");
        EXPECT_EQ(saved("protection_test"), "on");
        EXPECT_EQ(chain("iptables-legacy"), "-P INPUT ACCEPT\n");
        EXPECT_EQ(chain("ip6tables-legacy"), "-P INPUT ACCEPT\n");
        ASSERT_NO_FATAL_FAILURE(stop(zepd));
    }
}

} // namespace
