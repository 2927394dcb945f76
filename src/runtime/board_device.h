// The board driver seam: every request zepd makes of "/dev/gpio" and of the
// buttons goes through one BoardDevice. The real one talks to the driver;
// the simulator (ZEPD_BOARD=sim) answers as a board of the product would.
#pragma once

#include <cstddef>
#include <cstdint>

// Requests of "/dev/gpio".
constexpr unsigned long GPIO_SET_LEDS = 0x40040aa3; // the argument is the LED word itself
constexpr unsigned long GPIO_PROBE_LEDS = 0x80040aa4;
constexpr unsigned long GPIO_OUTPUT_ON = 0x40040ac2;
constexpr unsigned long GPIO_OUTPUT_OFF = 0x40040ac3;
constexpr unsigned long GPIO_BLINK = 0x40140aca;
constexpr unsigned long GPIO_GET_PORT_LEDS = 0x80040ac5;
constexpr unsigned long GPIO_GET_LED_CAPS = 0x80140ac9;
constexpr unsigned long GPIO_GET_CAPS = 0x80040ac1;
constexpr unsigned long GPIO_SET_PANEL = 0x40240ace;
constexpr unsigned long GPIO_DISPLAY = 0x80140acc;
constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;
constexpr unsigned long GPIO_GET_INPUTS = 0x80040aae;
constexpr unsigned long GPIO_GET_CARD = 0x80040aaf;

// Requests of "/dev/button".
constexpr unsigned long BUTTON_GET_MASK = 0x80145c00;
constexpr unsigned long BUTTON_SET_HOLD = 0x40145c01;

// Words in host order, as the driver reads them.
struct LedBlinkPattern {
    uint32_t leds;
    uint32_t pattern;
    uint32_t steps; // 0: static; 3, 255 or 1023: the steps used
    uint32_t repeat;
    uint32_t periodMs;
};
static_assert(sizeof(LedBlinkPattern) == 20);

struct PanelRequest {
    uint32_t portMaskLow;   // ports 0 to 4
    uint32_t portMaskHigh;  // ports 5 and up
    uint32_t segmentMask;
    uint32_t portValuesLow;
    uint32_t portValuesHigh;
    uint32_t segmentValues;
    uint32_t reserved[3];
};
static_assert(sizeof(PanelRequest) == 36);

struct DisplayRequest {
    uint32_t text;    // first char, dot, second char, dot from the top byte down
    int32_t blink[4]; // 0,0,0,0 steady; 11,15,1,200 slow; 28,31,1,50 fast
};
static_assert(sizeof(DisplayRequest) == 20);

struct LedCapsReply {
    uint32_t words[5]; // word 0: the LED bits present
};
static_assert(sizeof(LedCapsReply) == 20);

struct ButtonRequest {
    int32_t words[5];
};
static_assert(sizeof(ButtonRequest) == 20);

// "GPIO_BLINK" for its number; null for a number the board does not know.
const char *boardRequestName(unsigned long number);
// The bytes a request carries: the size field of its number.
constexpr size_t boardRequestSize(unsigned long number) { return (number >> 16) & 0x3fff; }

class BoardDevice {
public:
    virtual ~BoardDevice() = default;

    // "/dev/gpio": a descriptor, or -1 when the board is not there.
    virtual int open() = 0;
    virtual void close() = 0;
    // One request: the driver's result (-1 on failure). arg points to the
    // request's data, except for GPIO_SET_LEDS where it is the word.
    virtual int request(unsigned long number, uintptr_t arg) = 0;

    // "/dev/button", held open only while the hold times are set.
    virtual bool openButtonControl() = 0;
    virtual int buttonRequest(unsigned long number, ButtonRequest *data) = 0;
    virtual void closeButtonControl() = 0;

    // "/dev/button<index>": a readable descriptor of button events that the
    // caller owns, or -1.
    virtual int openButton(int index) = 0;
};

// The process's board, chosen once from ZEPD_BOARD: unset or empty is the
// real driver, "sim" the simulator; any other value is refused (a board
// that never opens), never silently replaced.
BoardDevice &processBoard();

BoardDevice *newLinuxBoard();
