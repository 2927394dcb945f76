// zepd writes the agent's configuration at start only when SNMP is on.
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

class AgentStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
        root.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
        root.write("proc/sys/vm/dirty_writeback_centisecs", "500\n");
        root.write("var/.keep", "");
    }

    void startZepd(ChildProcess &zepd)
    {
        ASSERT_TRUE(zepd.start(inNetwork(*net, {ZEPD_BINARY}), withNetworkSettings({{"ZEPD_ROOT", root.path()}})));
        ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
        // The watcher starts after the service tasks: the SNMP step is done.
        bool watcher = false;
        for (int i = 0; i < 200 && !watcher; ++i) {
            std::string threads;
            runCommand("ps -T -p " + std::to_string(zepd.pid()) + " -o comm=", &threads);
            watcher = threads.find("LazyHubWatcher") != std::string::npos;
            if (!watcher)
                usleep(50 * 1000);
        }
        ASSERT_TRUE(watcher) << zepd.err();
    }

    std::unique_ptr<TestNetwork> net;
    TempDir root;
};

} // namespace

TEST_F(AgentStart, WritesThePrivateConfigurationWhenSnmpIsOn)
{
    struct Case {
        const char *params;
        bool written;
    } cases[] = {
        {"", true},
        {"snmpv1 = off\n", true},
        {"snmpv3 = off\n", true},
        {"snmpv1 = off\nsnmpv3 = off\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        root.write("etc/params.dat", c.params);
        unlink(root.file("var/snmpd.conf").c_str());
        ChildProcess zepd;
        startZepd(zepd);
        struct stat st {};
        bool exists = stat(root.file("var/snmpd.conf").c_str(), &st) == 0;
        EXPECT_EQ(exists, c.written);
        if (exists) {
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(root.read("var/snmpd.conf").rfind("agentaddress udp:161", 0), 0u);
        }
        zepd.signal(SIGKILL);
        int status;
        zepd.waitExit(5s, &status);
    }
}
