// zepd started on a product identity keeps its parameters across starts.
#include "support/process.h"
#include "support/zepd_network.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

std::string withoutLine(const std::string &file, const std::string &name)
{
    std::istringstream in(file);
    std::string out, line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first != name)
            out += line + "\n";
    }
    return out;
}

void runOnce(const TempDir &root)
{
    TestNetwork net("", "192.0.2.1/24");
    ASSERT_TRUE(net.ok());
    ChildProcess zepd;
    ASSERT_TRUE(zepd.start(inNetwork(net, {ZEPD_BINARY}),
                           withNetworkSettings({{"ZEPD_ROOT", root.path()}, {"KickOff", "1"}})));
    ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
    ASSERT_TRUE(zepd.signal(SIGINT));
    int status = 0;
    ASSERT_TRUE(zepd.waitExit(15s, &status)) << zepd.err();
    ASSERT_TRUE(WIFEXITED(status)) << status;
}

} // namespace

TEST(ParamProcess, StartWritesAFileThatReloadsToTheSameValues)
{
    TempDir root;
    ASSERT_EQ(runCommand("cp -r " + std::string(ZEPD_SOURCE_DIR) + "/tests/fixtures/products/p339-4port/conf.d " +
                         root.file("conf.d")),
              0);
    root.write("etc/.keep", "");

    ASSERT_NO_FATAL_FAILURE(runOnce(root));
    const std::string first = root.read("etc/params.dat");
    EXPECT_NE(first.find(" = 1\n"), std::string::npos);
    EXPECT_NE(first.find("  zep_port = 9200\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("usb_manu_1"), std::string::npos);  // device rows are never stored

    // Edited by hand with loose spacing: read back without the outer blanks.
    root.write("etc/params.dat", first + "\tzep_tag_1 =\t left port  \r\nsys_name=printer\n");
    ASSERT_NO_FATAL_FAILURE(runOnce(root));
    const std::string second = root.read("etc/params.dat");
    EXPECT_NE(second.find(" = left port\n"), std::string::npos) << second;
    EXPECT_NE(second.find(" = printer\n"), std::string::npos) << second;

    // Apart from the start count and the two edits every line is as before.
    auto rest = [](const std::string &file) {
        return withoutLine(withoutLine(withoutLine(file, "life"), "zep_tag_1"), "sys_name");
    };
    EXPECT_EQ(rest(second), rest(first));
    std::istringstream in(second);
    std::string line;
    int life = -1;
    while (std::getline(in, line))
        if (sscanf(line.c_str(), " life = %d", &life) == 1)
            break;
    EXPECT_EQ(life, 2);
}
