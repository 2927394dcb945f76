// The board's tasks and the board work of the start-up and the
// supervision loop: the button task "GPio", the "Blinker" of the old LED
// interface, the card reader of product 337 and the link mask.
#pragma once

#include "runtime/task.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class GpioDevice;

// What one read of a button device reported: every character up to the
// first NUL is an event; '1' asks for the factory reset, '0' for WPS.
struct ButtonEvents {
    int32_t count = 0;
    bool factoryReset = false;
    bool wps = false;
};
ButtonEvents parseButtonEvents(const char *bytes, size_t length);

class GpioTask : public Task {
public:
    explicit GpioTask(GpioDevice *board);
    ~GpioTask() override;
    void run() override;
    static int32_t onButtonEvent(EpollHandler *handler, uint32_t events);
    int32_t onButton(int fd);

    int buttonFds[4] = {-1, -1, -1, -1};
    EpollHandler buttonHandlers[4];
    GpioDevice *device;
};

// Blinker patterns.
enum : int32_t {
    BLINK_DEVICE_OPEN = 2,
    BLINK_ADDRESS = 3,
    BLINK_NO_ADDRESS = 4,
    BLINK_LED_TEST = 5,
};

class BlinkerTask : public Task {
public:
    explicit BlinkerTask(GpioDevice *board);
    void run() override;
    // One 250 ms step without the wait: chooses the pattern when due and
    // writes the LED word.
    void step();
    int32_t choosePattern();

    int32_t passCounter = 4;
    int32_t wantedPattern = 0;
    int32_t currentPattern = 1;
    int32_t stepIndex = 0;
    GpioDevice *device;
};

// Passes of the LED test pattern still wanted; set by signal 57.
extern std::atomic<int32_t> ledTestCounter;
constexpr int LED_TEST_SIGNAL = 57;
void onTestSignal(int signo);

// Start-up step 8 (after the board opened) and step 22.
void startGpioTask();
void oldLedInterfaceStart();
// Start-up step 26: "Blinker" on boards with the old LED interface.
void startBlinkerTask();

// The wired link mask with every PHY of the board up.
uint32_t fullLinkMask();

// The supervision loop's card-reader pass of product 337.
class CardReaderWatch {
public:
    void poll();

private:
    uint32_t cardState = 0;
    int lastPortLed = 0;
};
