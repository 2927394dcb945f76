// The board simulator (ZEPD_BOARD=sim): answers the board requests as a
// board of the product's wiring would, keeps what was set as state, logs
// every request and writes the board's state to a text file a person or a
// test can read. Its buttons are FIFOs at the button paths.
#pragma once

#include "runtime/board_device.h"

#include <cstdint>
#include <string>

struct SimBoardConfig {
    int32_t project = 0;      // gpio_hw_project
    int32_t productId = 0;
    int32_t ports = 0;        // usb_ports_phy
    bool oldLeds = false;     // the old LED-word interface
    uint32_t buttons = 0x1;   // "/dev/button<i>" present, bit i
    std::string logPath;      // every request, one line each
    std::string statePath;    // the board as it is now
    std::string inputsPath;   // power inputs word a test writes (set bit: missing)
    std::string cardPath;     // memory-card word a test writes (non-zero: card in)
};

// From the product identity, ZEPD_BOARD_LEDS ("word": the old interface),
// ZEPD_BOARD_BUTTONS (mask) and files under ZEPD_ROOT's "/var/run".
SimBoardConfig simBoardConfigFromEnvironment();

BoardDevice *newSimBoard(const SimBoardConfig &config);
