// The board simulator: a stand-in for the board driver on machines without
// one, chosen only by ZEPD_BOARD=sim.
#include "runtime/board_sim.h"

#include "runtime/gpio_device.h"
#include "runtime/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int RELAY_LINE = 29;

uint64_t boardTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 100 + uint64_t(ts.tv_nsec) / 10000000;
}

void makeParents(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

// A number a test wrote into a file; missing file: 0; garbage: a failed read.
bool readWordFile(const std::string &path, uint32_t *word)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *word = 0;
        return errno == ENOENT;
    }
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(buf, &end, 0);
    if (end == buf || errno || value > 0xffffffffUL)
        return false;
    while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t')
        ++end;
    if (*end)
        return false;
    *word = uint32_t(value);
    return true;
}

bool bit(uint32_t word, int n) { return n >= 0 && n < 32 && (word >> n) & 1; }

class SimBoard final : public BoardDevice {
public:
    explicit SimBoard(const SimBoardConfig &config) : cfg(config)
    {
        // Every LED the wiring of this board has, plus the status LEDs
        // (activity 0x1, address 0x2, WLAN 0x8).
        ledCaps = 0xb;
        for (int p = 0; p < cfg.ports; ++p) {
            PortLedBits bits = portLedWiring(cfg.project, 0xffffffffu, p);
            ledCaps |= bits.c1 | bits.c2;
        }
    }

    ~SimBoard() override
    {
        close();
        if (logFd >= 0)
            ::close(logFd);
    }

    int open() override
    {
        std::lock_guard lock(mutex);
        if (opened)
            return logFd;
        if (logFd < 0) {
            makeParents(cfg.logPath);
            logFd = ::open(cfg.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (logFd < 0) {
                fprintf(stderr, "board sim: cannot write %s: %s\n", cfg.logPath.c_str(), strerror(errno));
                return -1;
            }
        }
        for (int i = 0; i < 4; ++i) {
            if (!bit(cfg.buttons, i))
                continue;
            std::string path = buttonPath(i);
            makeParents(path);
            struct stat st{};
            if (::stat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
                ::unlink(path.c_str());
            if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
                fprintf(stderr, "board sim: cannot make %s: %s\n", path.c_str(), strerror(errno));
        }
        opened = true;
        logLine("open", 0, nullptr, 0, 0);
        writeState();
        return logFd;
    }

    void close() override
    {
        std::lock_guard lock(mutex);
        if (!opened)
            return;
        opened = false;
        logLine("close", 0, nullptr, 0, 0);
        writeState();
    }

    int request(unsigned long number, uintptr_t arg) override
    {
        std::lock_guard lock(mutex);
        if (!opened) {
            errno = EBADF;
            return -1;
        }
        if (number == GPIO_GET_TICKS) {
            ++tickReads;
            uint64_t now = boardTicks();
            memcpy(reinterpret_cast<void *>(arg), &now, sizeof now);
            return 0;
        }
        int result = answer(number, arg);
        int savedErrno = errno;
        if (number == GPIO_SET_LEDS) {
            uint32_t word = uint32_t(arg);
            logLine(boardRequestName(number), number, &word, sizeof word, result);
        } else {
            logLine(boardRequestName(number), number, reinterpret_cast<const void *>(arg),
                    boardRequestSize(number), result);
        }
        if (changed) {
            writeState();
            changed = false;
        }
        errno = savedErrno;
        return result;
    }

    bool openButtonControl() override
    {
        std::lock_guard lock(mutex);
        controlOpen = true;
        logLine("open /dev/button", 0, nullptr, 0, 0);
        return true;
    }

    int buttonRequest(unsigned long number, ButtonRequest *data) override
    {
        std::lock_guard lock(mutex);
        int result = -1;
        errno = ENOTTY;
        if (!controlOpen) {
            errno = EBADF;
        } else if (number == BUTTON_GET_MASK) {
            data->words[0] = int32_t(cfg.buttons);
            result = 0;
        } else if (number == BUTTON_SET_HOLD) {
            holdMs[0] = data->words[2];
            holdMs[1] = data->words[3];
            changed = true;
            result = 0;
        }
        int savedErrno = errno;
        logLine(boardRequestName(number), number, data, sizeof *data, result);
        if (changed) {
            writeState();
            changed = false;
        }
        errno = savedErrno;
        return result;
    }

    void closeButtonControl() override
    {
        std::lock_guard lock(mutex);
        if (controlOpen)
            logLine("close /dev/button", 0, nullptr, 0, 0);
        controlOpen = false;
    }

    int openButton(int index) override
    {
        if (index < 0 || index > 3 || !bit(cfg.buttons, index)) {
            errno = ENOENT;
            return -1;
        }
        // Read-write: a FIFO opened read-only blocks until a writer comes
        // and reports hang-up on every wait once that writer leaves.
        int fd = ::open(buttonPath(index).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::lock_guard lock(mutex);
        std::string what = "open " + buttonPath(index).substr(appRoot().size());
        logLine(what.c_str(), 0, nullptr, 0, fd < 0 ? -1 : 0);
        return fd;
    }

private:
    std::string buttonPath(int index) const { return appPath("/dev/button") + std::to_string(index); }

    bool patternInterface() const { return !cfg.oldLeds; }
    bool hasPanel() const { return cfg.project == 278 && patternInterface(); }

    int fail(int err)
    {
        errno = err;
        return -1;
    }

    template <typename T> T in(uintptr_t arg) const
    {
        T value;
        memcpy(&value, reinterpret_cast<const void *>(arg), sizeof value);
        return value;
    }
    template <typename T> void out(uintptr_t arg, const T &value) const
    {
        memcpy(reinterpret_cast<void *>(arg), &value, sizeof value);
    }

    void setLines(uint32_t mask, bool on)
    {
        const int beeper = cfg.project == 278 ? 31 : 0;
        if (on && bit(mask, beeper) && !bit(outputs, beeper))
            ++beeps;
        outputs = on ? (outputs | mask) : (outputs & ~mask);
        linesKnown |= mask;
        changed = true;
    }

    void applyBlink(const LedBlinkPattern &p)
    {
        // The same pattern again (an activity flash per USB event) changes
        // nothing: the state file is rewritten only on a real change.
        const uint32_t staticBefore = ledStatic;
        const auto blinkingBefore = blinking;
        for (int b = 0; b < 32; ++b) {
            if (!bit(p.leds, b))
                continue;
            blinking.erase(b);
            if (p.steps == 0) {
                if (bit(p.pattern, b))
                    ledStatic |= 1u << b;
                else
                    ledStatic &= ~(1u << b);
            } else {
                ledStatic &= ~(1u << b);
                blinking[b] = p;
            }
        }
        if (ledStatic != staticBefore || blinking.size() != blinkingBefore.size() ||
            !std::equal(blinking.begin(), blinking.end(), blinkingBefore.begin(), [](const auto &x, const auto &y) {
                return x.first == y.first && memcmp(&x.second, &y.second, sizeof x.second) == 0;
            }))
            changed = true;
    }

    uint32_t litLedBits() const
    {
        uint32_t lit = ledStatic;
        for (const auto &[b, p] : blinking)
            lit |= 1u << b;
        if (cfg.project == 278) {
            for (int port = 0; port < cfg.ports; ++port) {
                int colour = panelColour(port);
                PortLedBits bits = portLedWiring(0, 0xffffffffu, port);
                if (colour & 1)
                    lit |= bits.c1;
                if (colour & 2)
                    lit |= bits.c2;
            }
        }
        return lit;
    }

    int panelColour(int port) const
    {
        int colour = 0;
        if (port <= 4) {
            colour |= bit(panelLow, port + 8) ? 1 : 0;
            colour |= bit(panelLow, port + 16) ? 2 : 0;
        } else {
            colour |= bit(panelHigh, port - 5) ? 1 : 0;
            colour |= bit(panelHigh, port + 11) ? 2 : 0;
        }
        return colour;
    }

    int answer(unsigned long number, uintptr_t arg)
    {
        switch (number) {
        case GPIO_SET_LEDS:
            if (patternInterface())
                return fail(ENOTTY);
            ledWord = uint32_t(arg);
            ledWordSet = true;
            changed = true;
            return 0;
        case GPIO_PROBE_LEDS:
            if (patternInterface())
                return fail(ENOTTY);
            out<uint32_t>(arg, ledWord);
            return 0;
        case GPIO_OUTPUT_ON:
        case GPIO_OUTPUT_OFF:
            if (!patternInterface())
                return fail(ENOTTY);
            setLines(in<uint32_t>(arg), number == GPIO_OUTPUT_ON);
            return 0;
        case GPIO_BLINK:
            if (!patternInterface())
                return fail(ENOTTY);
            applyBlink(in<LedBlinkPattern>(arg));
            return 0;
        case GPIO_GET_PORT_LEDS:
            if (!patternInterface())
                return fail(ENOTTY);
            out<uint32_t>(arg, in<uint32_t>(arg) & litLedBits());
            return 0;
        case GPIO_GET_LED_CAPS: {
            LedCapsReply reply{};
            reply.words[0] = ledCaps;
            out(arg, reply);
            return 0;
        }
        case GPIO_GET_CAPS: {
            // The output lines this board drives: the ports' power, the
            // relay and the beeper.
            uint32_t lines = cfg.ports >= 20 ? 0xfffff : (1u << cfg.ports) - 1;
            lines |= 1u << RELAY_LINE;
            lines |= cfg.project == 278 ? 1u << 31 : 1u;
            out(arg, lines);
            return 0;
        }
        case GPIO_SET_PANEL: {
            if (!hasPanel())
                return fail(ENOTTY);
            auto req = in<PanelRequest>(arg);
            panelLow = (panelLow & ~req.portMaskLow) | (req.portValuesLow & req.portMaskLow);
            panelHigh = (panelHigh & ~req.portMaskHigh) | (req.portValuesHigh & req.portMaskHigh);
            segments = (segments & ~req.segmentMask) | (req.segmentValues & req.segmentMask);
            changed = true;
            return 0;
        }
        case GPIO_DISPLAY:
            if (!hasPanel())
                return fail(ENOTTY);
            display = in<DisplayRequest>(arg);
            displaySet = true;
            changed = true;
            return 0;
        case GPIO_GET_INPUTS: {
            uint32_t word = 0;
            if (!readWordFile(cfg.inputsPath, &word))
                return fail(EIO);
            out(arg, word & 3);
            return 0;
        }
        case GPIO_GET_CARD: {
            uint32_t word = 0;
            if (!readWordFile(cfg.cardPath, &word))
                return fail(EIO);
            out(arg, word);
            return 0;
        }
        default:
            return fail(ENOTTY);
        }
    }

    void logLine(const char *name, unsigned long number, const void *data, size_t size, int result)
    {
        if (logFd < 0)
            return;
        char line[256];
        int n = snprintf(line, sizeof line, "%llu %s", (unsigned long long)boardTicks(), name ? name : "UNKNOWN");
        if (number)
            n += snprintf(line + n, sizeof line - n, " 0x%08lx", number);
        for (size_t off = 0; data && off + 4 <= size && n < int(sizeof line) - 16; off += 4) {
            uint32_t word;
            memcpy(&word, static_cast<const char *>(data) + off, 4);
            n += snprintf(line + n, sizeof line - n, " %08x", word);
        }
        if (number)
            n += snprintf(line + n, sizeof line - n, " -> %d", result);
        n += snprintf(line + n, sizeof line - n, "\n");
        ssize_t ignored = ::write(logFd, line, size_t(n));
        (void)ignored;
    }

    static const char *displayBlink(const DisplayRequest &d)
    {
        if (d.blink[0] == 0 && d.blink[1] == 0 && d.blink[2] == 0 && d.blink[3] == 0)
            return "steady";
        if (d.blink[0] == 11 && d.blink[1] == 15 && d.blink[2] == 1 && d.blink[3] == 200)
            return "slow";
        if (d.blink[0] == 28 && d.blink[1] == 31 && d.blink[2] == 1 && d.blink[3] == 50)
            return "fast";
        return "other";
    }

    std::string portLedText(int port) const
    {
        static const char *names[] = {"off", "colour1", "colour2", "both"};
        if (cfg.project == 278)
            return names[panelColour(port)];
        PortLedBits bits = portLedWiring(cfg.project, ledCaps, port);
        const uint32_t lit = ledStatic | blinkBits();
        std::string text = names[(lit & bits.c1 ? 1 : 0) | (lit & bits.c2 ? 2 : 0)];
        for (const auto &[b, p] : blinking) {
            if ((bits.c1 | bits.c2) & (1u << b)) {
                text += " blink " + std::to_string(p.periodMs ? 1000 / p.periodMs : 0) + "Hz";
                break;
            }
        }
        return text;
    }

    uint32_t blinkBits() const
    {
        uint32_t bits = 0;
        for (const auto &[b, p] : blinking)
            bits |= 1u << b;
        return bits;
    }

    void writeState()
    {
        std::string s;
        char buf[160];
        snprintf(buf, sizeof buf, "board %s project %d product %d ports %d leds %s\n", opened ? "open" : "closed",
                 cfg.project, cfg.productId, cfg.ports, cfg.oldLeds ? "word" : "pattern");
        s += buf;
        s += "power";
        for (int p = 0; p < cfg.ports && p < 20; ++p)
            s += bit(linesKnown, p) ? (bit(outputs, p) ? " on" : " off") : " -";
        s += "\n";
        // The relay line is active low.
        s += std::string("relay ") + (bit(linesKnown, RELAY_LINE) ? (bit(outputs, RELAY_LINE) ? "off" : "on") : "-") +
             "\n";
        const int beeper = cfg.project == 278 ? 31 : 0;
        snprintf(buf, sizeof buf, "beeper %s beeps %u\n", bit(outputs, beeper) ? "on" : "off", beeps);
        s += buf;
        for (int p = 0; p < cfg.ports; ++p)
            s += "port" + std::to_string(p + 1) + " " + portLedText(p) + "\n";
        if (cfg.project == 278) {
            if (displaySet) {
                char text[5] = {char(display.text >> 24), char(display.text >> 16), char(display.text >> 8),
                                char(display.text), 0};
                std::string shown;
                for (char c : text)
                    if (c)
                        shown += c;
                snprintf(buf, sizeof buf, "display \"%s\" %s\n", shown.c_str(), displayBlink(display));
            } else {
                snprintf(buf, sizeof buf, "display - steady\n");
            }
            s += buf;
            snprintf(buf, sizeof buf, "segments 0x%08x\n", segments);
            s += buf;
        }
        if (cfg.oldLeds) {
            snprintf(buf, sizeof buf, "ledword %s0x%08x\n", ledWordSet ? "" : "- ", ledWord);
            s += buf;
        } else {
            snprintf(buf, sizeof buf, "leds static 0x%08x blinking 0x%08x\n", ledStatic, blinkBits());
            s += buf;
        }
        snprintf(buf, sizeof buf, "buttons 0x%x hold %d %d\n", cfg.buttons, holdMs[0], holdMs[1]);
        s += buf;
        snprintf(buf, sizeof buf, "tick-reads %llu\n", (unsigned long long)tickReads);
        s += buf;

        std::string tmp = cfg.statePath + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        bool ok = ::write(fd, s.data(), s.size()) == ssize_t(s.size());
        ::close(fd);
        if (ok)
            ::rename(tmp.c_str(), cfg.statePath.c_str());
        else
            ::unlink(tmp.c_str());
    }

    SimBoardConfig cfg;
    std::mutex mutex;
    bool opened = false;
    bool controlOpen = false;
    bool changed = false;
    int logFd = -1;
    uint64_t tickReads = 0;
    uint32_t ledCaps = 0;
    uint32_t outputs = 0;
    uint32_t linesKnown = 0;
    uint32_t beeps = 0;
    uint32_t ledWord = 0;
    bool ledWordSet = false;
    uint32_t ledStatic = 0;
    std::map<int, LedBlinkPattern> blinking;
    uint32_t panelLow = 0;
    uint32_t panelHigh = 0;
    uint32_t segments = 0;
    DisplayRequest display{};
    bool displaySet = false;
    int32_t holdMs[2] = {0, 0};
};

} // namespace

SimBoardConfig simBoardConfigFromEnvironment()
{
    SimBoardConfig cfg;
    BoardProfile profile = productBoardProfile();
    cfg.project = profile.project;
    cfg.productId = profile.productId;
    cfg.ports = profile.ports;
    const char *leds = getenv("ZEPD_BOARD_LEDS");
    cfg.oldLeds = leds && std::string(leds) == "word";
    if (const char *buttons = getenv("ZEPD_BOARD_BUTTONS"); buttons && *buttons)
        cfg.buttons = uint32_t(strtoul(buttons, nullptr, 0)) & 0xf;
    cfg.logPath = appPath("/var/run/board.log");
    cfg.statePath = appPath("/var/run/board.state");
    cfg.inputsPath = appPath("/var/run/board.inputs");
    cfg.cardPath = appPath("/var/run/board.card");
    return cfg;
}

BoardDevice *newSimBoard(const SimBoardConfig &config)
{
    return new SimBoard(config);
}

