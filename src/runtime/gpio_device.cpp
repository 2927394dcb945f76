#include "runtime/gpio_device.h"

#include "runtime/paths.h"

#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/times.h>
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

} // namespace

int GpioDevice::open()
{
    std::lock_guard lock(mutex);
    if (fd >= 0)
        return 1;
    fd = ::open(appPath("/dev/gpio").c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 ? 1 : 0;
}

int GpioDevice::close()
{
    std::lock_guard lock(mutex);
    if (fd < 0)
        return 0;
    ::close(fd);
    fd = -1;
    return 1;
}

int GpioDevice::ioctlLocked(unsigned long request, void *arg)
{
    std::lock_guard lock(mutex);
    if (fd < 0)
        return -1;
    return ::ioctl(fd, request, arg);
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
