// The launcher plays the appliance's parent: restarts with the right
// "KickOff" after each exit status and stops when signalled.
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

// A stand-in for zepd: logs its KickOff, then exits with the next status
// of a list (or sleeps when the list is used up).
std::string fakeProgram(const TempDir &dir, const std::string &statuses)
{
    dir.write("statuses", statuses);
    dir.write("fake.sh", "#!/bin/bash\n"
                         "echo \"${KickOff:-unset}\" >> " + dir.file("kickoffs") + "\n"
                         "echo $$ > " + dir.file("pid") + "\n"
                         "n=$(wc -l < " + dir.file("kickoffs") + ")\n"
                         "s=$(sed -n \"${n}p\" " + dir.file("statuses") + ")\n"
                         "[ -z \"$s\" ] && exec sleep 60\n"
                         "[ \"$s\" = kill ] && kill -KILL $$\n"
                         "exit $s\n");
    std::string path = dir.file("fake.sh");
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

TEST(Launcher, RestartsWithKickOffByExitStatus)
{
    TempDir dir;
    // 0 plain stop, 1 software, 2 cold start, 7 unexpected, killed, then 0.
    std::string fake = fakeProgram(dir, "0\n1\n2\n7\nkill\n0\n");
    ChildProcess launcher;
    ASSERT_TRUE(launcher.start({ZEPD_LAUNCHER, "--backoff-ms", "10", "--max-starts", "6", fake}));
    int status = 0;
    ASSERT_TRUE(launcher.waitExit(20s, &status)) << launcher.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(dir.read("kickoffs"), "0\n1\n2\n0\n1\n2\n");
    EXPECT_NE(launcher.err().find("unexpected exit status 7"), std::string::npos) << launcher.err();
    EXPECT_NE(launcher.err().find("killed by signal 9"), std::string::npos) << launcher.err();
}

TEST(Launcher, PassesStopSignalOnAndEnds)
{
    for (int signo : {SIGTERM, SIGINT}) {
        TempDir dir;
        std::string fake = fakeProgram(dir, "");
        ChildProcess launcher;
        ASSERT_TRUE(launcher.start({ZEPD_LAUNCHER, fake}));
        for (int i = 0; i < 100 && dir.read("pid").empty(); ++i)
            usleep(20 * 1000);
        ASSERT_EQ(dir.read("kickoffs"), "0\n");
        ASSERT_TRUE(launcher.signal(signo));
        int status = 0;
        ASSERT_TRUE(launcher.waitExit(10s, &status)) << "signal " << signo;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(dir.read("kickoffs"), "0\n") << "restarted after a stop signal";
        pid_t child = std::stoi(dir.read("pid"));
        EXPECT_NE(kill(child, 0), 0) << "the child survived";
    }
}
