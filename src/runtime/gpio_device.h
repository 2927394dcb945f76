// The board device "/dev/gpio": LEDs, output lines (port power, beeper,
// relay), power inputs and the tick counter. One instance; every request
// goes through the board seam under one mutex.
#pragma once

#include "runtime/board_device.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class StatusDisplay;
class Task;

// What the board's behaviour depends on, from the product identity.
struct BoardProfile {
    int32_t project = 0;   // gpio_hw_project
    int32_t productId = 0; // product_id
    int32_t ports = 0;     // usb_ports_phy
    int32_t phyAddr = 4;   // phy0_addr
    int32_t usbTableProductId = 0;
};
BoardProfile productBoardProfile();

// The project with the two-character display and the panel request.
constexpr int32_t PANEL_PROJECT = 278;
constexpr int RELAY_OUTPUT_LINE = 29;
constexpr uint32_t FEAT_BEEPER_BIT = 0x100000;
constexpr uint32_t FEAT_RELAY_BIT = 0x400000;

struct PortLedBits {
    uint32_t c1 = 0;
    uint32_t c2 = 0;
};
// The LED bits of a port on a board of the given wiring (0 where the port
// has none or its bit would fall outside the word).
PortLedBits portLedWiring(int32_t project, uint32_t portLedCaps, int port);

class GpioDevice {
public:
    GpioDevice();
    // A device on a board of its own (tests); the process's device uses
    // the board chosen by ZEPD_BOARD.
    GpioDevice(BoardDevice *board, const BoardProfile &profile);
    ~GpioDevice();
    GpioDevice(const GpioDevice &) = delete;
    GpioDevice &operator=(const GpioDevice &) = delete;

    int open();
    int close();
    bool isOpen() const { return fd >= 0; }

    // The request's result; -1 while closed.
    int ioctlLocked(unsigned long request, void *arg);
    int ioctlLocked(unsigned long request, uintptr_t value);

    int setOutput(int line, bool on);
    int setRelay(bool on);
    int beep(int type);
    PortLedBits portLedBits(int port) const;
    int setPortLed(int port, int colour, int frequencyHz);
    int setPortLedDirect(int port, int colour);
    int portLedState(int port);
    int showAddressLed();
    int showNoAddressLed();
    int flashLed();
    int showWlanLed(int state);

    // The power inputs (bit 0 input 1, bit 1 input 2; a set bit means the
    // input is missing). A failed read keeps the last state read; false
    // when nothing was read at all.
    bool readPowerInputs(uint32_t *inputs);
    // The memory-card word of product 337's internal reader.
    bool readCardState(uint32_t *state);

    uint64_t getTicks();
    int init(Task *task);

    // Step 22 of the start-up: waits (bounded) until init has decided
    // which LED interface the board has; true when decided.
    bool waitLedInterfaceDecided(int timeoutMs);

    const BoardProfile &profile() const { return profile_; }

    std::atomic<int> fd{-1};
    uint32_t portLedCaps = 0;
    std::atomic<uint8_t> patternLeds{0};
    uint32_t caps = 0;
    uint32_t buttonMask = 0;
    std::atomic<uint8_t> initialised{0};
    StatusDisplay *statusDisplay = nullptr;
    std::atomic<int32_t> beepOnMs{0};
    std::atomic<int32_t> beepCount{0};

private:
    friend class StatusDisplay;
    friend class GpioTask;
    BoardDevice &board();
    int blink(const LedBlinkPattern &pattern);
    int patternRequest(const LedBlinkPattern &pattern);
    void waitTicks(Task *task, int64_t ticks);
    void lightShow(Task *task);
    void powerUpPorts(Task *task);
    static void *beeperThread(void *arg);

    std::mutex mutex;
    BoardDevice *board_ = nullptr;
    bool ownsBoard = false;
    BoardProfile profile_;
    bool profileSet = false;
    std::atomic<bool> ledInterfaceDecided{false};
    std::mutex inputsMutex;
    uint32_t lastInputs = 0;
    bool inputsKnown = false;
};

extern GpioDevice gpioDevice;

// Tick counts of 1/100 s since the first reading.
uint64_t getTicks();
