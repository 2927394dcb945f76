// The seam between the USB server and the kernel's USB host: the sysfs tree
// the scan reads, the usbfs device nodes and their requests. The real host
// makes the system calls; the simulated host (ZEPD_USB=sim) answers them as
// the kernel would. Results follow the system calls: -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>
#include <sys/types.h>

#include <linux/usbdevice_fs.h>

// The vendor kernel's own usbfs request ('U' 30, no data); a stock kernel
// answers ENOTTY.
constexpr unsigned long USBFS_BOARD_REQUEST = 0x551e;

class UsbHost {
public:
    virtual ~UsbHost() = default;

    // Directory holding "bus/usb/devices" ("/sys" on the appliance).
    virtual std::string sysfsRoot() = 0;
    // Mounts sysfs there when it is missing; 1 ready, 0 failure.
    virtual int prepareSysfs() = 0;
    // Directory of the usbfs nodes ("/dev/bus/usb").
    virtual std::string nodeRoot() = 0;

    virtual int makeNode(const char *path, unsigned major, unsigned minor) = 0;
    virtual int open(const char *path, int flags) = 0;
    virtual ssize_t read(int fd, void *buffer, size_t size) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int close(int fd) = 0;
};

// The process's USB host, chosen once from ZEPD_USB: unset or empty is the
// kernel, "sim" the simulated host; any other value is refused (a host
// without devices), never silently replaced.
UsbHost &usbHost();

UsbHost *newLinuxUsbHost();
