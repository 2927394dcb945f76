#include "usbsrv/usb_device.h"

#include "runtime/gpio_device.h"
#include "usbsrv/usb_descriptors.h"
#include "usbsrv/usb_host.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/zep_requests.h"
#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>

UsbDevice usbDeviceTable[USB_TABLE_ROWS];
int deviceTableSize = 5;
int renumberDepth = 1;
int urbPopulation = 0;

namespace {

std::mutex tableReaderMutex;

struct ProductTable {
    int productId;
    int tableSize;
    int renumberDepth;
};
constexpr ProductTable kProductTables[] = {
    {346, 6, 2}, {357, 6, 2}, {347, 12, 0}, {366, 12, 0}, {367, 12, 0}, {353, 40, 2}, {356, 16, 2}, {365, 10, 0},
};

// Device-path components p1.p2.p3; missing ones are 0.
void pathComponents(const char *path, int p[3])
{
    p[0] = p[1] = p[2] = 0;
    const char *s = path;
    for (int i = 0; i < 3 && *s; ++i) {
        p[i] = atoi(s);
        s = strchr(s, '.');
        if (!s)
            break;
        ++s;
    }
}

} // namespace

void UrbEntry::unlink()
{
    prev->next = next;
    next->prev = prev;
    next = prev = this;
}

UsbDevice::UsbDevice()
{
    // Recursive: a row operation may reach another that locks the row.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    init();
}

UsbDevice::~UsbDevice()
{
    pthread_mutex_destroy(&mutex);
}

void UsbDevice::init()
{
    state = DEV_EMPTY;
    speed = 0;
    rescanMark = 0;
    busNumber = level = pathId = deviceNumber = 0;
    versionMajor = versionMinor = 0;
    deviceClass = deviceSubClass = 0;
    vendorId = productId = 0;
    bcdDeviceHigh = bcdDeviceLow = 0;
    manufacturer[0] = product[0] = serial[0] = 0;
    maxPower = major = minor = 0;
    node = -1;
    resetPending = 0;
    removalTick = 0;
    port = 0;
    languageKnown = 0;
    languageId = 0;
    memset(deviceDescriptor, 0, sizeof deviceDescriptor);
    activeConfig = -1;
    configs.clear();
    descriptorCache.clear();
    memset(endpointCounts, 0, sizeof endpointCounts);
    endpointCounts[0] = endpointCounts[4] = 1; // endpoint 0
    configsSeen = interfacesSeen = videoStream = 0;
    nodeWatch = nullptr;
    owner = nullptr;
    dropUrbs();
}

void UsbDevice::clear()
{
    const int locked = lock();
    if (nodeWatch)
        removeWatch(&nodeWatch);
    if (node >= 0)
        usbHost().close(node);
    init();
    if (locked)
        unlock();
}

int UsbDevice::lock()
{
    const int error = pthread_mutex_lock(&mutex);
    if (error) {
        fprintf(stderr, "%s error:0x%x", "muxIn", error);
        return 0;
    }
    return 1;
}

void UsbDevice::unlock()
{
    pthread_mutex_unlock(&mutex);
}

void UsbDevice::copyIdentity(const UsbDevice &s)
{
    speed = s.speed;
    busNumber = s.busNumber;
    level = s.level;
    pathId = s.pathId;
    deviceNumber = s.deviceNumber;
    versionMajor = s.versionMajor;
    versionMinor = s.versionMinor;
    deviceClass = s.deviceClass;
    deviceSubClass = s.deviceSubClass;
    vendorId = s.vendorId;
    productId = s.productId;
    bcdDeviceHigh = s.bcdDeviceHigh;
    bcdDeviceLow = s.bcdDeviceLow;
    memcpy(manufacturer, s.manufacturer, sizeof manufacturer);
    memcpy(product, s.product, sizeof product);
    memcpy(serial, s.serial, sizeof serial);
    maxPower = s.maxPower;
    major = s.major;
    minor = s.minor;
    port = s.port;
}

bool UsbDevice::sameDevice(const UsbDevice &s, int depth)
{
    const int locked = lock();
    bool same = busNumber == s.busNumber && level == s.level && pathId == s.pathId &&
                versionMajor == s.versionMajor && versionMinor == s.versionMinor && deviceClass == s.deviceClass &&
                deviceSubClass == s.deviceSubClass && vendorId == s.vendorId && productId == s.productId &&
                bcdDeviceHigh == s.bcdDeviceHigh && bcdDeviceLow == s.bcdDeviceLow;
    if (same && deviceNumber != s.deviceNumber) {
        if (level > depth)
            deviceNumber = s.deviceNumber; // renumbered behind a hub: the same device
        else
            same = false;
    }
    if (same)
        rescanMark = 0;
    if (locked)
        unlock();
    return same;
}

std::string UsbDevice::nodePath() const
{
    char tail[16];
    snprintf(tail, sizeof tail, "/%03d/%03d", busNumber & 0x3ff, deviceNumber & 0x3ff);
    return usbHost().nodeRoot() + tail;
}

int UsbDevice::openNode(int flags, int *out)
{
    if (!out && node >= 0)
        return 0;
    const int fd = usbHost().open(nodePath().c_str(), flags);
    if (fd < 0) {
        // Only these say the device is gone; a refused open (EACCES, EBUSY,
        // no memory) leaves the row as it is.
        const int error = errno;
        if ((error == ENOENT || error == ENODEV || error == ENXIO) && (state == DEV_PRESENT || state == DEV_OPEN)) {
            deviceRemovedStatus(int(this - usbDeviceTable));
            state = DEV_REMOVED;
            removalTick = uint32_t(getTicks());
        }
        errno = error;
        return 0;
    }
    if (out)
        *out = fd;
    else
        node = fd;
    return 1;
}

int UsbDevice::closeNode()
{
    if (node < 0)
        return 0;
    usbHost().close(node);
    node = -1;
    return -1;
}

int UsbDevice::cachedDescriptor(uint16_t language, uint8_t index, uint8_t *out, size_t size) const
{
    for (const auto &e : descriptorCache) {
        if (e.index != index || e.language != language)
            continue;
        const size_t n = std::min(size, e.data.size());
        if (n && out)
            memcpy(out, e.data.data(), n);
        return e.length;
    }
    return -1;
}

void UsbDevice::cacheDescriptor(uint16_t language, uint8_t index, const uint8_t *data, int32_t length)
{
    UsbDescriptorCacheEntry e;
    e.index = index;
    e.language = language;
    e.length = data && length > 0 ? length : 0;
    if (e.length)
        e.data.assign(data, data + length);
    descriptorCache.insert(descriptorCache.begin(), std::move(e));
}

int UsbDevice::loadDescriptors()
{
    if (!openNode(O_RDWR))
        return 0;
    int ok = fetchDescriptors(*this);
    if (ok) {
        char text[256];
        const uint8_t indexes[] = {deviceDescriptor[14], deviceDescriptor[15], deviceDescriptor[16]};
        for (uint8_t index : indexes)
            if (index)
                readStringDescriptor(*this, index, text, sizeof text);
        if (versionMajor > 1 && !(vendorId == 0x088e && productId == 0x5036))
            readStringDescriptor(*this, 0xEE, text, sizeof text);
    }
    closeNode();
    return ok;
}

int UsbDevice::ownerAddress(uint8_t *out, size_t size)
{
    if (state != DEV_OPEN || !owner || size <= 8)
        return 0;
    const int locked = lock();
    sockaddr_storage address{};
    const socklen_t n = owner ? peerAddress(*owner, reinterpret_cast<sockaddr *>(&address), sizeof address) : 0;
    if (locked)
        unlock();
    if (n == 0 || address.ss_family != AF_INET)
        return 0;
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    zepEncodeOwnerRecord(reinterpret_cast<const uint8_t *>(&v4->sin_addr), out);
    return int(ZEP_OWNER_RECORD_SIZE);
}

void setDeviceTableForProduct(int productId)
{
    deviceTableSize = 5;
    renumberDepth = 1;
    for (const auto &p : kProductTables)
        if (p.productId == productId) {
            deviceTableSize = p.tableSize;
            renumberDepth = p.renumberDepth;
        }
}

bool validRow(int row)
{
    return row >= 0 && row < deviceTableSize;
}

bool validRowSlot(int row, int port)
{
    if (!validRow(row))
        return false;
    const UsbDevice &d = usbDeviceTable[row];
    return d.port == port && (d.state == DEV_PRESENT || d.state == DEV_OPEN);
}

void lockDeviceTable(int lock)
{
    if (lock)
        tableReaderMutex.lock();
    else
        tableReaderMutex.unlock();
}

int mapPortSlot(int productId, int bus, const char *devicePath)
{
    if (!devicePath || !*devicePath)
        return -1;
    int p[3];
    pathComponents(devicePath, p);
    switch (productId) {
    case 346:
    case 357:
        return p[1] <= 2 ? p[1] : -1;
    case 347:
        return bus == 2 ? 3 - p[0] : bus == 3 ? 1 : bus == 1 ? 3 : 0;
    case 353:
        return (p[0] - 1) * 5 + p[1];
    case 356:
        return p[1] <= 6 ? p[1] : p[2] + 6;
    case 365:
        return bus == 3 || bus == 4 ? 2 : 1;
    case 366:
    case 367:
        if (p[1] > 3)
            return -1;
        return bus == 1 || bus == 2 ? p[1] : 0;
    case 370:
        if (p[1] > 4)
            return -1;
        return bus == 1 || bus == 2 ? p[1] : p[1] + 4; // other buses like the USB 3 bus
    default:
        return -1;
    }
}

int speedFromSysfs(const char *text)
{
    if (!text || !*text)
        return 2;
    if (text[1] == '.')
        return 1;
    switch (text[0]) {
    case '1': return 2;
    case '4': return 3;
    case '5': return 5;
    default: return 2;
    }
}

void devicePathId(const char *path, int *level, int *pathId)
{
    int id = 0, lev = 1;
    for (int i = 0; path && path[i] && i < 64; ++i) {
        if (path[i] == '.') {
            id = int(uint32_t(id) << 4);
            ++lev;
        } else {
            id ^= atoi(path + i);
        }
    }
    *level = lev;
    *pathId = id;
}

int getUsbDeviceInfo(int row, int kind, char *destination, size_t size)
{
    if (row < 0 || row >= deviceTableSize || !destination || size == 0)
        return -1;
    UsbDevice &d = usbDeviceTable[row];
    if (d.state != DEV_PRESENT && d.state != DEV_OPEN)
        return -1;
    std::lock_guard guard(tableReaderMutex);
    destination[0] = 0;
    auto copyIfFits = [&](const char *text) {
        if (strlen(text) < size)
            strcpy(destination, text);
    };
    switch (kind) {
    case 1: copyIfFits(d.manufacturer); break;
    case 2: copyIfFits(d.product); break;
    case 3: copyIfFits(d.serial); break;
    case 4: {
        uint8_t record[ZEP_OWNER_RECORD_SIZE];
        if (d.ownerAddress(record, sizeof record) == int(ZEP_OWNER_RECORD_SIZE))
            snprintf(destination, size, "%03d.%03d.%03d.%03d", record[5], record[6], record[7], record[8]);
        else
            snprintf(destination, size, "----");
        break;
    }
    case 5:
        if (d.state == DEV_OPEN && size > 1)
            strcpy(destination, "1");
        break;
    case 6: snprintf(destination, size, "0x%04X", d.productFromDescriptor()); break;
    case 7: snprintf(destination, size, "0x%04X", d.vendorFromDescriptor()); break;
    default: snprintf(destination, size, "id err !!"); break;
    }
    return int(strlen(destination));
}
