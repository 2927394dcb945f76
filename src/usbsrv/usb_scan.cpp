// The sysfs scan: keeps the device table current by polling
// "/sys/bus/usb/devices" (no hot-plug events).
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "runtime/paths.h"
#include "runtime/task.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_host.h"
#include "usbsrv/usb_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex scanMutex;
std::mutex attrMutex;

// Up to 64 bytes of a sysfs file, one trailing newline dropped; false when
// it cannot be read.
bool readSysfsText(const std::string &path, char *out, size_t size)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buffer[65];
    const size_t n = fread(buffer, 1, 64, f);
    fclose(f);
    buffer[n] = 0;
    buffer[strcspn(buffer, "\n")] = 0;
    snprintf(out, size, "%s", buffer);
    return true;
}

void readSysfsAttr(int *out, const std::string &path, bool hexadecimal)
{
    std::lock_guard lock(attrMutex);
    char text[65];
    if (readSysfsText(path, text, sizeof text))
        *out = int(strtol(text, nullptr, hexadecimal ? 16 : 10));
}

void readDeviceClass(const std::string &dir, UsbDevice &row)
{
    readSysfsAttr(&row.deviceClass, dir + "/bDeviceClass", true);
    readSysfsAttr(&row.deviceSubClass, dir + "/bDeviceSubClass", true);
}

int readInterfaceClass(const std::string &dir)
{
    int cls = -1;
    readSysfsAttr(&cls, dir + "/bInterfaceClass", false);
    return cls;
}

bool hideHid()
{
    Param *p = ptable.find("zep_hid");
    return p && p->isOff();
}

std::string devicesDir()
{
    return usbHost().sysfsRoot() + "/bus/usb/devices";
}

} // namespace

int prepareUsbFs()
{
    if (!usbHost().prepareSysfs())
        return 0;
    // The process keeps its umask 077: modes are set explicitly.
    const std::string root = usbHost().nodeRoot();
    const std::string bus = root.substr(0, root.rfind('/'));
    for (const std::string &dir : {bus, root}) {
        if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
            chmod(dir.c_str(), 0755);
    }
    return 1;
}

int readSysfsDevice(const char *directory, UsbDevice &row)
{
    const std::string dir(directory);
    readSysfsAttr(&row.busNumber, dir + "/busnum", false);
    readSysfsAttr(&row.deviceNumber, dir + "/devnum", false);
    readSysfsAttr(&row.maxPower, dir + "/bMaxPower", false);
    int bcdDevice = 0;
    readSysfsAttr(&bcdDevice, dir + "/bcdDevice", true);
    readSysfsAttr(&row.productId, dir + "/idProduct", true);
    readSysfsAttr(&row.vendorId, dir + "/idVendor", true);
    if (row.vendorId == 0x0424 && row.productId == 0x2740)
        return 0;

    char dev[65] = {}, speed[65] = {}, version[65] = {}, devpath[65] = {};
    readSysfsText(dir + "/dev", dev, sizeof dev);
    readSysfsText(dir + "/product", row.product, sizeof row.product);
    readSysfsText(dir + "/serial", row.serial, sizeof row.serial);
    readSysfsText(dir + "/speed", speed, sizeof speed);
    readSysfsText(dir + "/version", version, sizeof version);
    readSysfsText(dir + "/devpath", devpath, sizeof devpath);
    readSysfsText(dir + "/manufacturer", row.manufacturer, sizeof row.manufacturer);

    if (sscanf(dev, "%d:%d", &row.major, &row.minor) != 2)
        return 0;
    row.speed = speedFromSysfs(speed);
    row.port = mapPortSlot(int(productParams.product_id), row.busNumber, devpath);
    if (row.port < 0)
        return 0;
    devicePathId(devpath, &row.level, &row.pathId);
    sscanf(version, "%d.%02d", &row.versionMajor, &row.versionMinor);
    row.bcdDeviceHigh = (bcdDevice >> 8) & 0xff;
    row.bcdDeviceLow = bcdDevice & 0xff;
    return 1;
}

int createDeviceNode(const UsbDevice &row)
{
    char bus[16];
    snprintf(bus, sizeof bus, "/%03d", row.busNumber & 0x3ff);
    const std::string dir = usbHost().nodeRoot() + bus;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return 0;
        chmod(dir.c_str(), 0755);
    }
    const std::string node = row.nodePath();
    if (stat(node.c_str(), &st) == 0)
        return 1;
    return usbHost().makeNode(node.c_str(), unsigned(row.major), unsigned(row.minor)) == 0 ? 1 : 0;
}

void lookUpUsbIds(const char *path, UsbDevice &row)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char line[128];
    bool inVendor = false;
    while (fgets(line, sizeof line, f)) {
        const bool longLine = !strchr(line, '\n') && !feof(f);
        if (line[0] == '\t') {
            unsigned id = 0;
            if (inVendor && sscanf(line, "\t%04x", &id) == 1 && int(id) == row.productId && strlen(line) > 7) {
                snprintf(row.product, sizeof row.product, "%.63s", line + 7);
                row.product[strcspn(row.product, "\n")] = 0;
            }
        } else {
            if (inVendor)
                break;
            unsigned id = 0;
            if (line[0] != '#' && sscanf(line, "%04x", &id) == 1 && int(id) == row.vendorId && strlen(line) > 6 &&
                line[4] == ' ') {
                inVendor = true;
                snprintf(row.manufacturer, sizeof row.manufacturer, "%.63s", line + 6);
                row.manufacturer[strcspn(row.manufacturer, "\n")] = 0;
            }
        }
        // The rest of a line longer than the buffer is no line of its own.
        while (longLine && fgets(line, sizeof line, f) && !strchr(line, '\n')) {
        }
    }
    fclose(f);
}

int addScannedDevice(const UsbDevice &scanned)
{
    int freeRow = -1;
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if (d.state == DEV_EMPTY) {
            if (freeRow < 0)
                freeRow = row;
            continue;
        }
        if (d.sameDevice(scanned, renumberDepth))
            return 0;
    }
    if (freeRow < 0)
        return -1;
    UsbDevice &d = usbDeviceTable[freeRow];
    d.copyIdentity(scanned);
    d.state = DEV_PRESENT;
    d.rescanMark = 0;
    if (!d.loadDescriptors())
        return -1;
    if (!d.manufacturer[0] || !d.product[0])
        lookUpUsbIds(appPath("/romfs/usb.ids").c_str(), d);
    devicePluggedStatus(freeRow);
    return 1;
}

int scanSysfs()
{
    UsbDevice scratch;
    const bool hidden = hideHid();
    const std::string base = devicesDir();
    glob_t found{};
    const int rc = glob((base + "/[1-9]*").c_str(), 0, nullptr, &found);
    if (rc != 0 && rc != GLOB_NOMATCH)
        fprintf(stderr, "scanSysfs: glob %s failed (%d)\n", base.c_str(), rc);
    int added = 0;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.find(':') != std::string::npos)
            continue;
        scratch.clear();
        readDeviceClass(path, scratch);
        if (scratch.deviceClass == 9 && scratch.deviceSubClass == 0)
            continue;
        if (hidden) {
            bool hid = scratch.deviceClass == 3;
            for (size_t k = 0; !hid && k < found.gl_pathc; ++k) {
                const std::string other = found.gl_pathv[k];
                const size_t colon = other.rfind(':');
                if (colon != std::string::npos && other.compare(0, colon, path) == 0 && colon == path.size())
                    hid = readInterfaceClass(other) == 3;
            }
            if (hid)
                continue;
        }
        if (!readSysfsDevice(path.c_str(), scratch))
            continue;
        createDeviceNode(scratch);
        scratch.state = DEV_PRESENT;
        if (addScannedDevice(scratch) == 1)
            ++added;
    }
    globfree(&found);
    return added;
}

int rescanDevices()
{
    if (!scanMutex.try_lock()) {
        // Another scan runs: wait for it, serving messages, then skip.
        Task *task = currentTask();
        while (!scanMutex.try_lock()) {
            if (task)
                task->wait(20, -1);
            else
                usleep(200 * 1000);
        }
        scanMutex.unlock();
        return 0;
    }
    const uint32_t now = uint32_t(getTicks());
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if (d.state == DEV_REMOVED && now - d.removalTick > 99)
            d.clear();
        d.rescanMark = d.state == DEV_PRESENT || d.state == DEV_OPEN;
    }
    const int added = scanSysfs();
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if (!d.rescanMark)
            continue;
        d.rescanMark = 0;
        deviceRemovedStatus(row);
        if (d.state == DEV_OPEN)
            d.unplug();
        d.state = DEV_REMOVED;
        d.removalTick = uint32_t(getTicks());
    }
    scanMutex.unlock();
    return added;
}
