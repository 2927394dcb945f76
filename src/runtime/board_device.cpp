// The board requests by name, and the choice of the process's board.
#include "runtime/board_device.h"

#include "runtime/board_sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct RequestName {
    unsigned long number;
    const char *name;
};

constexpr RequestName REQUEST_NAMES[] = {
    {GPIO_SET_LEDS, "GPIO_SET_LEDS"},
    {GPIO_PROBE_LEDS, "GPIO_PROBE_LEDS"},
    {GPIO_OUTPUT_ON, "GPIO_OUTPUT_ON"},
    {GPIO_OUTPUT_OFF, "GPIO_OUTPUT_OFF"},
    {GPIO_BLINK, "GPIO_BLINK"},
    {GPIO_GET_PORT_LEDS, "GPIO_GET_PORT_LEDS"},
    {GPIO_GET_LED_CAPS, "GPIO_GET_LED_CAPS"},
    {GPIO_GET_CAPS, "GPIO_GET_CAPS"},
    {GPIO_SET_PANEL, "GPIO_SET_PANEL"},
    {GPIO_DISPLAY, "GPIO_DISPLAY"},
    {GPIO_GET_TICKS, "GPIO_GET_TICKS"},
    {GPIO_GET_INPUTS, "GPIO_GET_INPUTS"},
    {GPIO_GET_CARD, "GPIO_GET_CARD"},
    {BUTTON_GET_MASK, "BUTTON_GET_MASK"},
    {BUTTON_SET_HOLD, "BUTTON_SET_HOLD"},
};

// ZEPD_BOARD names a board this build does not have: one that never opens,
// so the process runs as on a board without "/dev/gpio".
class MissingBoard final : public BoardDevice {
public:
    int open() override { return -1; }
    void close() override {}
    int request(unsigned long, uintptr_t) override { return -1; }
    bool openButtonControl() override { return false; }
    int buttonRequest(unsigned long, ButtonRequest *) override { return -1; }
    void closeButtonControl() override {}
    int openButton(int) override { return -1; }
};

} // namespace

const char *boardRequestName(unsigned long number)
{
    for (const auto &r : REQUEST_NAMES) {
        if (r.number == number)
            return r.name;
    }
    return nullptr;
}

BoardDevice &processBoard()
{
    static BoardDevice *board = []() -> BoardDevice * {
        const char *choice = getenv("ZEPD_BOARD");
        if (!choice || !*choice)
            return newLinuxBoard();
        if (std::string(choice) == "sim")
            return newSimBoard(simBoardConfigFromEnvironment());
        fprintf(stderr, "ZEPD_BOARD=%s: unknown board, running without one\n", choice);
        return new MissingBoard;
    }();
    return *board;
}
