// The two-character status display: up to eight active codes shown in turn,
// the power-input alarm, held codes during a restart or an update, and the
// list mirrored into disp_erVals. Its requests reach the board only on the
// panel project; the input check and the beeper work on every board.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class GpioDevice;

enum : int32_t {
    DISPLAY_DOT2 = 0x1,
    DISPLAY_DOT1 = 0x2,
    DISPLAY_ADD = 0x4,
    DISPLAY_REMOVE = 0x8,
    DISPLAY_HOLD = 0x10,
    DISPLAY_BLINK_SLOW = 0x20,
    DISPLAY_BLINK_FAST = 0x40,
};

constexpr int DISPLAY_ENTRIES = 8;

class StatusDisplay {
public:
    explicit StatusDisplay(GpioDevice *device);

    // 1 on success; 0 when the request failed, a code to remove is not
    // listed or the list is full.
    int show(char first, char second, int32_t showFlags);
    int show(const char *code, int32_t showFlags) { return show(code[0], code[0] ? code[1] : 0, showFlags); }
    // Every 2 s from the supervision loop: power inputs, beeper, next code.
    void refresh();
    // One step of the start-up light show; -1 darkens both characters.
    void showSpinner(int step);

    // The missing-input bits the display keeps (bit 0 input 1, bit 1 input 2).
    int32_t inputBits();
    // The listed codes as disp_erVals holds them ("E1, E5").
    std::string listedCodes();

    struct Entry {
        char first = 0; // 0: free
        char second = 0;
        int32_t flags = 0;
    };
    Entry entries[DISPLAY_ENTRIES];
    int32_t flags = 0;
    int32_t index = -1;
    int32_t count = 0;

private:
    int showLocked(char first, char second, int32_t showFlags);
    std::string listedCodesLocked() const;

    // The list's own lock, always taken before the board mutex (the
    // display request is sent under the board mutex).
    std::mutex lock;
    GpioDevice *device;
};
