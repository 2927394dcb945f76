// The button task "GPio": the board's start-up, the status LED and the
// buttons (factory reset, WPS push button).
#include "params/param_table.h"
#include "runtime/board_params.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/supervisor.h"
#include "runtime/unwired.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

constexpr int WPS_PRODUCT = 357;
constexpr int FACTORY_RESET_BLINK_HZ = 6;

} // namespace

ButtonEvents parseButtonEvents(const char *bytes, size_t length)
{
    ButtonEvents events;
    for (size_t i = 0; i < length && bytes[i]; ++i) {
        ++events.count;
        events.factoryReset = events.factoryReset || bytes[i] == '1';
        events.wps = events.wps || bytes[i] == '0';
    }
    return events;
}

GpioTask::GpioTask(GpioDevice *board) : Task("GPio"), device(board) {}

GpioTask::~GpioTask()
{
    for (int &fd : buttonFds) {
        if (fd < 0)
            continue;
        unwatchFd(fd);
        ::close(fd);
        fd = -1;
    }
}

void GpioTask::run()
{
    device->init(this);
    if (boardparam::validAddress())
        device->showAddressLed();
    else
        device->showNoAddressLed();
    if (device->buttonMask == 0)
        exit();
    for (int i = 0; i < 4; ++i) {
        if (!(device->buttonMask & (1u << i)))
            continue;
        buttonFds[i] = device->board().openButton(i);
        if (buttonFds[i] < 0)
            continue;
        buttonHandlers[i] = {this, onButtonEvent, buttonFds[i]};
        watchFd(&buttonHandlers[i], EPOLLIN);
    }
    for (;;)
        dispatchEvents(6000);
}

int32_t GpioTask::onButtonEvent(EpollHandler *handler, uint32_t)
{
    if (!handler || !handler->owner)
        return -1;
    return static_cast<GpioTask *>(handler->owner)->onButton(handler->fd);
}

int32_t GpioTask::onButton(int fd)
{
    char buf[32];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        // The driver went away: stop watching rather than spin on it.
        unwatchFd(fd);
        return 0;
    }
    if (n < 0)
        return 0;

    const ButtonEvents events = parseButtonEvents(buf, size_t(n));
    if (events.count)
        boardparam::addToInt("button_cnt", events.count);

    if (events.factoryReset) {
        fprintf(stderr, "GPio: factory reset requested by button\n");
        device->beep(0);
        for (int port = 0; port < 32; ++port)
            device->setPortLed(port, 2, FACTORY_RESET_BLINK_HZ);
        auto *shutdown = new ShutDownTask(1);
        factoryReset();
        if (device->profile().project != PANEL_PROJECT)
            restartMode = 2;
        shutdown->start(TASK_STACK_DEFAULT);
    } else if (events.wps && device->profile().usbTableProductId == WPS_PRODUCT) {
        unwired::startWpsPushButton();
    }
    return 0;
}

void startGpioTask()
{
    auto *task = new GpioTask(&gpioDevice);
    task->start(TASK_STACK_DEFAULT);
}

void oldLedInterfaceStart()
{
    // "GPio" decides the interface while the entry goes on; the old LED
    // words must not go to a board that turns out to have patterns.
    if (!gpioDevice.waitLedInterfaceDecided(5000) || gpioDevice.patternLeds.load())
        return;
    gpioDevice.ioctlLocked(GPIO_SET_LEDS, uintptr_t(0x228));
    gpioDevice.ioctlLocked(GPIO_SET_LEDS, uintptr_t(0x3000000));
}
