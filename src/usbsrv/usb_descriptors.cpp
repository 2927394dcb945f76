#include "usbsrv/usb_descriptors.h"

#include "usbsrv/usb_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int MAX_CONFIGURATIONS = 32;
constexpr size_t NODE_READ_LIMIT = 65536;

} // namespace

int parseDeviceDescriptors(UsbDevice &row, const uint8_t *data, size_t size, std::vector<uint8_t> *strings)
{
    if (!data || size < 18 || data[1] != 1)
        return 0;
    memcpy(row.deviceDescriptor, data, 18);
    const int configurations = int8_t(data[17]);
    if (configurations < 1 || configurations > MAX_CONFIGURATIONS) {
        fprintf(stderr, "%s ERROR, configurations %d > %d\n", "fetchDescriptors", configurations, MAX_CONFIGURATIONS);
        return 0;
    }
    row.configs.assign(size_t(configurations), UsbConfigInfo{});
    row.configsSeen = 0;
    row.interfacesSeen = 0;

    size_t pos = 18;
    int left = 9;              // bytes left of the current configuration
    int record = -1;           // configuration record being filled
    while (left > 0 && pos + 2 <= size) {
        const uint8_t length = data[pos], type = data[pos + 1];
        if (length < 2)
            return 0;
        if (pos + length > size) {
            // A descriptor cut short: a failure inside an interface or an
            // endpoint, the end of the data otherwise.
            if (type == 4 || type == 5)
                return 0;
            break;
        }
        const uint8_t *d = data + pos;
        if (type == 2 && length == 9) {
            ++row.configsSeen;
            if (record + 1 >= configurations)
                return 0;
            ++record;
            memcpy(row.configs[size_t(record)].descriptor, d, 9);
            if (d[6] && strings)
                strings->push_back(d[6]);
            left = int(d[2] | d[3] << 8) - 9;
            pos += length;
            continue;
        }
        if (type == 4) {
            if (length < 9)
                return 0;
            ++row.interfacesSeen;
            if (d[8] && strings)
                strings->push_back(d[8]);
            if (d[5] == 14)
                row.videoStream = 1;
            if (record >= 0 && d[3] == 0) {
                UsbConfigInfo &c = row.configs[size_t(record)];
                if (c.interfaceCount < sizeof c.interfaces)
                    c.interfaces[c.interfaceCount++] = d[2];
            }
        } else if (type == 5 && (length == 7 || length == 9)) {
            const int slot = (d[2] & 0x80 ? 0 : 4) + (d[3] & 3);
            if (row.endpointCounts[slot] < 255)
                ++row.endpointCounts[slot];
        }
        left -= length;
        pos += length;
    }
    return 1;
}

int fetchDescriptors(UsbDevice &row)
{
    if (row.node < 0)
        return 0;
    std::vector<uint8_t> all(NODE_READ_LIMIT);
    size_t got = 0;
    while (got < all.size()) {
        const ssize_t n = usbHost().read(row.node, all.data() + got, all.size() - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    std::vector<uint8_t> strings;
    if (!parseDeviceDescriptors(row, all.data(), got, &strings)) {
        // Half-parsed descriptors would be served as if whole: none at all.
        memset(row.deviceDescriptor, 0, sizeof row.deviceDescriptor);
        row.configs.clear();
        return 0;
    }
    char text[256];
    for (uint8_t index : strings)
        readStringDescriptor(row, index, text, sizeof text);
    return 1;
}

int usbControl(int node, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void *buffer,
               uint16_t length, uint32_t timeoutMs)
{
    if (node < 0)
        return -1;
    if (buffer && length)
        memset(buffer, 0, length);
    usbdevfs_ctrltransfer ctrl{};
    ctrl.bRequestType = requestType;
    ctrl.bRequest = request;
    ctrl.wValue = value;
    ctrl.wIndex = index;
    ctrl.wLength = length;
    ctrl.timeout = timeoutMs;
    ctrl.data = buffer;
    return usbHost().ioctl(node, USBDEVFS_CONTROL, &ctrl);
}

int readStringDescriptorOn(UsbDevice &row, int node, uint8_t index, char *buffer, size_t size)
{
    if (index == 0 || !buffer || size == 0)
        return -1;
    if (!row.languageKnown) {
        uint8_t languages[4];
        const int n = usbControl(node, 0x80, 6, 0x300, 0, languages, sizeof languages, 1000);
        if (n < 4 || languages[0] < 4)
            return -1;
        row.languageId = uint16_t(languages[2] | languages[3] << 8);
        row.languageKnown = 1;
    }
    uint8_t descriptor[255];
    const int n = usbControl(node, 0x80, 6, uint16_t(0x300 + index), row.languageId, descriptor, sizeof descriptor, 1000);
    if (n < 0 || n > 254) {
        row.cacheDescriptor(row.languageId, index, nullptr, 0);
        return n < 0 ? n : -1;
    }
    if (n >= 1 && descriptor[0] == n)
        row.cacheDescriptor(row.languageId, index, descriptor, n);
    // The descriptor's own length bounds the characters, as does what came back.
    const int end = std::min<int>(n, n >= 1 ? descriptor[0] : 0);
    size_t out = 0;
    for (int i = 2; i + 1 < end && out + 1 < size; i += 2)
        buffer[out++] = descriptor[i + 1] ? '?' : char(descriptor[i]);
    buffer[out] = 0;
    return int(out);
}

int readStringDescriptor(UsbDevice &row, uint8_t index, char *buffer, size_t size)
{
    return readStringDescriptorOn(row, row.node, index, buffer, size);
}
