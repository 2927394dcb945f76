// The board device "/dev/gpio": one instance, every request under one mutex.
#pragma once

#include <cstdint>
#include <mutex>

constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;

class GpioDevice {
public:
    GpioDevice() = default;
    GpioDevice(const GpioDevice &) = delete;
    GpioDevice &operator=(const GpioDevice &) = delete;

    int open();
    int close();
    bool isOpen() const { return fd >= 0; }

    // The ioctl result; -1 while closed.
    int ioctlLocked(unsigned long request, void *arg);

    uint64_t getTicks();

    int fd = -1;

private:
    std::mutex mutex;
};

extern GpioDevice gpioDevice;

// Tick counts of 1/100 s since the first reading.
uint64_t getTicks();
