// The device table: the server's picture of the USB devices on its ports,
// kept current by polling sysfs. Each row keeps the device's identity, its
// descriptor caches, its open node, its owner session and its URB list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <linux/usbdevice_fs.h>

struct ZepSession;

constexpr int USB_TABLE_ROWS = 40;
constexpr int USB_MAX_PORTS = 20;
constexpr size_t USB_TEXT_SIZE = 64;

enum UsbDeviceState : int {
    DEV_EMPTY = 0,
    DEV_REMOVED = 1,
    DEV_PRESENT = 2,
    DEV_OPEN = 3,
};

// The configuration descriptor and the interface numbers of alternate
// setting 0 that set configuration claims.
struct UsbConfigInfo {
    uint8_t descriptor[9] = {};
    uint8_t interfaces[64] = {};
    uint8_t interfaceCount = 0; // numbers stored

    uint8_t numInterfaces() const { return descriptor[4]; }
    uint8_t value() const { return descriptor[5]; }
    uint16_t totalLength() const { return uint16_t(descriptor[2] | descriptor[3] << 8); }
};

struct UsbDescriptorCacheEntry {
    uint8_t index = 0;
    uint16_t language = 0;
    int32_t length = 0; // 0: could not be read, not asked for again
    std::vector<uint8_t> data;
};

// A server URB: one client transfer carried by one or more usbfs URBs (its
// parts), kept in its row's list (oldest first) until its final completion.
struct UrbEntry {
    UrbEntry *next = this;
    UrbEntry *prev = this;
    int row = -1;
    uint32_t tag = 0xAFFE;
    uint32_t flags = 0;
    uint8_t endpoint = 0;
    uint32_t word0 = 0;
    int bytesLeft = 0;
    int partCount = 0;
    int partsDone = 0;
    int partsDiscarded = 0;
    // A submission failure was answered: no completion follows.
    bool answered = false;
    std::vector<usbdevfs_urb *> parts; // each with its iso packets behind it
    std::vector<uint8_t> inKernel;     // per part: submitted, not yet reaped

    bool empty() const { return next == this; }
    void unlink();
    // Unlinks and destroys an entry whose parts are all done, or any entry
    // once its row's node is closed; otherwise discards its outstanding parts
    // and leaves it listed until they are reaped.
    static void free(UrbEntry *entry);
    // Frees the parts and their buffers; the entry goes.
    static void destroy(UrbEntry *entry);
};
enum UrbFlags : uint32_t {
    URB_PREPARED = 0x1,
    URB_BUSY = 0x2,
    URB_DISCARDED = 0x8,
    URB_SENT = 0x10,
    URB_ERROR = 0x10000000,
    URB_ABORT = 0x20000000,
};

// Endpoint count slots: direction IN 0..3, OUT 4..7, by transfer type.
enum { EP_COUNT_SLOTS = 8 };

struct UsbDevice {
    UsbDevice();
    ~UsbDevice();
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;

    int state = DEV_EMPTY;
    int speed = 0;
    uint8_t rescanMark = 0;
    int busNumber = 0;
    int level = 0;
    int pathId = 0;
    int deviceNumber = 0;
    int versionMajor = 0, versionMinor = 0;
    int deviceClass = 0, deviceSubClass = 0;
    int vendorId = 0, productId = 0;
    int bcdDeviceHigh = 0, bcdDeviceLow = 0;
    char manufacturer[USB_TEXT_SIZE] = {};
    char product[USB_TEXT_SIZE] = {};
    char serial[USB_TEXT_SIZE] = {};
    int maxPower = 0;
    int major = 0, minor = 0;
    int node = -1;
    uint8_t resetPending = 0;
    uint32_t removalTick = 0;
    int port = 0;
    pthread_mutex_t mutex;
    uint8_t languageKnown = 0;
    uint16_t languageId = 0;
    uint8_t deviceDescriptor[18] = {};
    int activeConfig = -1;
    std::vector<UsbConfigInfo> configs;
    std::vector<UsbDescriptorCacheEntry> descriptorCache; // newest first
    uint8_t endpointCounts[EP_COUNT_SLOTS] = {};
    uint8_t configsSeen = 0;
    uint8_t interfacesSeen = 0;
    uint8_t videoStream = 0;
    ZepSession *nodeWatch = nullptr;
    ZepSession *owner = nullptr;
    UrbEntry urbList;

    // Resets every field to the empty row (mutex and URB list head kept).
    void init();
    // Under the row mutex: frees the caches and resets the row.
    void clear();
    int lock();
    void unlock();

    // Copies a scanned device's identity into this row (not mutex, list, caches).
    void copyIdentity(const UsbDevice &scanned);
    bool sameDevice(const UsbDevice &scanned, int renumberDepth);

    // "/dev/bus/usb/BBB/DDD" of the row.
    std::string nodePath() const;
    // Opens the node: into *out when given (a second descriptor), else into
    // the row's node when it is closed (an open node gives 0). A failed open
    // that means the device is gone marks the row removed. 1 or 0.
    int openNode(int flags, int *out = nullptr);
    int closeNode();

    // Descriptor caches (fed by the scan and by descriptor requests).
    int cachedDescriptor(uint16_t language, uint8_t index, uint8_t *out, size_t size) const;
    void cacheDescriptor(uint16_t language, uint8_t index, const uint8_t *data, int32_t length);
    int loadDescriptors();

    // Fails the URBs, closes the node, releases the port and tells the owner
    // (ZEP_DEVICE_REMOVED); the row becomes present. Only for an open row.
    void unplug();
    // Discards every URB not yet discarded and completes those that thereby
    // got aborted to the owner.
    void flushAborted();
    // Discards the outstanding parts of an entry; true when all are covered.
    bool discardUrb(UrbEntry *entry);
    // The oldest entry of the endpoint (-1: any) with one of the flags (0: any).
    UrbEntry *findUrbByEndpoint(int endpoint, uint32_t mask);
    UrbEntry *findUrbByTag(uint32_t tag);
    // Destroys every entry; only with the node closed (nothing in the kernel).
    void dropUrbs();
    // The owner record of an IPv4 owner into out (size above 8): 9; else 0.
    int ownerAddress(uint8_t *out, size_t size);

    uint16_t vendorFromDescriptor() const { return uint16_t(deviceDescriptor[8] | deviceDescriptor[9] << 8); }
    uint16_t productFromDescriptor() const { return uint16_t(deviceDescriptor[10] | deviceDescriptor[11] << 8); }
};

extern UsbDevice usbDeviceTable[USB_TABLE_ROWS];
extern int deviceTableSize;
extern int renumberDepth;
// Number of existing UrbEntry objects.
extern int urbPopulation;

// Sets the table size and renumber depth of the product.
void setDeviceTableForProduct(int productId);

bool validRow(int row);
bool validRowSlot(int row, int port);
// The table's reader mutex: 1 locks, 0 unlocks.
void lockDeviceTable(int lock);

// Port number of a device on that bus and device path, or -1 when the
// device is not on a shared port of the product.
int mapPortSlot(int productId, int bus, const char *devicePath);
// Speed code from sysfs "speed".
int speedFromSysfs(const char *text);
// Identity of a device path: its level and path id.
void devicePathId(const char *devicePath, int *level, int *pathId);

// Sysfs and node preparation; the scans.
int prepareUsbFs();
int rescanDevices();
int scanSysfs();
int readSysfsDevice(const char *directory, UsbDevice &row);
int createDeviceNode(const UsbDevice &row);
int addScannedDevice(const UsbDevice &scanned);
// Fills empty manufacturer/product texts from the USB ID file.
void lookUpUsbIds(const char *path, UsbDevice &row);

// Text of a row by kind (1 manufacturer ... 7 idVendor), -1 for a row that
// is outside the table or neither present nor open.
int getUsbDeviceInfo(int row, int kind, char *destination, size_t size);
