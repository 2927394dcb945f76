// The kernel's USB host: sysfs under "/sys", usbfs nodes under
// "/dev/bus/usb", requests as system calls.
#include "usbsrv/usb_host.h"

#include "usbsrv/usb_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

class LinuxUsbHost final : public UsbHost {
public:
    std::string sysfsRoot() override { return "/sys"; }
    std::string nodeRoot() override { return "/dev/bus/usb"; }

    int prepareSysfs() override
    {
        FILE *mounts = fopen("/proc/mounts", "re");
        if (mounts) {
            char line[512];
            bool found = false;
            while (!found && fgets(line, sizeof line, mounts))
                found = strstr(line, "/sys") != nullptr;
            fclose(mounts);
            if (found)
                return 1;
        }
        return ::mount("none", "/sys", "sysfs", 0, nullptr) == 0 ? 1 : 0;
    }

    int makeNode(const char *path, unsigned major, unsigned minor) override
    {
        if (::mknod(path, S_IFCHR | 0600, makedev(major, minor)) != 0)
            return -1;
        return ::chmod(path, 0600);
    }

    int open(const char *path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    ssize_t read(int fd, void *buffer, size_t size) override { return ::read(fd, buffer, size); }
    int ioctl(int fd, unsigned long request, void *arg) override { return ::ioctl(fd, request, arg); }
    int close(int fd) override { return ::close(fd); }
};

// ZEPD_USB names a host this build does not have: nothing is ever found.
class MissingUsbHost final : public UsbHost {
public:
    std::string sysfsRoot() override { return "/nonexistent"; }
    std::string nodeRoot() override { return "/nonexistent"; }
    int prepareSysfs() override { return 0; }
    int makeNode(const char *, unsigned, unsigned) override { return fail(); }
    int open(const char *, int) override { return fail(); }
    ssize_t read(int, void *, size_t) override { return fail(); }
    int ioctl(int, unsigned long, void *) override { return fail(); }
    int close(int) override { return fail(); }

private:
    static int fail()
    {
        errno = ENODEV;
        return -1;
    }
};

} // namespace

UsbHost *newLinuxUsbHost()
{
    return new LinuxUsbHost;
}

UsbHost &usbHost()
{
    static UsbHost *host = []() -> UsbHost * {
        const char *choice = getenv("ZEPD_USB");
        if (!choice || !*choice)
            return newLinuxUsbHost();
        if (strcmp(choice, "sim") == 0)
            return newSimUsbHostFromEnvironment();
        fprintf(stderr, "ZEPD_USB=%s: unknown USB host, running without devices\n", choice);
        return new MissingUsbHost;
    }();
    return *host;
}
