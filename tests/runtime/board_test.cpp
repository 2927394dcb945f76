// The board device, status display, buttons and blinker against the board
// simulator, in process.
#include "params/param_table.h"
#include "runtime/board_sim.h"
#include "runtime/identity.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/status_display.h"
#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

struct LogEntry {
    uint64_t tick = 0;
    std::string name;
    unsigned long number = 0;
    std::vector<uint32_t> words;
    int result = 0;
};

std::vector<LogEntry> parseLog(const std::string &text)
{
    std::vector<LogEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        LogEntry e;
        std::string token;
        in >> e.tick >> e.name;
        while (in >> token) {
            if (token == "->") {
                in >> e.result;
            } else if (e.number == 0 && token.rfind("0x", 0) == 0) {
                e.number = std::stoul(token, nullptr, 16);
            } else if (e.number != 0) {
                e.words.push_back(uint32_t(std::stoul(token, nullptr, 16)));
            } else {
                e.name += " " + token;
            }
        }
        entries.push_back(e);
    }
    return entries;
}

uint32_t textWord(const char *code, bool dot1 = false, bool dot2 = false)
{
    return uint32_t(uint8_t(code[0])) << 24 | (dot1 ? 0x2e0000u : 0) | uint32_t(uint8_t(code[1])) << 8 |
           (dot2 ? 0x2eu : 0);
}

class Board : public ::testing::Test {
protected:
    Board() : rootScope(root.path()) {}

    GpioDevice &makeDevice(int32_t project, int32_t ports, int32_t productId = 0, bool oldLeds = false,
                           uint32_t buttons = 0x1)
    {
        SimBoardConfig cfg;
        cfg.project = project;
        cfg.productId = productId;
        cfg.ports = ports;
        cfg.oldLeds = oldLeds;
        cfg.buttons = buttons;
        cfg.logPath = root.file("board.log");
        cfg.statePath = root.file("board.state");
        cfg.inputsPath = root.file("board.inputs");
        cfg.cardPath = root.file("board.card");
        BoardProfile profile;
        profile.project = project;
        profile.productId = productId;
        profile.ports = ports;
        device = std::make_unique<GpioDevice>(newSimBoard(cfg), profile);
        EXPECT_EQ(device->open(), 1);
        return *device;
    }

    std::vector<LogEntry> log() { return parseLog(root.read("board.log")); }
    std::vector<LogEntry> logged(const char *name)
    {
        std::vector<LogEntry> out;
        for (auto &e : log())
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    void clearLog() { truncate(root.file("board.log").c_str(), 0); }

    TempDir root;
    ScopedAppRoot rootScope;
    std::unique_ptr<GpioDevice> device;
};

// Restores a parameter's text at the end of a test.
class ParamRestore {
public:
    explicit ParamRestore(const char *name) : param(ptable.find(name))
    {
        char buf[256];
        if (param && param->getText(buf, sizeof buf) > 0)
            saved = buf;
    }
    ~ParamRestore()
    {
        if (param) {
            param->set(saved.c_str());
            param->modified = 0;
        }
    }
    Param *param;
    std::string saved;
};

} // namespace

TEST(BoardRequests, NumbersNamesAndSizes)
{
    struct Case {
        unsigned long number;
        const char *name;
        size_t size;
    };
    const Case cases[] = {
        {0x40040aa3, "GPIO_SET_LEDS", 4},      {0x80040aa4, "GPIO_PROBE_LEDS", 4},
        {0x40040ac2, "GPIO_OUTPUT_ON", 4},     {0x40040ac3, "GPIO_OUTPUT_OFF", 4},
        {0x40140aca, "GPIO_BLINK", 20},        {0x80040ac5, "GPIO_GET_PORT_LEDS", 4},
        {0x80140ac9, "GPIO_GET_LED_CAPS", 20}, {0x80040ac1, "GPIO_GET_CAPS", 4},
        {0x40240ace, "GPIO_SET_PANEL", 36},    {0x80140acc, "GPIO_DISPLAY", 20},
        {0x80080acb, "GPIO_GET_TICKS", 8},     {0x80040aae, "GPIO_GET_INPUTS", 4},
        {0x80040aaf, "GPIO_GET_CARD", 4},      {0x80145c00, "BUTTON_GET_MASK", 20},
        {0x40145c01, "BUTTON_SET_HOLD", 20},
    };
    for (const auto &c : cases) {
        ASSERT_NE(boardRequestName(c.number), nullptr) << std::hex << c.number;
        EXPECT_STREQ(boardRequestName(c.number), c.name);
        EXPECT_EQ(boardRequestSize(c.number), c.size) << c.name;
    }
    EXPECT_EQ(boardRequestName(0x40040aff), nullptr);
}

// Every request the device makes reaches the board with its number and
// the whole of its data.
TEST_F(Board, EveryRequestIsIssuedWithItsNumberAndData)
{
    std::vector<LogEntry> all;
    {
        GpioDevice &dev = makeDevice(278, 4, 353);
        ASSERT_EQ(dev.init(nullptr), 1);
        dev.setPortLed(1, 2, 0);
        dev.statusDisplay->show("E5", DISPLAY_ADD);
        uint32_t word = 0;
        dev.readPowerInputs(&word);
        dev.readCardState(&word);
        uint64_t ticks = 0;
        EXPECT_GE(dev.ioctlLocked(GPIO_GET_TICKS, &ticks), 0);
        auto part = log();
        all.insert(all.end(), part.begin(), part.end());
        // The tick counter is only counted, not logged.
        dev.close();
        EXPECT_NE(root.read("board.state").find("tick-reads 1\n"), std::string::npos) << root.read("board.state");
    }
    clearLog();
    {
        GpioDevice &dev = makeDevice(254, 4, 365);
        ASSERT_EQ(dev.init(nullptr), 1);
        dev.setPortLed(0, 1, 0);
        dev.portLedState(0);
        dev.setOutput(3, false);
        auto part = log();
        all.insert(all.end(), part.begin(), part.end());
    }
    clearLog();
    {
        GpioDevice &dev = makeDevice(209, 1, 345, true);
        ASSERT_EQ(dev.init(nullptr), 1);
        auto part = log();
        all.insert(all.end(), part.begin(), part.end());
    }
    for (unsigned long number : {GPIO_SET_LEDS, GPIO_PROBE_LEDS, GPIO_OUTPUT_ON, GPIO_OUTPUT_OFF, GPIO_BLINK,
                                 GPIO_GET_PORT_LEDS, GPIO_GET_LED_CAPS, GPIO_GET_CAPS, GPIO_SET_PANEL, GPIO_DISPLAY,
                                 GPIO_GET_INPUTS, GPIO_GET_CARD, BUTTON_GET_MASK, BUTTON_SET_HOLD}) {
        bool seen = false;
        for (const auto &e : all) {
            if (e.number != number)
                continue;
            seen = true;
            EXPECT_EQ(e.name, boardRequestName(number));
            EXPECT_EQ(e.words.size() * 4, boardRequestSize(number)) << e.name;
        }
        EXPECT_TRUE(seen) << boardRequestName(number);
    }
}

TEST(BoardWiring, FullLinkMaskFollowsTheWiredPhy)
{
    const ProductParams saved = productParams;
    struct Case {
        uint32_t product, phy, mask;
    };
    for (const Case &c : {Case{339, 4, 0x10}, Case{353, 4, 0x11}, Case{365, 1, 0x2}, Case{345, 40, 0}}) {
        productParams.product_id = c.product;
        productParams.phy0_addr = c.phy;
        EXPECT_EQ(fullLinkMask(), c.mask) << c.product << "/" << c.phy;
    }
    productParams = saved;
}

TEST(BoardWiring, PortLedBitsByProject)
{
    struct Case {
        int32_t project;
        uint32_t caps;
        int port;
        uint32_t c1, c2;
    };
    const Case cases[] = {
        {209, ~0u, 0, 0x2, 0},         {283, ~0u, 1, 0, 0},
        {248, ~0u, 0, 0x1, 0x2},       {248, ~0u, 3, 0x40, 0x80},
        {254, 0x0f, 3, 0, 0},          {267, ~0u, 1, 0x2, 0x8},
        {253, ~0u, 0, 0x4, 0x8},       {263, ~0u, 2, 0x40, 0x80},
        {332, 0, 0, 0x100, 0x10000},   {332, 0, 7, 0x8000, 0x800000},
        // Ports past the word's width get no bits instead of wrapping.
        {332, 0, 15, 0x800000, 0x80000000}, {332, 0, 16, 0x1000000, 0},
        {332, 0, 24, 0, 0},            {248, ~0u, 16, 0, 0},
        {332, 0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        PortLedBits bits = portLedWiring(c.project, c.caps, c.port);
        EXPECT_EQ(bits.c1, c.c1) << c.project << " port " << c.port;
        EXPECT_EQ(bits.c2, c.c2) << c.project << " port " << c.port;
    }
}

TEST_F(Board, PortLedRequests)
{
    GpioDevice &dev = makeDevice(254, 4, 365);
    ASSERT_EQ(dev.init(nullptr), 1);
    struct Case {
        int port, colour, hz;
        int sent;
        std::vector<uint32_t> pattern;
    };
    const Case cases[] = {
        {1, 0, 0, 1, {0xc, 0x0, 0, 0, 0}},
        {1, 1, 0, 1, {0xc, 0x4, 0, 0, 0}},
        {1, 2, 0, 1, {0xc, 0x8, 0, 0, 0}},
        {1, 3, 0, 1, {0xc, 0xc, 0, 0, 0}},
        {1, 2, 6, 1, {0x8, 1, 3, 1, 166}},
        {1, 3, 2, 1, {0xc, 1, 3, 1, 500}},
        {1, 0, 6, 0, {}},
        {1, 4, 0, 0, {}},
        {9, 1, 0, 0, {}},  // no LED of that port on this board
        {-1, 1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        clearLog();
        EXPECT_EQ(dev.setPortLed(c.port, c.colour, c.hz), c.sent) << c.port << "/" << c.colour << "/" << c.hz;
        auto sent = logged("GPIO_BLINK");
        if (!c.sent) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].words, c.pattern) << c.port << "/" << c.colour << "/" << c.hz;
    }
    dev.setPortLed(2, 3, 0);
    EXPECT_EQ(dev.portLedState(2), 3);
    dev.setPortLed(2, 2, 0);
    EXPECT_EQ(dev.portLedState(2), 2);
    dev.setPortLed(2, 0, 0);
    EXPECT_EQ(dev.portLedState(2), 0);
}

TEST_F(Board, PanelPortLedsLightOnlyColourTwoForBoth)
{
    GpioDevice &dev = makeDevice(278, 8, 353);
    ASSERT_EQ(dev.init(nullptr), 1);
    struct Case {
        int port, colour;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {0, 3, {0x10100, 0, 0, 0x10000, 0, 0, 0, 0, 0}},
        {2, 1, {0x40400, 0, 0, 0x400, 0, 0, 0, 0, 0}},
        {6, 2, {0, 0x20002, 0, 0, 0x20000, 0, 0, 0, 0}},
        {5, 0, {0, 0x10001, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        clearLog();
        EXPECT_EQ(dev.setPortLed(c.port, c.colour, 6), 1);
        auto sent = logged("GPIO_SET_PANEL");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].words, c.words) << "port " << c.port;
    }
    clearLog();
    EXPECT_EQ(dev.setPortLed(21, 1, 0), 0); // beyond the panel word
    EXPECT_TRUE(logged("GPIO_SET_PANEL").empty());
}

TEST_F(Board, OldLedInterfaceGetsOnlyTheTwoLedWords)
{
    GpioDevice &dev = makeDevice(332, 4, 332, true);
    ASSERT_EQ(dev.init(nullptr), 1);
    EXPECT_EQ(dev.initialised.load(), 1);
    EXPECT_EQ(dev.patternLeds.load(), 0);
    EXPECT_EQ(dev.setOutput(1, true), 0);
    EXPECT_EQ(dev.beep(0), 0);
    EXPECT_EQ(dev.setPortLed(0, 1, 0), 0);
    EXPECT_EQ(dev.showAddressLed(), 0);
    std::vector<std::string> names;
    std::vector<uint32_t> words;
    for (const auto &e : log()) {
        if (!e.number)
            continue;
        names.push_back(e.name);
        if (e.name == "GPIO_SET_LEDS")
            words.push_back(e.words.at(0));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GPIO_PROBE_LEDS", "GPIO_SET_LEDS", "GPIO_SET_LEDS"}));
    EXPECT_EQ(words, (std::vector<uint32_t>{0x228, 0x3000000}));
}

TEST_F(Board, ClosedDeviceDoesNothing)
{
    BoardProfile profile;
    profile.project = 254;
    profile.ports = 4;
    SimBoardConfig cfg;
    cfg.project = 254;
    cfg.ports = 4;
    cfg.logPath = root.file("board.log");
    cfg.statePath = root.file("board.state");
    GpioDevice dev(newSimBoard(cfg), profile);
    EXPECT_EQ(dev.init(nullptr), 0);
    EXPECT_EQ(dev.initialised.load(), 0);
    EXPECT_EQ(dev.setOutput(0, true), 0);
    EXPECT_EQ(dev.setPortLed(0, 1, 0), 0);
    uint32_t inputs = 7;
    EXPECT_FALSE(dev.readPowerInputs(&inputs));
    EXPECT_EQ(inputs, 0u);
    EXPECT_EQ(dev.ioctlLocked(GPIO_GET_CAPS, &inputs), -1);
    EXPECT_EQ(dev.close(), 0);
    EXPECT_FALSE(std::ifstream(root.file("board.log")).good());
}

TEST_F(Board, ClosingSendsTheClosingPattern)
{
    GpioDevice &dev = makeDevice(254, 4, 365);
    ASSERT_EQ(dev.init(nullptr), 1);
    clearLog();
    EXPECT_EQ(dev.close(), 1);
    auto sent = logged("GPIO_BLINK");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].words, (std::vector<uint32_t>{dev.portLedCaps, 1, 3, 0, 300}));
    EXPECT_EQ(dev.close(), 0);
}

// Port power comes up in groups of every G-th port, 50 ticks apart; a port
// whose "power off" parameter is on stays off.
TEST_F(Board, PortPowerComesUpInGroups)
{
    ParamRestore poff("zep_poff_3");
    ASSERT_NE(poff.param, nullptr);
    poff.param->set("on");
    struct Case {
        int ports;
        std::vector<std::vector<int>> groups;
    };
    const Case cases[] = {
        {8, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        {3, {{0, 1, 2}}},
    };
    for (const auto &c : cases) {
        clearLog();
        GpioDevice &dev = makeDevice(254, c.ports, 365);
        ASSERT_EQ(dev.init(nullptr), 1);
        EXPECT_EQ(dev.initialised.load(), 1);
        std::vector<LogEntry> switched;
        for (const auto &e : log())
            if (e.number == GPIO_OUTPUT_ON || e.number == GPIO_OUTPUT_OFF)
                switched.push_back(e);
        size_t k = 0;
        for (size_t g = 0; g < c.groups.size(); ++g) {
            for (int port : c.groups[g]) {
                ASSERT_LT(k, switched.size());
                const LogEntry &e = switched[k++];
                EXPECT_EQ(e.words.at(0), 1u << port) << "ports " << c.ports;
                EXPECT_EQ(e.number, port == 2 ? GPIO_OUTPUT_OFF : GPIO_OUTPUT_ON) << "port " << port;
                if (g > 0 && port == c.groups[g][0]) {
                    EXPECT_GE(e.tick - switched[k - 2].tick, 45u) << "group " << g;
                }
            }
        }
        EXPECT_EQ(k, switched.size());
        device.reset();
    }
}

// The display cycles through its codes on each refresh, mirrors them into
// disp_erVals, and a hold stops everything else.
TEST_F(Board, DisplayCyclesCodesAndHolds)
{
    ParamRestore mirror("disp_erVals");
    ASSERT_NE(mirror.param, nullptr);
    GpioDevice &dev = makeDevice(278, 4, 353);
    StatusDisplay &display = *dev.statusDisplay;
    auto shownTexts = [&] {
        std::vector<uint32_t> texts;
        for (const auto &e : logged("GPIO_DISPLAY"))
            texts.push_back(e.words.at(0));
        return texts;
    };

    EXPECT_EQ(display.show("E1", DISPLAY_ADD | DISPLAY_BLINK_SLOW | DISPLAY_DOT1), 1);
    EXPECT_EQ(display.show("E5", DISPLAY_ADD | DISPLAY_BLINK_SLOW), 1);
    EXPECT_EQ(display.listedCodes(), "E1, E5");
    EXPECT_STREQ(static_cast<StringParam *>(mirror.param)->getString(), "E1, E5");

    clearLog();
    for (int i = 0; i < 4; ++i)
        display.refresh();
    EXPECT_EQ(shownTexts(), (std::vector<uint32_t>{textWord("E1", true), textWord("E5"), textWord("DS"),
                                                   textWord("E1", true)}));
    auto blinks = logged("GPIO_DISPLAY");
    EXPECT_EQ(std::vector<uint32_t>(blinks[1].words.begin() + 1, blinks[1].words.end()),
              (std::vector<uint32_t>{11, 15, 1, 200}));
    EXPECT_EQ(std::vector<uint32_t>(blinks[2].words.begin() + 1, blinks[2].words.end()),
              (std::vector<uint32_t>{0, 0, 0, 0}));

    clearLog();
    EXPECT_EQ(display.show("E5", DISPLAY_REMOVE), 1);
    EXPECT_TRUE(shownTexts().empty());
    EXPECT_EQ(display.show("E5", DISPLAY_REMOVE), 0);
    // The mirror follows with the next refresh.
    display.refresh();
    EXPECT_STREQ(static_cast<StringParam *>(mirror.param)->getString(), "E1");

    const char *more[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7"};
    for (const char *code : more)
        EXPECT_EQ(display.show(code, DISPLAY_ADD), 1) << code;
    EXPECT_EQ(display.show("A8", DISPLAY_ADD), 0);
    EXPECT_EQ(display.listedCodes(), "E1, A1, A2, A3, A4, A5, A6, A7");

    clearLog();
    EXPECT_EQ(display.show("RS", DISPLAY_HOLD | DISPLAY_BLINK_SLOW), 1);
    EXPECT_EQ(display.show("DL", DISPLAY_ADD | DISPLAY_BLINK_SLOW), 1);
    display.refresh();
    auto held = logged("GPIO_DISPLAY");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].words, (std::vector<uint32_t>{textWord("RS"), 11, 15, 1, 200}));
    EXPECT_NE(root.read("board.state").find("display \"RS\" slow"), std::string::npos) << root.read("board.state");
}

TEST_F(Board, DisplayOnBoardsWithoutOneSendsNothing)
{
    ParamRestore mirror("disp_erVals");
    GpioDevice &dev = makeDevice(254, 4, 365);
    EXPECT_EQ(dev.statusDisplay->show("E5", DISPLAY_ADD | DISPLAY_BLINK_SLOW), 1);
    dev.statusDisplay->refresh();
    EXPECT_TRUE(logged("GPIO_DISPLAY").empty());
    EXPECT_EQ(dev.statusDisplay->listedCodes(), "");
}

// A set input bit means the input is missing; a failed read keeps the last
// state instead of reporting both inputs missing.
TEST_F(Board, PowerInputsRaiseAndClearE1)
{
    ParamRestore mirror("disp_erVals");
    ParamRestore pwr("disp_pwr");
    ASSERT_NE(pwr.param, nullptr);
    pwr.param->set("on");
    GpioDevice &dev = makeDevice(278, 4, 353);
    StatusDisplay &display = *dev.statusDisplay;
    struct Step {
        const char *file; // null: no file
        int32_t inputBits;
        const char *listed;
    };
    const Step steps[] = {
        {nullptr, 0, ""},  {"0\n", 0, ""},  {"0x1\n", 1, "E1"}, {"garbage", 1, "E1"},
        {"3", 3, "E1"},    {"2", 2, "E1"},  {"0", 0, ""},
    };
    for (const auto &s : steps) {
        if (s.file)
            root.write("board.inputs", s.file);
        else
            unlink(root.file("board.inputs").c_str());
        display.refresh();
        EXPECT_EQ(display.inputBits(), s.inputBits) << (s.file ? s.file : "none");
        EXPECT_EQ(display.listedCodes(), s.listed) << (s.file ? s.file : "none");
    }
    // The alarm shows the missing input as a dot.
    root.write("board.inputs", "1");
    clearLog();
    display.refresh();
    auto shown = logged("GPIO_DISPLAY");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].words, (std::vector<uint32_t>{textWord("E1", false, true), 11, 15, 1, 200}));
}

TEST_F(Board, BlinkerPatterns)
{
    GpioDevice &dev = makeDevice(332, 4, 332, true);
    ASSERT_EQ(dev.init(nullptr), 1);
    BlinkerTask blinker(&dev);
    auto stepWords = [&](int n) {
        clearLog();
        for (int i = 0; i < n; ++i)
            blinker.step();
        std::vector<int> steps;
        for (const auto &e : logged("GPIO_SET_LEDS")) {
            EXPECT_EQ(e.words.at(0) & ~0x4000000u, 0x3000000u);
            steps.push_back(e.words.at(0) >> 26 & 1);
        }
        return steps;
    };
    // No address: the first pass chooses at once.
    EXPECT_EQ(stepWords(8), (std::vector<int>{0, 0, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(blinker.currentPattern, BLINK_NO_ADDRESS);
    onTestSignal(LED_TEST_SIGNAL);
    EXPECT_EQ(ledTestCounter.load(), 4);
    EXPECT_EQ(stepWords(4), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(blinker.currentPattern, BLINK_LED_TEST);
    EXPECT_EQ(ledTestCounter.load(), 0);
    // The test pattern runs on until the next choice, four passes later.
    EXPECT_EQ(stepWords(5), (std::vector<int>{1, 0, 1, 0, 0}));
    EXPECT_EQ(blinker.currentPattern, BLINK_NO_ADDRESS);
}

// Button events: every character up to the first NUL counts; '0' alone is
// the WPS request, which only the WPS product acts on.
TEST_F(Board, ButtonEventsAreCountedUpToTheFirstNul)
{
    ParamRestore count("button_cnt");
    ASSERT_NE(count.param, nullptr);
    auto *counter = static_cast<IntParam *>(count.param);
    GpioDevice &dev = makeDevice(254, 4, 365);
    GpioTask task(&dev);
    struct Case {
        std::string bytes;
        int32_t counted;
    };
    const Case cases[] = {
        {std::string("0\0" "1", 3), 1},
        {"00\n", 3},
        {std::string("\0" "1", 2), 0},
        {"x", 1},
    };
    for (const auto &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        int32_t before = counter->get();
        EXPECT_EQ(task.onButton(fds[0]), 0);
        EXPECT_EQ(counter->get() - before, c.counted) << c.bytes;
        close(fds[0]);
        close(fds[1]);
    }
}

// A commit switches port power and the relay on the process's board at once;
// the supervision loop's card-reader pass fills device row 1. (One test: the
// process chooses its board once.)
TEST_F(Board, ProcessBoardFollowsCommitsAndTheCardReader)
{
    getTicks(); // the clock stays on the process clock for the other tests
    const ProductParams savedProduct = productParams;
    productParams.usb_ports_phy = 4;
    productParams.gpio_hw_project = 254;
    productParams.product_id = 365;
    const int32_t savedFeatures = params->sw_features->get();
    params->sw_features->setInt(savedFeatures | FEAT_RELAY);
    ParamRestore poff3("zep_poff_3"), poff5("zep_poff_5"), relayOn("relay_on"), relayCtrl("relay_ctrl");
    ptable.resetModified();
    setenv("ZEPD_BOARD", "sim", 1);
    ASSERT_EQ(gpioDevice.open(), 1);
    ASSERT_EQ(gpioDevice.init(nullptr), 1);

    struct Case {
        const char *name, *value;
        unsigned long request; // 0: nothing switched
        uint32_t line;
    };
    const Case cases[] = {
        {"zep_poff_3", "on", GPIO_OUTPUT_OFF, 1u << 2},
        {"zep_poff_3", "off", GPIO_OUTPUT_ON, 1u << 2},
        {"zep_poff_5", "on", 0, 0}, // beyond this board's four ports
        {"relay_ctrl", "fix", 0, 0},
        {"relay_on", "on", GPIO_OUTPUT_OFF, 1u << 29}, // the relay line is active low
        {"relay_on", "off", GPIO_OUTPUT_ON, 1u << 29},
    };
    const std::string logPath = root.file("var/run/board.log");
    for (const auto &c : cases) {
        truncate(logPath.c_str(), 0);
        Param *p = ptable.find(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        p->set(c.value);
        ptable.resetModified();
        std::vector<LogEntry> switched;
        for (const auto &e : parseLog(root.read("var/run/board.log")))
            if (e.number == GPIO_OUTPUT_ON || e.number == GPIO_OUTPUT_OFF)
                switched.push_back(e);
        if (!c.request) {
            EXPECT_TRUE(switched.empty()) << c.name << "=" << c.value;
            continue;
        }
        ASSERT_EQ(switched.size(), 1u) << c.name << "=" << c.value;
        EXPECT_EQ(switched[0].number, c.request) << c.name << "=" << c.value;
        EXPECT_EQ(switched[0].words.at(0), c.line) << c.name << "=" << c.value;
    }

    // Product 337's card reader shows up as device row 1 and lights port 0.
    CardReaderWatch reader;
    struct CardCase {
        const char *word;
        const char *manufacturer;
        int led;
    };
    const CardCase cards[] = {{"0", "-", 0}, {"1", "CardReader", 1}, {"oops", "CardReader", 1}, {"0", "-", 0}};
    ParamRestore manu("usb_manu_1"), owner("usb_owner_1");
    ASSERT_NE(manu.param, nullptr);
    for (const auto &c : cards) {
        root.write("var/run/board.card", c.word);
        reader.poll();
        EXPECT_STREQ(static_cast<StringParam *>(manu.param)->getString(), c.manufacturer) << c.word;
        EXPECT_EQ(gpioDevice.portLedState(0), c.led) << c.word;
    }

    gpioDevice.close();
    unsetenv("ZEPD_BOARD");
    params->sw_features->setInt(savedFeatures);
    ptable.resetModified();
    productParams = savedProduct;
}
