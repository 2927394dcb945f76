// The board driver itself: ioctls on "/dev/gpio" and the button devices.
#include "runtime/board_device.h"

#include "runtime/paths.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

class LinuxBoard final : public BoardDevice {
public:
    ~LinuxBoard() override
    {
        close();
        closeButtonControl();
    }

    int open() override
    {
        if (fd < 0)
            fd = ::open(appPath("/dev/gpio").c_str(), O_RDWR | O_CLOEXEC);
        return fd;
    }

    void close() override
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int request(unsigned long number, uintptr_t arg) override
    {
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        return ::ioctl(fd, number, arg);
    }

    bool openButtonControl() override
    {
        if (controlFd < 0)
            controlFd = ::open(appPath("/dev/button").c_str(), O_RDWR | O_CLOEXEC);
        return controlFd >= 0;
    }

    int buttonRequest(unsigned long number, ButtonRequest *data) override
    {
        if (controlFd < 0) {
            errno = EBADF;
            return -1;
        }
        return ::ioctl(controlFd, number, data);
    }

    void closeButtonControl() override
    {
        if (controlFd >= 0)
            ::close(controlFd);
        controlFd = -1;
    }

    int openButton(int index) override
    {
        std::string path = appPath("/dev/button") + std::to_string(index);
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }

private:
    int fd = -1;
    int controlFd = -1;
};

} // namespace

BoardDevice *newLinuxBoard()
{
    return new LinuxBoard;
}
