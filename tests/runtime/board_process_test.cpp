// zepd as a whole on the simulated board of one product family at a time,
// inside a network namespace of its own.
#include "support/netns.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Request {
    uint64_t tick = 0;
    std::string name;
    std::vector<uint32_t> words;
};

uint32_t textWord(const char *code, bool dot2 = false)
{
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 8 | (dot2 ? 0x2eu : 0);
}

class BoardProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
        root.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
        root.write("proc/sys/vm/dirty_writeback_centisecs", "500\n");
        root.write("etc/.keep", "");
        root.write("var/run/.keep", "");
    }

    void startZepd(const std::string &product, std::map<std::string, std::string> env = {})
    {
        std::string fixture = std::string(ZEPD_SOURCE_DIR) + "/tests/fixtures/products/" + product;
        ASSERT_EQ(runCommand("cp -r '" + fixture + "/conf.d' '" + root.path() + "/'"), 0);
        env["ZEPD_ROOT"] = root.path();
        env["ZEPD_BOARD"] = "sim";
        env["ZEPD_PHY"] = "carrier"; // veth has no PHY registers
        env.emplace("KickOff", "1");
        ASSERT_TRUE(zepd.start({"/usr/sbin/ip", "netns", "exec", net->name(), ZEPD_BINARY}, env));
        ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
    }

    std::vector<Request> requests(const std::string &name = "")
    {
        std::vector<Request> out;
        std::istringstream lines(root.read("var/run/board.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            Request r;
            std::string number, token;
            in >> r.tick >> r.name >> number;
            if (number.rfind("0x", 0) != 0 || (!name.empty() && r.name != name))
                continue;
            while (in >> token && token != "->")
                r.words.push_back(uint32_t(std::stoul(token, nullptr, 16)));
            out.push_back(r);
        }
        return out;
    }

    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done())
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }

    bool logHas(const std::string &text) { return root.read("var/run/board.log").find(text) != std::string::npos; }

    // Writes to a button FIFO once zepd reads it.
    bool press(int button, const std::string &bytes)
    {
        std::string path = root.file("dev/button" + std::to_string(button));
        for (int attempt = 0; attempt < 100; ++attempt) {
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
                ::close(fd);
                return ok;
            }
            usleep(50 * 1000);
        }
        return false;
    }

    int exitStatus()
    {
        int status = 0;
        if (!zepd.waitExit(20s, &status))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
    }

    std::unique_ptr<TestNetwork> net;
    TempDir root;
    ChildProcess zepd;
};

} // namespace

// An eight-port board: the light show lights the ports from the middle out
// in colour 2, then in colour 1, and darkens them; then the port power comes
// up in two groups half a second apart.
TEST_F(BoardProcess, LightShowAndGroupedPortPower)
{
    startZepd("p365-relay-card-8port");
    ASSERT_TRUE(waitFor([&] { return requests("GPIO_OUTPUT_ON").size() >= 8; }, 20s)) << root.read("var/run/board.log");

    // Static port patterns of the light show: {leds, pattern}.
    std::vector<std::pair<uint32_t, uint32_t>> shown;
    std::vector<uint64_t> ticks;
    for (const auto &r : requests("GPIO_BLINK")) {
        if (r.words.at(2) == 0 && r.words.at(0) != 8) {
            shown.emplace_back(r.words[0], r.words[1]);
            ticks.push_back(r.tick);
        }
    }
    auto bits = [](int port) { return 3u << (2 * port); };
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (int p = 0; p < 8; ++p)
        expected.emplace_back(bits(p), 0);
    for (int colour : {2, 1}) {
        for (int k = 0; k < 4; ++k) {
            for (int port : {3 - k, 4 + k})
                expected.emplace_back(bits(port), (colour == 2 ? 2u : 1u) << (2 * port));
        }
    }
    for (int p = 0; p < 8; ++p)
        expected.emplace_back(bits(p), 0);
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_EQ(std::vector(shown.begin(), shown.begin() + expected.size()), expected);
    // Ten display steps between the colours, 150 ticks before the end.
    EXPECT_GE(ticks[16] - ticks[14], 100u);
    EXPECT_GE(ticks[24] - ticks[23], 150u);

    auto on = requests("GPIO_OUTPUT_ON");
    std::vector<uint32_t> lines;
    for (size_t i = 0; i < 8; ++i)
        lines.push_back(on[i].words.at(0));
    EXPECT_EQ(lines, (std::vector<uint32_t>{0x1, 0x4, 0x10, 0x40, 0x2, 0x8, 0x20, 0x80}));
    EXPECT_GE(on[4].tick - on[3].tick, 45u);
    EXPECT_LE(on[3].tick - on[0].tick, 5u);
    EXPECT_TRUE(waitFor([&] { return root.read("var/run/board.state").find("power on on on on on on on on\n") !=
                                     std::string::npos; },
                        5s))
        << root.read("var/run/board.state");
    EXPECT_TRUE(logHas("BUTTON_SET_HOLD 0x40145c01 00000001 00000000 00001388 000013ba 00000000 -> 0"));
    zepd.signal(SIGKILL);
}

TEST_F(BoardProcess, ShutdownHoldsRsOnTheDisplay)
{
    startZepd("p353-display-card-4port");
    ASSERT_TRUE(zepd.signal(SIGINT));
    EXPECT_EQ(exitStatus(), 0) << zepd.err();
    bool seen = false;
    for (const auto &r : requests("GPIO_DISPLAY"))
        seen = seen || r.words == std::vector<uint32_t>{textWord("RS"), 11, 15, 1, 200};
    EXPECT_TRUE(seen) << root.read("var/run/board.log");
    EXPECT_NE(root.read("var/run/board.state").find("display \"RS\" slow\n"), std::string::npos)
        << root.read("var/run/board.state");
}

// The factory-reset button removes the parameter file and restarts cold,
// except on the display board, which keeps the exit status.
TEST_F(BoardProcess, FactoryResetButtonRestartsCold)
{
    root.write("etc/params.dat", "");
    startZepd("p365-relay-card-8port");
    ASSERT_TRUE(waitFor([&] { return logHas("open /dev/button0"); }, 20s)) << root.read("var/run/board.log");
    ASSERT_TRUE(press(0, "1"));
    EXPECT_EQ(exitStatus(), 2) << zepd.err();
    struct stat st{};
    EXPECT_NE(stat(root.file("etc/params.dat").c_str(), &st), 0) << "the parameter file is still there";
    // Every port LED blinks in colour 2 at 6 Hz meanwhile.
    bool blinking = false;
    for (const auto &r : requests("GPIO_BLINK"))
        blinking = blinking || r.words == std::vector<uint32_t>{0x2u << 14, 1, 3, 1, 166};
    EXPECT_TRUE(blinking) << root.read("var/run/board.log");
}

TEST_F(BoardProcess, FactoryResetButtonOnTheDisplayBoardKeepsTheStatus)
{
    root.write("etc/params.dat", "");
    startZepd("p353-display-card-4port");
    ASSERT_TRUE(waitFor([&] { return logHas("open /dev/button0"); }, 20s)) << root.read("var/run/board.log");
    ASSERT_TRUE(press(0, "0\n1"));
    EXPECT_EQ(exitStatus(), 0) << zepd.err();
    struct stat st{};
    EXPECT_NE(stat(root.file("etc/params.dat").c_str(), &st), 0) << "the parameter file is still there";
}

TEST_F(BoardProcess, PowerInputAlarmOnTheDisplay)
{
    startZepd("p353-display-card-4port");
    root.write("var/run/board.inputs", "2\n");
    auto alarm = std::vector<uint32_t>{uint32_t('E') << 24 | 0x2e0000 | uint32_t('1') << 8, 11, 15, 1, 200};
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto &r : requests("GPIO_DISPLAY"))
                if (r.words == alarm)
                    return true;
            return false;
        },
        10s))
        << root.read("var/run/board.log");
    root.write("var/run/board.inputs", "0\n");
    EXPECT_TRUE(waitFor([&] { return requests("GPIO_DISPLAY").back().words.at(0) != alarm[0]; }, 10s));
    zepd.signal(SIGKILL);
}

TEST_F(BoardProcess, OldLedInterfaceBlinksAndShowsTheTestPattern)
{
    startZepd("p332-8port", {{"ZEPD_BOARD_LEDS", "word"}});
    ASSERT_TRUE(waitFor([&] { return requests("GPIO_SET_LEDS").size() > 4; }, 10s)) << root.read("var/run/board.log");
    auto first = requests("GPIO_SET_LEDS");
    EXPECT_EQ(first[0].words.at(0), 0x228u);
    EXPECT_EQ(first[1].words.at(0), 0x3000000u);
    EXPECT_TRUE(requests("GPIO_BLINK").empty());
    EXPECT_TRUE(requests("GPIO_OUTPUT_ON").empty());

    ASSERT_TRUE(zepd.signal(57));
    ASSERT_TRUE(zepd.waitForOutput("testSigHandler(57) <", 5s)) << zepd.err();
    EXPECT_NE(zepd.err().find("> shutdowns:0 sigInts:0\n"), std::string::npos) << zepd.err();
    // The test pattern alternates for eight steps; the others never
    // alternate that long.
    std::this_thread::sleep_for(3s);
    int run = 1, longest = 1;
    auto words = requests("GPIO_SET_LEDS");
    size_t start = 0;
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i].words.at(0) == 0x228)
            start = i + 2;
    for (size_t i = start + 1; i < words.size(); ++i) {
        run = words[i].words.at(0) != words[i - 1].words.at(0) ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 8) << root.read("var/run/board.log");
    zepd.signal(SIGKILL);
}

// The display board's two PHYs with their links up are "all links up": no
// beep, no E5. A lost link beeps every second and shows E5 until it returns.
TEST_F(BoardProcess, LinkBeeperAndE5FollowTheBoardsPhys)
{
    root.write("etc/params.dat", "beepLnk = on\ndisp_lnk = on\n");
    startZepd("p353-display-card-4port");
    auto beeps = [&] {
        std::string state = root.read("var/run/board.state");
        size_t at = state.find(" beeps ");
        return at == std::string::npos ? -1 : std::stoi(state.substr(at + 7));
    };
    auto lastText = [&] {
        auto shown = requests("GPIO_DISPLAY");
        return shown.empty() ? 0u : shown.back().words.at(0);
    };
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(beeps(), 0) << root.read("var/run/board.state");

    ASSERT_EQ(runCommand(net->inPeer("ip link set peer0 down")), 0);
    EXPECT_TRUE(waitFor([&] { return beeps() >= 2; }, 10s)) << root.read("var/run/board.state");
    bool e5 = false;
    for (const auto &r : requests("GPIO_DISPLAY"))
        e5 = e5 || r.words == std::vector<uint32_t>{textWord("E5"), 11, 15, 1, 200};
    EXPECT_TRUE(e5) << root.read("var/run/board.log");

    ASSERT_EQ(runCommand(net->inPeer("ip link set peer0 up")), 0);
    std::this_thread::sleep_for(3s); // the loop looks at the link once a second
    int settled = beeps();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(beeps(), settled);
    EXPECT_EQ(lastText(), textWord("DS"));
    zepd.signal(SIGKILL);
}
