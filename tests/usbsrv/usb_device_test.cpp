// The device table against the simulated host: scan, port mapping, nodes,
// descriptors, names, removal and the row accessors.
#include "usb_fixture.h"
#include "usbsrv/usb_descriptors.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/usb_sim.h"
#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/gpio_device.h"
#include "runtime/paths.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class DeviceTable : public SimTable {};

TEST(PortMapping, PerProduct)
{
    struct Case {
        int product, bus;
        const char *path;
        int port;
    } cases[] = {
        {346, 1, "1.2", 2},  {346, 1, "1.3", -1}, {357, 1, "1", 0},     {347, 2, "1", 2},     {347, 2, "2.1", 1},
        {347, 3, "1", 1},    {347, 1, "4", 3},    {347, 5, "1", 0},     {353, 1, "1.1", 1},   {353, 1, "2.3", 8},
        {353, 1, "1", 0},    {356, 1, "1.6", 6},  {356, 1, "1.7.2", 8}, {365, 3, "1", 2},     {365, 1, "1", 1},
        {366, 1, "1.3", 3},  {366, 1, "1.4", -1}, {367, 3, "1.2", 0},   {370, 1, "1.4", 4},   {370, 3, "1.2", 6},
        {370, 4, "1.1", 5},  {370, 1, "1.5", -1}, {999, 1, "1.1", -1},  {353, 1, "", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mapPortSlot(c.product, c.bus, c.path), c.port) << c.product << " " << c.bus << "-" << c.path;

    struct Speed {
        const char *text;
        int code;
    } speeds[] = {{"1.5", 1}, {"12", 2}, {"480", 3}, {"5000", 5}, {"10000", 2}, {"", 2}, {"20000", 2}};
    for (const auto &s : speeds)
        EXPECT_EQ(speedFromSysfs(s.text), s.code) << s.text;

    int level = 0, id = 0;
    devicePathId("1.12", &level, &id);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(id, 30);
    devicePathId("3", &level, &id);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(id, 3);

    struct Table {
        int product, size, depth;
    } tables[] = {{346, 6, 2}, {347, 12, 0}, {353, 40, 2}, {356, 16, 2}, {365, 10, 0}, {367, 12, 0}, {1, 5, 1}};
    for (const auto &t : tables) {
        setDeviceTableForProduct(t.product);
        EXPECT_EQ(deviceTableSize, t.size);
        EXPECT_EQ(renumberDepth, t.depth);
    }
}

TEST_F(DeviceTable, ScanEntersDevicesWithNodesDescriptorsAndNames)
{
    plug("hub", "1-1");
    plug("vendor", "1-1.1");
    plug("keyboard", "1-1.2");
    plug("twoconfig", "1-1.3");
    plug("superspeed", "2-1.4");
    plug("malformed", "1-2.1");
    EXPECT_EQ(rescanDevices(), 4); // the malformed one is present but not counted

    EXPECT_EQ(rowOf(0x0424, 0x2514), -1); // the hub
    const int vendor = rowOf(0x0525, 0xa4a0);
    ASSERT_GE(vendor, 0);
    const UsbDevice &v = usbDeviceTable[vendor];
    EXPECT_EQ(v.port, 1);
    EXPECT_EQ(v.speed, 3);
    EXPECT_EQ(v.level, 2);
    EXPECT_EQ(v.versionMajor, 2);
    EXPECT_EQ(v.maxPower, 500);
    EXPECT_STREQ(v.manufacturer, "Netchip Technology, Inc.");
    EXPECT_STREQ(v.product, "Linux-USB \"Gadget Zero\"");
    EXPECT_STREQ(v.serial, "SIM0001");
    EXPECT_EQ(v.node, -1);
    ASSERT_EQ(v.configs.size(), 1u);
    EXPECT_EQ(v.configs[0].value(), 1);
    ASSERT_EQ(v.configs[0].interfaceCount, 2);
    EXPECT_EQ(v.configs[0].interfaces[1], 1);
    EXPECT_EQ(v.interfacesSeen, 3); // alternate setting 1 counted too
    // IN: ctrl iso bulk int, OUT: ctrl iso bulk int
    const uint8_t counts[8] = {1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(memcmp(v.endpointCounts, counts, 8), 0);
    uint8_t cached[64];
    EXPECT_GT(v.cachedDescriptor(0x0409, 2, cached, sizeof cached), 0);
    EXPECT_EQ(v.cachedDescriptor(0x0409, 0xEE, cached, sizeof cached), 0); // asked, not there
    EXPECT_EQ(rowParam("usb_manu_", vendor), "Netchip Technology, Inc.");
    EXPECT_EQ(rowParam("usb_vendid_", vendor), "0525");
    EXPECT_EQ(rowParam("usb_slot_", vendor), "1");
    EXPECT_EQ(rowParam("usb_owner_", vendor), "Available");

    struct stat st;
    ASSERT_EQ(stat(root.file("dev/bus/usb/001/003").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root.file("dev/bus/usb/001").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    const int keyboard = rowOf(0x046d, 0xc31c);
    ASSERT_GE(keyboard, 0);
    EXPECT_EQ(usbDeviceTable[keyboard].speed, 1);
    EXPECT_STREQ(usbDeviceTable[keyboard].manufacturer, "Logitech");

    const int two = rowOf(0x0525, 0xa4a1);
    ASSERT_GE(two, 0);
    ASSERT_EQ(usbDeviceTable[two].configs.size(), 2u);
    EXPECT_EQ(usbDeviceTable[two].configs[1].value(), 0); // only the first is parsed

    const int super = rowOf(0x0781, 0x5581);
    ASSERT_GE(super, 0);
    EXPECT_EQ(usbDeviceTable[super].speed, 5);
    EXPECT_EQ(usbDeviceTable[super].port, 4);

    // The malformed device is present without descriptors, on port 5 (not shared).
    const int broken = rowOf(0x1234, 0x5678);
    ASSERT_GE(broken, 0);
    EXPECT_TRUE(usbDeviceTable[broken].configs.empty());
    EXPECT_EQ(usbDeviceTable[broken].deviceDescriptor[0], 0);

    // A second scan adds nothing.
    EXPECT_EQ(rescanDevices(), 0);
}

TEST_F(DeviceTable, HidDevicesFollowTheSetting)
{
    plug("keyboard", "1-1.2");
    setParam("zep_hid", "off");
    EXPECT_EQ(rescanDevices(), 0);
    EXPECT_EQ(rowOf(0x046d, 0xc31c), -1);
    setParam("zep_hid", "on");
    EXPECT_EQ(rescanDevices(), 1);
    EXPECT_GE(rowOf(0x046d, 0xc31c), 0);
}

TEST_F(DeviceTable, RemovalRenumberingAndNotices)
{
    plug("hub", "1-1");
    plug("vendor", "1-1.1");
    plug("ids:0819:0101", "1-1.2.3"); // level 3, behind a second hub
    ASSERT_EQ(rescanDevices(), 2);
    const int root1 = rowOf(0x0525, 0xa4a0);
    const int deep = rowOf(0x0819, 0x0101);
    ASSERT_GE(root1, 0);
    ASSERT_GE(deep, 0);

    // Re-enumeration between two scans: level 2 is not above the renumber
    // depth, so it is a new device; level 3 keeps its row.
    ASSERT_TRUE(sim().unplug("1-1.1"));
    ASSERT_TRUE(sim().unplug("1-1.2.3"));
    plug("vendor", "1-1.1");
    plug("ids:0819:0101", "1-1.2.3");
    const int oldNumber = usbDeviceTable[deep].deviceNumber;
    EXPECT_EQ(rescanDevices(), 1);
    EXPECT_EQ(usbDeviceTable[root1].state, DEV_REMOVED);
    EXPECT_EQ(rowOf(0x0819, 0x0101), deep);
    EXPECT_NE(usbDeviceTable[deep].deviceNumber, oldNumber);
    const int again = rowOf(0x0525, 0xa4a0);
    EXPECT_NE(again, root1);

    // The removed row is freed a second later.
    usbDeviceTable[root1].removalTick -= 200;
    rescanDevices();
    EXPECT_EQ(usbDeviceTable[root1].state, DEV_EMPTY);

    // An open device that goes away: its owner hears of it.
    struct Capture {
        std::vector<std::vector<uint8_t>> messages;
    } capture;
    ZepSession owner;
    owner.deliverContext = &capture;
    owner.deliver = [](ZepSession *s, const uint8_t *data, size_t size) {
        static_cast<Capture *>(s->deliverContext)->messages.emplace_back(data, data + size);
        return 0;
    };
    UsbDevice &d = usbDeviceTable[again];
    d.state = DEV_OPEN;
    d.owner = &owner;
    portOccupied(again, "tester");
    EXPECT_EQ(portUseCounters[0], 101);

    EXPECT_EQ(disconnectPort(1), 1);
    ASSERT_EQ(capture.messages.size(), 1u);
    uint8_t expect[ZEP_NOTICE_SIZE];
    zepEncodeNotice(ZEP_PORT_DISCONNECTED, uint8_t(again), 1, expect);
    EXPECT_EQ(capture.messages[0], std::vector<uint8_t>(expect, expect + sizeof expect));
    EXPECT_EQ(d.resetPending, 1);
    EXPECT_EQ(portUseCounters[0], 100);

    ASSERT_TRUE(sim().unplug("1-1.1"));
    rescanDevices();
    ASSERT_EQ(capture.messages.size(), 2u);
    zepEncodeNotice(ZEP_DEVICE_REMOVED, uint8_t(again), 1, expect);
    EXPECT_EQ(capture.messages[1], std::vector<uint8_t>(expect, expect + sizeof expect));
    EXPECT_EQ(d.state, DEV_REMOVED);
    EXPECT_EQ(d.owner, nullptr);
    EXPECT_EQ(portUseCounters[0], 0);
    EXPECT_EQ(rowParam("usb_manu_", again), "-");
    EXPECT_EQ(rowParam("usb_slot_", again), "0");
}

// Product 353, zep_poffdura_ 3 = 50: the last client of port 3 leaving
// switches the port off for 500 ticks; the supervision loop's tick ends it.
TEST_F(DeviceTable, PortPowerOffAfterTheLastClient)
{
    plug("vendor", "1-1.3");
    ASSERT_EQ(rescanDevices(), 1);
    const int row = rowOf(0x0525, 0xa4a0);
    setParam("zep_poffdura_3", "50");
    memset(portPowerTimers, 0, sizeof portPowerTimers);
    EXPECT_EQ(portUseCounters[2], 100);
    portOccupied(row, nullptr);
    EXPECT_EQ(portUseCounters[2], 101);
    const uint64_t before = getTicks();
    portReleased(row);
    EXPECT_EQ(portUseCounters[2], 100);
    EXPECT_GE(portPowerTimers[2], before + 500);
    EXPECT_LE(portPowerTimers[2], getTicks() + 500);
    portPowerTick();
    EXPECT_NE(portPowerTimers[2], 0u); // not yet
    // Due: a time stamp already passed (the clock may still read 0 here).
    while (getTicks() < 2)
        usleep(10 * 1000);
    portPowerTimers[2] = 1;
    portPowerTick();
    EXPECT_EQ(portPowerTimers[2], 0u);
    setParam("zep_poffdura_3", "0");
    // Without the setting a release leaves the power alone.
    portOccupied(row, nullptr);
    portReleased(row);
    EXPECT_EQ(portPowerTimers[2], 0u);
}

TEST_F(DeviceTable, OnlyGoneErrorsMarkARowRemoved)
{
    plug("vendor", "1-1.1");
    ASSERT_EQ(rescanDevices(), 1);
    const int row = rowOf(0x0525, 0xa4a0);
    UsbDevice &d = usbDeviceTable[row];
    // The node vanished: ENOENT.
    ASSERT_EQ(unlink(d.nodePath().c_str()), 0);
    EXPECT_EQ(d.openNode(O_RDWR), 0);
    EXPECT_EQ(d.state, DEV_REMOVED);
}

// Row accessors with owners on real sockets: IPv4, IPv4-mapped and IPv6.
TEST_F(DeviceTable, RowInfoAndOwnerAddress)
{
    plug("vendor", "1-1.1");
    ASSERT_EQ(rescanDevices(), 1);
    const int row = rowOf(0x0525, 0xa4a0);
    char text[80];
    struct Case {
        int kind;
        const char *text;
    } cases[] = {{1, "Netchip Technology, Inc."}, {2, "Linux-USB \"Gadget Zero\""}, {3, "SIM0001"}, {4, "----"},
                 {5, ""}, {6, "0xA4A0"}, {7, "0x0525"}, {9, "id err !!"}};
    for (const auto &c : cases) {
        EXPECT_EQ(getUsbDeviceInfo(row, c.kind, text, sizeof text), int(strlen(c.text))) << c.kind;
        EXPECT_STREQ(text, c.text) << c.kind;
    }
    EXPECT_EQ(getUsbDeviceInfo(row, 1, text, 5), 0); // too long: empty
    EXPECT_EQ(getUsbDeviceInfo(39, 1, text, sizeof text), -1);
    EXPECT_EQ(getUsbDeviceInfo(40, 1, text, sizeof text), -1);

    struct Peer {
        int family;
        const char *listenAt;
        const char *connectTo;
        const char *kind4;
    } peers[] = {{AF_INET, "127.0.0.1", "127.0.0.1", "127.000.000.001"},
                 {AF_INET6, "::", "::ffff:127.0.0.1", "127.000.000.001"},
                 {AF_INET6, "::1", "::1", "----"}};
    for (const auto &p : peers) {
        const int listener = socket(p.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (p.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, p.listenAt, &a->sin_addr);
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, p.listenAt, &a->sin6_addr);
            length = sizeof *a;
        }
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0) << p.connectTo;
        ASSERT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const int client = socket(p.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (p.family == AF_INET6)
            inet_pton(AF_INET6, p.connectTo, &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), length), 0) << p.connectTo;
        ZepSession owner;
        owner.fd = accept(listener, nullptr, nullptr);
        UsbDevice &d = usbDeviceTable[row];
        d.state = DEV_OPEN;
        d.owner = &owner;
        EXPECT_EQ(getUsbDeviceInfo(row, 4, text, sizeof text), int(strlen(p.kind4)));
        EXPECT_STREQ(text, p.kind4) << p.connectTo;
        EXPECT_EQ(getUsbDeviceInfo(row, 5, text, sizeof text), 1);
        uint8_t record[ZEP_OWNER_RECORD_SIZE];
        EXPECT_EQ(d.ownerAddress(record, sizeof record), strcmp(p.kind4, "----") ? 9 : 0);
        portOccupied(row, "lab\x01pc\x7f-1");
        const std::string expect = std::string("labpc-1 (") + p.kind4 + ")";
        EXPECT_EQ(rowParam("usb_owner_", row), expect);
        portReleased(row);
        d.owner = nullptr;
        d.state = DEV_PRESENT;
        close(owner.fd);
        close(client);
        close(listener);
    }
}

TEST(Descriptors, ParsingChecksEveryLength)
{
    const std::vector<uint8_t> device = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    auto with = [&](std::vector<uint8_t> config, uint8_t configurations = 1) {
        std::vector<uint8_t> all = device;
        all[17] = configurations;
        all.insert(all.end(), config.begin(), config.end());
        return all;
    };
    const std::vector<uint8_t> good = {9, 2, 36, 0, 1, 1, 0, 0x80, 50,
                                       9, 4, 0, 0, 1, 0xff, 0, 0, 0,  7, 5, 0x81, 2, 0, 2, 0,
                                       9, 4, 0, 1, 0, 14, 0, 0, 0,     2, 0x30};
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        int result;
    } cases[] = {
        {"good", with(good), 1},
        {"short device descriptor", std::vector<uint8_t>(device.begin(), device.begin() + 17), 0},
        {"wrong type", [&] { auto d = with(good); d[1] = 2; return d; }(), 0},
        {"no configurations", with(good, 0), 0},
        {"33 configurations", with(good, 33), 0},
        {"negative configurations", with(good, 0x80), 0},
        {"interface of 5 bytes", with({9, 2, 23, 0, 1, 1, 0, 0x80, 50, 5, 4, 0, 0, 1}), 0},
        {"descriptor of length 0", with({9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0}), 0},
        {"descriptor of length 1", with({9, 2, 20, 0, 1, 1, 0, 0x80, 50, 1, 4}), 0},
        {"endpoint past the data", with({9, 2, 25, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81}), 0},
        {"two headers for one configuration", with({9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 2, 9, 0, 1, 2, 0, 0x80, 50}), 0},
        {"configuration header only", with({9, 2, 9, 0, 0, 1, 0, 0x80, 50}), 1},
        {"nothing after the device", device, 1},
    };
    for (const auto &c : cases) {
        UsbDevice row;
        std::vector<uint8_t> strings;
        EXPECT_EQ(parseDeviceDescriptors(row, c.data.data(), c.data.size(), &strings), c.result) << c.what;
    }

    UsbDevice row;
    auto all = with(good);
    ASSERT_EQ(parseDeviceDescriptors(row, all.data(), all.size(), nullptr), 1);
    EXPECT_EQ(row.interfacesSeen, 2);
    EXPECT_EQ(row.configs[0].interfaceCount, 1);
    EXPECT_EQ(row.videoStream, 1);
    EXPECT_EQ(row.endpointCounts[2], 1); // IN bulk
}

TEST_F(DeviceTable, StringDescriptorsPerLanguageAndNonAscii)
{
    plug("vendor", "1-1.1");
    ASSERT_EQ(rescanDevices(), 1);
    UsbDevice &d = usbDeviceTable[rowOf(0x0525, 0xa4a0)];
    ASSERT_EQ(d.openNode(O_RDWR), 1);
    char text[64];
    EXPECT_EQ(readStringDescriptor(d, 2, text, sizeof text), 8);
    EXPECT_STREQ(text, "Loopback");
    EXPECT_EQ(d.languageId, 0x0409);
    // The second language by hand, as a descriptor request asks for it.
    d.languageId = 0x0407;
    EXPECT_EQ(readStringDescriptor(d, 2, text, sizeof text), 10);
    EXPECT_STREQ(text, "Schleife ?");
    EXPECT_EQ(readStringDescriptor(d, 1, text, 8), 7); // cut to the buffer
    uint8_t cached[64];
    EXPECT_EQ(d.cachedDescriptor(0x0407, 2, cached, sizeof cached), 22);
    EXPECT_EQ(d.cachedDescriptor(0x0409, 2, cached, sizeof cached), 18);
    EXPECT_EQ(readStringDescriptor(d, 9, text, sizeof text), -1);
    EXPECT_EQ(d.cachedDescriptor(0x0407, 9, cached, sizeof cached), 0);
    d.closeNode();
}

TEST_F(DeviceTable, UsbIdsLookupUsesOnlyTheVendorsBlock)
{
    UsbDevice d;
    struct Case {
        int vendor, product;
        const char *manufacturer, *productName;
    } cases[] = {
        {0x0525, 0xa4a1, "Netchip Technology, Inc.", "Linux-USB Ethernet Gadget"},
        {0x0424, 0xa4a0, "Microchip Technology, Inc. (formerly SMSC)", "another vendor's product"},
        {0x0525, 0x1234, "Netchip Technology, Inc.", ""},
        {0x0001, 0x0001, "", ""},
        {0x9999, 0xa4a0, "", ""},
    };
    for (const auto &c : cases) {
        d.init();
        d.vendorId = c.vendor;
        d.productId = c.product;
        lookUpUsbIds(root.file("romfs/usb.ids").c_str(), d);
        EXPECT_STREQ(d.manufacturer, c.manufacturer);
        EXPECT_STREQ(d.product, c.productName);
    }
}

} // namespace

namespace {

TEST(UsbIds, TheShippedFileNamesKnownDevices)
{
    struct Case {
        int vendor, product;
        const char *manufacturer, *productName;
    } cases[] = {
        {0x0525, 0xa4a0, "Netchip Technology, Inc.", "Linux-USB \"Gadget Zero\""},
        {0x046d, 0xc31c, "Logitech, Inc.", "Keyboard K120"},
    };
    for (const auto &c : cases) {
        UsbDevice d;
        d.vendorId = c.vendor;
        d.productId = c.product;
        lookUpUsbIds(ZEPD_BUILD_DIR "/romfs/usb.ids", d);
        EXPECT_STREQ(d.manufacturer, c.manufacturer);
        EXPECT_STREQ(d.product, c.productName);
    }
}

} // namespace
