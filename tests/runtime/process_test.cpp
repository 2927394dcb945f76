// zepd as a whole process under ZEPD_ROOT, in a network of its own.
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

class ZepdProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
        // The kernel tunables the entry writes live under the root too.
        root.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
        root.write("proc/sys/vm/dirty_writeback_centisecs", "500\n");
        root.write("etc/.keep", "");
    }

    void startZepd(const std::string &kickOff = "")
    {
        ASSERT_TRUE(zepd.start(inNetwork(*net, {ZEPD_BINARY}),
                               withNetworkSettings({{"ZEPD_ROOT", root.path()}, {"KickOff", kickOff}})));
        ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
        // The loop runs once the watcher task is up.
        ASSERT_TRUE(waitForThread("LazyHubWatcher")) << threads();
    }

    std::string threads()
    {
        std::string out;
        runCommand("ps -T -p " + std::to_string(zepd.pid()) + " -o comm=", &out);
        return out;
    }

    bool waitForThread(const std::string &name)
    {
        for (int i = 0; i < 200; ++i) {
            if (threads().find(name) != std::string::npos)
                return true;
            usleep(50 * 1000);
        }
        return false;
    }

    std::unique_ptr<TestNetwork> net;
    TempDir root;
    ChildProcess zepd;
};

} // namespace

TEST_F(ZepdProcess, StartsWithBannerTasksAndTunables)
{
    startZepd("3");
    EXPECT_NE(zepd.err().find("#### tpz Master running on eth0 ip:"), std::string::npos) << zepd.err();
    EXPECT_NE(zepd.err().find("HTTP:80 HTTPS:443 KickOff:3 ####"), std::string::npos) << zepd.err();
    EXPECT_EQ(root.read("proc/sys/vm/dirty_expire_centisecs"), "100");
    EXPECT_EQ(root.read("proc/sys/vm/dirty_writeback_centisecs"), "100");
    zepd.signal(SIGKILL);
}

TEST_F(ZepdProcess, KickOffAbsentIsMinusOne)
{
    startZepd();
    EXPECT_NE(zepd.err().find("KickOff:-1 ####"), std::string::npos) << zepd.err();
    zepd.signal(SIGKILL);
}

TEST_F(ZepdProcess, SigintShutsDownWithStatusZero)
{
    startZepd("1");
    ASSERT_TRUE(zepd.signal(SIGINT));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(15s, &status)) << zepd.err();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string err = zepd.err();
    EXPECT_NE(err.find("sigXXX(2) <"), std::string::npos) << err;
    EXPECT_NE(err.find("> shutdowns:1 sigInts:1\n"), std::string::npos) << err;
}

TEST_F(ZepdProcess, SecondSigintOnlyCounts)
{
    startZepd("1");
    ASSERT_TRUE(zepd.signal(SIGINT));
    ASSERT_TRUE(zepd.waitForOutput("shutdowns:1 sigInts:1", 5s));
    ASSERT_TRUE(zepd.signal(SIGINT));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(15s, &status)) << zepd.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(zepd.err().find("sigInts:2"), std::string::npos) << zepd.err();
}

TEST_F(ZepdProcess, SigtermShutsDownToo)
{
    startZepd("1");
    ASSERT_TRUE(zepd.signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(15s, &status)) << zepd.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(zepd.err().find("sigXXX(15) <"), std::string::npos) << zepd.err();
}

TEST_F(ZepdProcess, LoggedSignalsKeepRunning)
{
    startZepd("1");
    for (int signo : {SIGUSR1, SIGUSR2, SIGPIPE, SIGFPE, SIGBUS}) {
        ASSERT_TRUE(zepd.signal(signo));
        ASSERT_TRUE(zepd.waitForOutput("sigXXX(" + std::to_string(signo) + ")", 5s)) << zepd.err();
    }
    int status;
    EXPECT_FALSE(zepd.waitExit(300ms, &status)) << "a logged signal ended the process";
    zepd.signal(SIGKILL);
}

TEST_F(ZepdProcess, SegfaultWritesCrashReport)
{
    startZepd("1");
    ASSERT_TRUE(zepd.signal(SIGSEGV));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(10s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out = zepd.out();
    EXPECT_EQ(out.rfind("Signal 11, errno 0, code 0, addr ", 0), 0u) << out;
    EXPECT_NE(out.find("\nStack: \n"), std::string::npos) << out;
    EXPECT_NE(out.find("[stack]"), std::string::npos) << "the maps are missing";
    EXPECT_EQ(zepd.err().find("sigXXX"), std::string::npos) << "no tear-down after a crash";
}
