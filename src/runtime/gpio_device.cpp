#include "runtime/gpio_device.h"

#include "runtime/board_params.h"
#include "runtime/identity.h"
#include "runtime/status_display.h"
#include "runtime/supervisor.h"
#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <sys/times.h>
#include <thread>
#include <unistd.h>

GpioDevice gpioDevice;

namespace {

// Once a board reading fails the clock stays on the process clock.
std::atomic<bool> ticksFromTimes{false};
std::atomic<uint64_t> ticksBase{0};

uint64_t processClockTicks()
{
    struct tms buf;
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    uint64_t clk = static_cast<uint64_t>(times(&buf));
    return hz == 100 ? clk : clk * 100 / static_cast<uint64_t>(hz);
}

uint32_t lineBit(int line)
{
    return line >= 0 && line < 32 ? 1u << line : 0;
}

// 0 when the shifted bit would leave the word.
uint32_t shiftedBit(uint32_t base, int by)
{
    if (by < 0 || by > 31 || (base << by) >> by != base)
        return 0;
    return base << by;
}

int beeperLine(int32_t project)
{
    return project == PANEL_PROJECT ? 31 : 0;
}

} // namespace

BoardProfile productBoardProfile()
{
    loadIdentity();
    BoardProfile profile;
    profile.project = int32_t(productParams.gpio_hw_project);
    profile.productId = int32_t(productParams.product_id);
    profile.ports = int32_t(productParams.usb_ports_phy);
    profile.phyAddr = int32_t(productParams.phy0_addr);
    profile.usbTableProductId = int32_t(productParams.usbtable_product_id);
    return profile;
}

PortLedBits portLedWiring(int32_t project, uint32_t caps, int port)
{
    PortLedBits bits;
    if (port < 0)
        return bits;
    switch (project) {
    case 209: case 212: case 271: case 283:
        bits.c1 = port == 0 ? 2 : 0;
        return bits;
    case 248: case 254: case 262: case 267:
    case 253: case 263: {
        const int p = (project == 253 || project == 263) ? port + 1 : port;
        bits.c1 = (project == 267 && port == 1) ? 2 : shiftedBit(1, 2 * p);
        bits.c2 = shiftedBit(1, 2 * p + 1);
        bits.c1 &= caps;
        bits.c2 &= caps;
        return bits;
    }
    default:
        bits.c1 = shiftedBit(0x100, port);
        bits.c2 = shiftedBit(0x10000, port);
        return bits;
    }
}

GpioDevice::GpioDevice()
{
    statusDisplay = new StatusDisplay(this);
}

GpioDevice::GpioDevice(BoardDevice *board, const BoardProfile &profile)
    : board_(board), ownsBoard(true), profile_(profile), profileSet(true)
{
    statusDisplay = new StatusDisplay(this);
}

GpioDevice::~GpioDevice()
{
    close();
    delete statusDisplay;
    statusDisplay = nullptr;
    if (ownsBoard)
        delete board_;
}

BoardDevice &GpioDevice::board()
{
    if (!board_)
        board_ = &processBoard();
    return *board_;
}

int GpioDevice::open()
{
    std::lock_guard lock(mutex);
    if (fd >= 0)
        return 1;
    if (!profileSet) {
        profile_ = productBoardProfile();
        profileSet = true;
    }
    fd = board().open();
    return fd >= 0 ? 1 : 0;
}

int GpioDevice::close()
{
    if (fd < 0)
        return 0;
    if (patternLeds.load())
        patternRequest({portLedCaps, 1, 3, 0, 300});
    std::lock_guard lock(mutex);
    if (fd < 0)
        return 0;
    board().close();
    fd = -1;
    return 1;
}

int GpioDevice::ioctlLocked(unsigned long request, void *arg)
{
    return ioctlLocked(request, reinterpret_cast<uintptr_t>(arg));
}

int GpioDevice::ioctlLocked(unsigned long request, uintptr_t value)
{
    std::lock_guard lock(mutex);
    if (fd < 0)
        return -1;
    return board().request(request, value);
}

int GpioDevice::patternRequest(const LedBlinkPattern &pattern)
{
    LedBlinkPattern copy = pattern;
    return ioctlLocked(GPIO_BLINK, &copy) >= 0 ? 1 : 0;
}

int GpioDevice::blink(const LedBlinkPattern &pattern)
{
    if (!patternLeds.load())
        return 0;
    return patternRequest(pattern);
}

int GpioDevice::setOutput(int line, bool on)
{
    uint32_t mask = lineBit(line);
    if (!patternLeds.load() || !mask)
        return 0;
    return ioctlLocked(on ? GPIO_OUTPUT_ON : GPIO_OUTPUT_OFF, &mask) >= 0 ? 1 : 0;
}

int GpioDevice::setRelay(bool on)
{
    if (!(boardparam::features() & FEAT_RELAY_BIT))
        return 0;
    // The relay line is active low.
    return setOutput(RELAY_OUTPUT_LINE, !on);
}

void *GpioDevice::beeperThread(void *arg)
{
    auto *device = static_cast<GpioDevice *>(arg);
    const int line = beeperLine(device->profile_.project);
    while (device->beepCount.load() > 0) {
        device->setOutput(line, true);
        usleep(useconds_t(device->beepOnMs.load()) * 1000);
        device->setOutput(line, false);
        if (device->beepCount.fetch_sub(1) - 1 > 0)
            usleep(250 * 1000);
    }
    return nullptr;
}

int GpioDevice::beep(int type)
{
    // Nothing to sound without a beeper line to drive.
    if (fd < 0 || !patternLeds.load())
        return 0;
    beepOnMs = type == 1 ? 400 : 100;
    beepCount = type == 2 ? 2 : 1;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&thread, &attr, beeperThread, this);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 1 : 0;
}

PortLedBits GpioDevice::portLedBits(int port) const
{
    return portLedWiring(profile_.project, portLedCaps, port);
}

int GpioDevice::setPortLedDirect(int port, int colour)
{
    if (port < 0)
        return 0;
    PanelRequest req{};
    uint32_t c1, c2;
    if (port <= 4) {
        c1 = shiftedBit(1, port + 8);
        c2 = shiftedBit(1, port + 16);
        req.portMaskLow = c1 | c2;
        req.portValuesLow = (colour & 1 ? c1 : 0) | (colour & 2 ? c2 : 0);
    } else {
        c1 = shiftedBit(1, port - 5);
        c2 = shiftedBit(1, port + 11);
        req.portMaskHigh = c1 | c2;
        req.portValuesHigh = (colour & 1 ? c1 : 0) | (colour & 2 ? c2 : 0);
    }
    // A port beyond the panel's words has no LEDs.
    if (!c1 || !c2)
        return 0;
    return ioctlLocked(GPIO_SET_PANEL, &req) >= 0 ? 1 : 0;
}

int GpioDevice::setPortLed(int port, int colour, int frequencyHz)
{
    if (profile_.project == PANEL_PROJECT)
        return setPortLedDirect(port, colour == 3 ? 2 : colour);
    if (!patternLeds.load() || port < 0)
        return 0;
    PortLedBits bits = portLedBits(port);
    if (!((bits.c1 | bits.c2) & portLedCaps))
        return 0;
    LedBlinkPattern p{};
    if (frequencyHz == 0) {
        p.leds = bits.c1 | bits.c2;
        switch (colour) {
        case 0: p.pattern = 0; break;
        case 1: p.pattern = bits.c1; break;
        case 2: p.pattern = bits.c2; break;
        case 3: p.pattern = bits.c1 | bits.c2; break;
        default: return 0;
        }
    } else {
        switch (colour) {
        case 1: p.leds = bits.c1; break;
        case 2: p.leds = bits.c2; break;
        case 3: p.leds = bits.c1 | bits.c2; break;
        default: return 0;
        }
        p.pattern = 1;
        p.steps = 3;
        p.repeat = 1;
        p.periodMs = frequencyHz > 0 ? uint32_t(1000 / frequencyHz) : 0;
    }
    return patternRequest(p);
}

int GpioDevice::portLedState(int port)
{
    PortLedBits bits = portLedBits(port);
    uint32_t both = bits.c1 | bits.c2;
    uint32_t lit = both;
    if (ioctlLocked(GPIO_GET_PORT_LEDS, &lit) < 0)
        return 0;
    if (both && lit == both)
        return 3;
    if (bits.c1 && lit == bits.c1)
        return 1;
    if (bits.c2 && lit == bits.c2)
        return 2;
    return 0;
}

int GpioDevice::showAddressLed() { return blink({2, 5, 1023, 1, 250}); }
int GpioDevice::showNoAddressLed() { return blink({2, 21, 1023, 1, 250}); }
int GpioDevice::flashLed() { return blink({1, 1, 3, 0, 100}); }

int GpioDevice::showWlanLed(int state)
{
    switch (state) {
    case 2: return blink({8, 8, 0, 0, 0});
    case 1: return blink({8, 204, 255, 1, 0});
    case 3: return blink({8, 170, 255, 1, 0});
    default: return blink({8, 0, 0, 0, 0});
    }
}

bool GpioDevice::readPowerInputs(uint32_t *inputs)
{
    uint32_t word = 0;
    bool ok = ioctlLocked(GPIO_GET_INPUTS, &word) >= 0;
    std::lock_guard lock(inputsMutex);
    if (ok) {
        lastInputs = word & 3;
        inputsKnown = true;
    }
    *inputs = lastInputs;
    return inputsKnown;
}

bool GpioDevice::readCardState(uint32_t *state)
{
    uint32_t word = 0;
    if (ioctlLocked(GPIO_GET_CARD, &word) < 0)
        return false;
    *state = word;
    return true;
}

uint64_t GpioDevice::getTicks()
{
    uint64_t reading = 0;
    if (!ticksFromTimes.load(std::memory_order_relaxed)) {
        if (ioctlLocked(GPIO_GET_TICKS, &reading) < 0)
            ticksFromTimes.store(true, std::memory_order_relaxed);
    }
    if (ticksFromTimes.load(std::memory_order_relaxed))
        reading = processClockTicks();
    // The first reading becomes the base; a zero first reading would be
    // taken again, which only moves the base by less than a tick.
    uint64_t expected = 0;
    ticksBase.compare_exchange_strong(expected, reading, std::memory_order_relaxed);
    uint64_t base = ticksBase.load(std::memory_order_relaxed);
    return reading >= base ? reading - base : 0;
}

uint64_t getTicks()
{
    return gpioDevice.getTicks();
}

bool GpioDevice::waitLedInterfaceDecided(int timeoutMs)
{
    for (int waited = 0; !ledInterfaceDecided.load(); waited += 10) {
        if (fd < 0 || waited >= timeoutMs)
            return false;
        usleep(10 * 1000);
    }
    return true;
}

void GpioDevice::waitTicks(Task *task, int64_t ticks)
{
    if (task)
        task->wait(ticks, -1);
    else
        usleep(useconds_t(ticks) * 10 * 1000);
}

void GpioDevice::lightShow(Task *task)
{
    const int ports = profile_.ports;
    const int half = ports / 2;
    for (int p = 0; p < ports; ++p)
        setPortLed(p, 0, 0);
    for (int k = 0; k < half; ++k) {
        setPortLed(half - 1 - k, 2, 0);
        setPortLed(half + k, 2, 0);
        statusDisplay->showSpinner(k);
        waitTicks(task, 10);
    }
    for (int step = half; step < half + 10; ++step) {
        statusDisplay->showSpinner(step);
        waitTicks(task, 10);
    }
    for (int k = 0; k < half; ++k) {
        setPortLed(half - 1 - k, 1, 0);
        setPortLed(half + k, 1, 0);
        statusDisplay->showSpinner(half + 10 + k);
        waitTicks(task, 10);
    }
    statusDisplay->showSpinner(-1);
    waitTicks(task, 150);
    for (int p = 0; p < ports; ++p)
        setPortLed(p, 0, 0);
    std::string def = boardparam::text("disp_def");
    statusDisplay->show(def.size() > 0 ? def[0] : ' ', def.size() > 1 ? def[1] : ' ', 0);
}

void GpioDevice::powerUpPorts(Task *task)
{
    static const int32_t poweredByDefault[] = {326, 346, 357, 365, 366, 367};
    bool defaultOn = false;
    for (int32_t id : poweredByDefault)
        defaultOn = defaultOn || id == profile_.productId;

    const int ports = profile_.ports;
    const int groups = ports / 4 > 0 ? ports / 4 : 1;
    // Ports switch on in groups so that their inrush currents do not add up.
    for (int g = 0; g < groups; ++g) {
        for (int port = g; port < ports; port += groups) {
            const std::string name = "zep_poff_" + std::to_string(port + 1);
            bool off = false;
            if (boardparam::readOnOff(name.c_str(), &off))
                setOutput(port, !off);
            else if (defaultOn)
                setOutput(port, true);
        }
        waitTicks(task, 50);
    }
}

int GpioDevice::init(Task *task)
{
    if (fd < 0) {
        ledInterfaceDecided = true;
        return 0;
    }
    if (profile_.project == PANEL_PROJECT) {
        patternLeds = 1;
    } else {
        uint32_t probe = 0;
        patternLeds = ioctlLocked(GPIO_PROBE_LEDS, &probe) < 0 ? 1 : 0;
    }
    ledInterfaceDecided = true;

    if (!patternLeds.load()) {
        ioctlLocked(GPIO_SET_LEDS, uintptr_t(0x228));
        ioctlLocked(GPIO_SET_LEDS, uintptr_t(0x3000000));
        initialised = 1;
        return 1;
    }

    if (profile_.project != PANEL_PROJECT) {
        LedCapsReply ledCaps{};
        ledCaps.words[0] = 0xffffffffu;
        uint32_t capsWord = 0;
        if (ioctlLocked(GPIO_GET_LED_CAPS, &ledCaps) < 0 || ioctlLocked(GPIO_GET_CAPS, &capsWord) < 0)
            return 0;
        portLedCaps = ledCaps.words[0];
        caps = capsWord;
    }

    if (kickOffCount == 0 &&
        (profile_.productId == 353 || profile_.productId == 336 || profile_.productId == 349))
        beep(0);

    const int32_t p = profile_.project;
    if (task && p != 209 && p != 212 && p != 271 && p != 283)
        lightShow(task);

    if (board().openButtonControl()) {
        ButtonRequest req{{-1, 0, 0, 0, 0}};
        if (board().buttonRequest(BUTTON_GET_MASK, &req) >= 0)
            buttonMask = uint32_t(req.words[0]) & 0xf;
        ButtonRequest hold{{int32_t(buttonMask), 0, 5000, 5050, 0}};
        board().buttonRequest(BUTTON_SET_HOLD, &hold);
        board().closeButtonControl();
    }

    powerUpPorts(task);

    if ((boardparam::features() & FEAT_RELAY_BIT) && boardparam::text("relay_ctrl") == "fix")
        setRelay(boardparam::isOn("relay_on"));

    initialised = 1;
    return 1;
}
