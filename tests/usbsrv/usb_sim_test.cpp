// The simulated host must answer as the kernel would, or the server's
// error paths are tested against fiction.
#include "usbsrv/usb_sim.h"

#include "runtime/paths.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class SimHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZEPD_ROOT", root.path().c_str(), 1);
        reloadAppRoot();
        ASSERT_EQ(host.prepareSysfs(), 1);
        mkdir(root.file("dev").c_str(), 0700);
    }
    void TearDown() override
    {
        host.unplugAll();
        unsetenv("ZEPD_ROOT");
        reloadAppRoot();
    }

    int plug(const char *kind, const char *name)
    {
        SimDeviceModel model;
        EXPECT_TRUE(simDeviceModel(kind, model)) << kind;
        return host.plug(model, name);
    }
    // Makes the node as the server would and opens it.
    int openNode(int bus, int devnum, int flags = O_RDWR)
    {
        char path[64];
        snprintf(path, sizeof path, "/%03d", bus);
        std::string dir = root.file("dev/bus");
        mkdir(dir.c_str(), 0700);
        dir += "/usb";
        mkdir(dir.c_str(), 0700);
        dir += path;
        mkdir(dir.c_str(), 0700);
        snprintf(path, sizeof path, "/%03d", devnum);
        const std::string node = dir + path;
        host.makeNode(node.c_str(), 189, 0);
        return host.open(node.c_str(), flags);
    }
    uint32_t pollEvents(int fd)
    {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{EPOLLOUT | EPOLLHUP, {}};
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        epoll_event got{};
        const int n = epoll_wait(ep, &got, 1, 0);
        close(ep);
        return n == 1 ? got.events : 0;
    }
    int ioctlErrno(int fd, unsigned long request, void *arg)
    {
        errno = 0;
        return host.ioctl(fd, request, arg) == 0 ? 0 : errno;
    }

    TempDir root;
    SimUsbHost host;
};

TEST_F(SimHost, PlugWritesSysfsLikeTheKernel)
{
    ASSERT_EQ(plug("hub", "1-1"), 2);
    ASSERT_EQ(plug("keyboard", "1-1.2"), 3);
    const std::string dir = root.file("sys/bus/usb/devices/1-1.2/");
    struct {
        const char *file;
        const char *text;
    } expect[] = {
        {"busnum", "1\n"},       {"devnum", "3\n"},        {"devpath", "1.2\n"},   {"speed", "1.5\n"},
        {"version", " 1.10\n"},  {"idVendor", "046d\n"},   {"idProduct", "c31c\n"}, {"bcdDevice", "6400\n"},
        {"bDeviceClass", "00\n"}, {"dev", "189:2\n"},      {"bMaxPower", "100mA\n"}, {"product", "USB Keyboard\n"},
    };
    for (const auto &e : expect)
        EXPECT_EQ(root.read(std::string("sys/bus/usb/devices/1-1.2/") + e.file), e.text) << e.file;
    EXPECT_EQ(root.read("sys/bus/usb/devices/1-1.2:1.0/bInterfaceClass"), "03\n");
    EXPECT_EQ(root.read("sys/bus/usb/devices/1-1/bDeviceClass"), "09\n");

    EXPECT_TRUE(host.unplug("1-1.2"));
    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_NE(access(root.file("sys/bus/usb/devices/1-1.2:1.0").c_str(), F_OK), 0);
    // A replug numbers the device anew.
    EXPECT_EQ(plug("keyboard", "1-1.2"), 4);
    EXPECT_EQ(plug("keyboard", "1-1.2"), -1);
    EXPECT_EQ(plug("keyboard", "x-1"), -1);
}

TEST_F(SimHost, NodeRequestsAnswerWithKernelErrnos)
{
    const int devnum = plug("vendor", "1-1.1");
    const int kbd = plug("keyboard", "1-1.2");
    const int a = openNode(1, devnum);
    const int b = openNode(1, devnum);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);

    unsigned zero = 0, one = 1, nine = 9;
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_CLAIMINTERFACE, &zero), 0);
    EXPECT_EQ(ioctlErrno(b, USBDEVFS_CLAIMINTERFACE, &zero), EBUSY);
    EXPECT_EQ(ioctlErrno(b, USBDEVFS_RELEASEINTERFACE, &zero), EINVAL);
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_CLAIMINTERFACE, &nine), ENOENT);
    int config = 1;
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_SETCONFIGURATION, &config), EBUSY);
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_RELEASEINTERFACE, &zero), 0);
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_SETCONFIGURATION, &config), 0);
    config = 7;
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_SETCONFIGURATION, &config), EINVAL);
    usbdevfs_setinterface alt{1, 1};
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_SETINTERFACE, &alt), 0);
    alt.altsetting = 5;
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_SETINTERFACE, &alt), EINVAL);
    EXPECT_EQ(ioctlErrno(a, USBFS_BOARD_REQUEST, nullptr), ENOTTY);
    EXPECT_EQ(ioctlErrno(a, USBDEVFS_RESET, nullptr), 0);
    (void)one;

    // The keyboard's interface belongs to the kernel's HID driver.
    const int k = openNode(1, kbd);
    EXPECT_EQ(ioctlErrno(k, USBDEVFS_CLAIMINTERFACE, &zero), EBUSY);

    // A missing node and a node without a device.
    EXPECT_EQ(host.open(root.file("dev/bus/usb/001/099").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    host.makeNode(root.file("dev/bus/usb/001/050").c_str(), 189, 49);
    EXPECT_EQ(host.open(root.file("dev/bus/usb/001/050").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);

    host.close(a);
    host.close(b);
    host.close(k);
}

TEST_F(SimHost, ReadReturnsAllDescriptorsAndControlServesStrings)
{
    const int fd = openNode(1, plug("vendor", "1-1.1"));
    uint8_t buffer[512];
    const ssize_t n = host.read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 18 + 9);
    EXPECT_EQ(buffer[1], 1);
    EXPECT_EQ(buffer[18 + 1], 2);
    EXPECT_EQ(size_t(n), 18u + (buffer[18 + 2] | buffer[18 + 3] << 8));

    uint8_t data[255] = {};
    usbdevfs_ctrltransfer ctrl{0x80, 6, 0x300, 0, 255, 1000, data};
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_CONTROL, &ctrl), 6);
    EXPECT_EQ(data[2] | data[3] << 8, 0x0409);
    EXPECT_EQ(data[4] | data[5] << 8, 0x0407);
    ctrl = {0x80, 6, 0x302, 0x0407, 255, 1000, data};
    const int len = host.ioctl(fd, USBDEVFS_CONTROL, &ctrl);
    ASSERT_EQ(len, 2 + 2 * 10);
    EXPECT_EQ(data[2 + 2 * 9] | data[3 + 2 * 9] << 8, 0x20ac);
    ctrl = {0x80, 6, 0x309, 0x0409, 255, 1000, data};
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_CONTROL, &ctrl), -1);
    EXPECT_EQ(errno, EPIPE);
    host.close(fd);
}

TEST_F(SimHost, NodeIsWritableOnlyWhenUrbsCanBeReapedAndErrsAfterUnplug)
{
    const int fd = openNode(1, plug("vendor", "1-1.1"));
    unsigned zero = 0;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_CLAIMINTERFACE, &zero), 0);
    EXPECT_EQ(pollEvents(fd), 0u);

    uint8_t out[100], in[512];
    for (int i = 0; i < 100; ++i)
        out[i] = uint8_t(i);
    usbdevfs_urb write{}, read{};
    write.type = USBDEVFS_URB_TYPE_BULK;
    write.endpoint = 0x01;
    write.buffer = out;
    write.buffer_length = sizeof out;
    read.type = USBDEVFS_URB_TYPE_BULK;
    read.endpoint = 0x81;
    read.buffer = in;
    read.buffer_length = sizeof in;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, &read), 0);
    EXPECT_EQ(pollEvents(fd), 0u);
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, &write), 0);
    EXPECT_EQ(pollEvents(fd), uint32_t(EPOLLOUT));

    // The OUT transfer completes first; its data comes back on 0x81.
    void *reaped = nullptr;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &write);
    EXPECT_EQ(write.actual_length, 100);
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &read);
    EXPECT_EQ(read.actual_length, 100);
    EXPECT_EQ(in[99], 99);
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pollEvents(fd), 0u);

    // A stalled endpoint fails its URB with EPIPE until the halt is cleared.
    ASSERT_TRUE(host.stall("1-1.1", 0x81));
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, &read), 0);
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(read.status, -EPIPE);
    unsigned ep = 0x81;
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_CLEAR_HALT, &ep), 0);

    // In flight at unplug: reaped with an error, then ENODEV; the node
    // reports an error.
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, &read), 0);
    ASSERT_TRUE(host.unplug("1-1.1"));
    EXPECT_EQ(pollEvents(fd), uint32_t(EPOLLOUT | EPOLLERR));
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(read.status, -ESHUTDOWN);
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ioctlErrno(fd, USBDEVFS_CLAIMINTERFACE, &zero), ENODEV);
    EXPECT_EQ(host.read(fd, in, sizeof in), -1);
    EXPECT_EQ(errno, ENODEV);
    host.close(fd);
}

TEST_F(SimHost, DiscardAndIsochronousUrbs)
{
    const int fd = openNode(1, plug("vendor", "1-1.1"));
    usbdevfs_setinterface alt{1, 1};
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SETINTERFACE, &alt), 0);

    alignas(usbdevfs_urb) uint8_t storage[sizeof(usbdevfs_urb) + 3 * sizeof(usbdevfs_iso_packet_desc)] = {};
    auto *iso = reinterpret_cast<usbdevfs_urb *>(storage);
    uint8_t data[3 * 2048];
    iso->type = USBDEVFS_URB_TYPE_ISO;
    iso->endpoint = 0x83;
    iso->buffer = data;
    iso->buffer_length = sizeof data;
    iso->number_of_packets = 3;
    for (int k = 0; k < 3; ++k)
        iso->iso_frame_desc[k].length = 2048;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, iso), 0);
    void *reaped = nullptr;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(iso->actual_length, 3 * 1024);
    EXPECT_EQ(iso->iso_frame_desc[2].actual_length, 1024u);

    unsigned zero = 0;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_CLAIMINTERFACE, &zero), 0);
    usbdevfs_urb irq{};
    uint8_t report[8];
    irq.type = USBDEVFS_URB_TYPE_INTERRUPT;
    irq.endpoint = 0x82;
    irq.buffer = report;
    irq.buffer_length = sizeof report;
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_SUBMITURB, &irq), 0);
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_DISCARDURB, &irq), 0);
    EXPECT_EQ(host.ioctl(fd, USBDEVFS_DISCARDURB, &irq), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(host.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(irq.status, -ECONNRESET);

    // Wrong type for the endpoint.
    irq.endpoint = 0x81;
    EXPECT_EQ(ioctlErrno(fd, USBDEVFS_SUBMITURB, &irq), EINVAL);
    host.close(fd);
}

TEST_F(SimHost, ControlSocketPlugsAndLists)
{
    const std::string path = root.file("sim.sock");
    ASSERT_TRUE(host.startControl(path));
    std::string out;
    ASSERT_EQ(runCommand("printf 'plug vendor 2-1.3\\nplug nothing 1-1\\nfeed 2-1.3 81 0a0b\\nlist\\n' | "
                         "perl -MIO::Socket::UNIX -e '$s=IO::Socket::UNIX->new(Peer=>$ARGV[0]) or die; "
                         "print $s $_ while <STDIN>; shutdown($s,1); print while <$s>' " + path,
                         &out),
              0);
    EXPECT_EQ(out, "ok 2\nerror unknown device kind\nok\n2-1.3 vendor bus 2 dev 2 0525:a4a0\nok\n");
    host.stopControl();
}

} // namespace
