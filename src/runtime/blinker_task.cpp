// "Blinker": drives the status LED word of boards with the old LED
// interface every 250 ms with a pattern that tells the device's state.
#include "runtime/board_params.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/supervisor.h"
#include "usbsrv/usb_device.h"

#include <csignal>
#include <cstdio>
#include <ctime>

std::atomic<int32_t> ledTestCounter{0};

namespace {

struct BlinkPattern {
    const uint8_t *steps;
    int length;
};

constexpr uint8_t DEVICE_OPEN_STEPS[] = {1};
constexpr uint8_t ADDRESS_STEPS[] = {0, 0, 0, 1, 0, 1};
constexpr uint8_t NO_ADDRESS_STEPS[] = {0, 0, 0, 1, 0, 1, 0, 1};
constexpr uint8_t LED_TEST_STEPS[] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};
constexpr uint8_t OFF_STEPS[] = {0};

BlinkPattern patternSteps(int32_t pattern)
{
    switch (pattern) {
    case BLINK_DEVICE_OPEN: return {DEVICE_OPEN_STEPS, 1};
    case BLINK_ADDRESS: return {ADDRESS_STEPS, 6};
    case BLINK_NO_ADDRESS: return {NO_ADDRESS_STEPS, 8};
    case BLINK_LED_TEST: return {LED_TEST_STEPS, 12};
    default: return {OFF_STEPS, 1};
    }
}

constexpr int BLINK_STEP_MS = 250;
constexpr int WATCHED_DEVICE_ROWS = 8;
constexpr int USB_INFO_OPEN = 5; // text only while a client has the device open

// What the handler saw, printed by the task: no stdio in a signal handler.
std::atomic<bool> testSignalPending{false};
std::atomic<int> testSignalNumber{0};
std::atomic<const char *> testSignalTask{nullptr};
std::atomic<int32_t> testSignalShutdowns{0};
std::atomic<int32_t> testSignalSigInts{0};

int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void printTestSignal()
{
    if (!testSignalPending.exchange(false))
        return;
    const char *task = testSignalTask.load();
    fprintf(stderr, "%s(%d) <%s> shutdowns:%d sigInts:%d\n", "testSigHandler", testSignalNumber.load(),
            task ? task : "NoTask", testSignalShutdowns.load(), testSignalSigInts.load());
}

} // namespace

void onTestSignal(int signo)
{
    ledTestCounter = 4;
    testSignalNumber = signo;
    testSignalTask = threadTaskName ? threadTaskName : "NoTask";
    testSignalShutdowns = shutdowns.load();
    testSignalSigInts = sigInts.load();
    testSignalPending = true;
}

BlinkerTask::BlinkerTask(GpioDevice *board) : Task("Blinker"), device(board) {}

int32_t BlinkerTask::choosePattern()
{
    if (ledTestCounter.load() > 0) {
        --ledTestCounter;
        return BLINK_LED_TEST;
    }
    for (int row = 0; row < WATCHED_DEVICE_ROWS; ++row) {
        char open[4];
        if (getUsbDeviceInfo(row, USB_INFO_OPEN, open, sizeof open) > 0)
            return BLINK_DEVICE_OPEN;
    }
    return boardparam::validAddress() ? BLINK_ADDRESS : BLINK_NO_ADDRESS;
}

void BlinkerTask::step()
{
    if (passCounter++ > 3 || ledTestCounter.load() > 0) {
        wantedPattern = choosePattern();
        if (wantedPattern != currentPattern) {
            currentPattern = wantedPattern;
            stepIndex = 0;
        }
        passCounter = 0;
    }
    BlinkPattern p = patternSteps(currentPattern);
    if (stepIndex >= p.length)
        stepIndex = 0;
    device->ioctlLocked(GPIO_SET_LEDS, uintptr_t(uint32_t(p.steps[stepIndex]) << 26 | 0x3000000));
    stepIndex = (stepIndex + 1) % p.length;
}

void BlinkerTask::run()
{
    struct sigaction sa{};
    sa.sa_handler = onTestSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(LED_TEST_SIGNAL, &sa, nullptr);
    for (;;) {
        step();
        printTestSignal();
        const int64_t deadline = monotonicMs() + BLINK_STEP_MS;
        for (int64_t left = BLINK_STEP_MS; left > 0; left = deadline - monotonicMs())
            wait((left + 9) / 10, -1);
    }
}

void startBlinkerTask()
{
    if (!gpioDevice.isOpen() || !gpioDevice.waitLedInterfaceDecided(5000) || gpioDevice.patternLeds.load())
        return;
    auto *task = new BlinkerTask(&gpioDevice);
    task->start(TASK_STACK_DEFAULT);
}
