// The simulated USB host (ZEPD_USB=sim). Devices are data: a device model
// gives its descriptors, strings and sysfs texts; plugging one writes its
// sysfs directory under ZEPD_ROOT's "/sys" and lets its usbfs node open.
// Node requests are answered as usbfs would, errno values included; a node
// descriptor is the write end of a pipe kept full while nothing can be
// reaped, so epoll reports it writable exactly when URBs wait, and with an
// error after unplug. Tests drive it in-process; process tests and people
// use the control socket "/var/run/usbsim.sock" (one command per line:
// "plug <kind> <bus>-<path>", "unplug <bus>-<path>", "feed <bus>-<path>
// <endpoint> <hex>", "stall <bus>-<path> <endpoint>", "isofault <bus>-<path>
// <endpoint> <packet> <status>", "stick|unstick <bus>-<path> <endpoint>",
// "list", "log").
#pragma once

#include "usbsrv/usb_host.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct SimEndpoint {
    uint8_t address = 0;
    uint8_t attributes = 0; // bits 0..1: transfer type
    uint16_t maxPacket = 64;
    uint8_t interval = 0;
};

struct SimInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0xff;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t stringIndex = 0;
    bool kernelDriver = false; // bound to a kernel driver: claims get EBUSY
    std::vector<SimEndpoint> endpoints;
};

struct SimConfig {
    uint8_t value = 1;
    uint8_t stringIndex = 0;
    uint8_t attributes = 0x80;
    uint8_t maxPower = 50; // in 2 mA units
    std::vector<SimInterface> interfaces;
};

struct SimDeviceModel {
    std::string kind;
    uint16_t bcdUSB = 0x0200;
    uint8_t cls = 0, subclass = 0, protocol = 0, maxPacket0 = 64;
    uint16_t vendor = 0, product = 0, bcdDevice = 0x0100;
    uint8_t iManufacturer = 0, iProduct = 0, iSerial = 0;
    std::string speed = "480"; // sysfs "speed"
    std::vector<uint16_t> languages;                          // string descriptor 0
    std::map<std::pair<uint16_t, uint8_t>, std::string> strings; // {language, index}
    std::string sysManufacturer, sysProduct, sysSerial;       // empty: file absent
    std::vector<SimConfig> configs;
    std::vector<uint8_t> raw;        // when set: what a node read returns, as given
    bool controlTimesOut = false;    // every control transfer fails with ETIMEDOUT

    // Device descriptor and every configuration, as a node read returns them.
    std::vector<uint8_t> descriptors() const;
    std::vector<uint8_t> configDescriptor(size_t index) const;
};

// The built-in devices: "vendor" (high speed, bulk loopback 0x01/0x81,
// interrupt IN 0x82, isochronous 0x83/0x03, strings in two languages),
// "keyboard" (low-speed HID), "twoconfig", "hub", "superspeed",
// "malformed", and "ids:vvvv:pppp" (a plain bulk device with those ids, for
// the quirk devices). False for an unknown kind.
bool simDeviceModel(const std::string &kind, SimDeviceModel &out);

class SimUsbHost final : public UsbHost {
public:
    SimUsbHost();
    ~SimUsbHost() override;

    std::string sysfsRoot() override;
    int prepareSysfs() override;
    std::string nodeRoot() override;
    int makeNode(const char *path, unsigned major, unsigned minor) override;
    int open(const char *path, int flags) override;
    ssize_t read(int fd, void *buffer, size_t size) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int close(int fd) override;

    // sysName "<bus>-<port path>", e.g. "1-1.2". The device number (the
    // bus's next one), or -1 when the name is bad or taken.
    int plug(const SimDeviceModel &model, const std::string &sysName);
    bool unplug(const std::string &sysName);
    // Queues data for an IN endpoint (interrupt reports, bulk data).
    bool feed(const std::string &sysName, uint8_t endpoint, const std::vector<uint8_t> &data);
    bool stall(const std::string &sysName, uint8_t endpoint);
    // The next iso URB of the endpoint gets this status in that packet.
    bool isoFault(const std::string &sysName, uint8_t endpoint, int packet, int status);
    // OUT URBs of a stuck endpoint never complete (a device that times out).
    bool stick(const std::string &sysName, uint8_t endpoint, bool stuck);
    void unplugAll();
    std::string list();
    // Requests that change a device ("RESET 1-1.2", "SETCONFIG 1-1.2 1", ...).
    std::vector<std::string> takeLog();

    // One control command as the socket takes it; the reply line(s).
    std::string command(const std::string &line);
    bool startControl(const std::string &socketPath);
    void stopControl();

    struct Device;
    struct Node;

private:
    int completeReady(Device &device);
    void updateReadiness(Node &node);
    void writeSysfs(const Device &device);
    int controlRequest(Node &node, usbdevfs_ctrltransfer &ctrl);
    int submitUrb(Node &node, usbdevfs_urb *urb);
    void progress(Device &device);
    void finish(Node &node, size_t pendingIndex, int status);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Device>> devices_; // by sysName
    std::map<int, std::unique_ptr<Node>> nodes_;             // by descriptor
    std::map<int, int> nextDevnum_;                          // by bus
    std::vector<std::string> log_;
    int controlFd_ = -1;
    int controlStop_[2] = {-1, -1};
    std::thread controlThread_;
};

// The process's simulated host, or null when another host runs.
SimUsbHost *simUsbHost();
// From ZEPD_USB_PLUG ("kind@bus-path,..."), with the control socket.
UsbHost *newSimUsbHostFromEnvironment();
