#include "usbsrv/zep_requests.h"

#include "net/connection.h"
#include "net/tls.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_host.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/zep_access.h"
#include "usbsrv/zep_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace {

// Per-device workarounds, keyed by ids (product -1: any product).
enum QuirkFlags : uint32_t {
    QUIRK_CONFIG1_KNOWN = 0x1,       // set configuration 1 answered without a request
    QUIRK_NO_SAME_CONFIG_SHORTCUT = 0x2,
    QUIRK_BOARD_BEFORE_CONFIG = 0x4, // value above 1: board request, then 0, then the value
    QUIRK_UNCONFIGURE_FIRST = 0x8,   // value not 0: configuration 0 first
    QUIRK_BOARD_UNCONFIGURE = 0x10,  // value 0: the board request instead
    QUIRK_NO_CLEAR_HALT = 0x20,
    QUIRK_CLOSE_ENODEV_RESETS = 0x40,
};
struct Quirk {
    int vendor;
    int product;
    uint32_t flags;
};
constexpr Quirk kQuirks[] = {
    {0x126f, 0x1165, QUIRK_CONFIG1_KNOWN},
    {0x110a, 0x1151, QUIRK_NO_SAME_CONFIG_SHORTCUT | QUIRK_BOARD_BEFORE_CONFIG},
    {0x0819, 0x0101, QUIRK_UNCONFIGURE_FIRST | QUIRK_NO_CLEAR_HALT},
    {0x088e, 0x5036, QUIRK_UNCONFIGURE_FIRST},
    {0x0d46, -1, QUIRK_BOARD_UNCONFIGURE},
    {0x0a50, 0x0101, QUIRK_NO_CLEAR_HALT},
    {0x1139, -1, QUIRK_CLOSE_ENODEV_RESETS},
    {-1, 0x8086, QUIRK_CLOSE_ENODEV_RESETS},
};

uint32_t quirksOf(const UsbDevice &d)
{
    uint32_t flags = 0;
    for (const auto &q : kQuirks)
        if ((q.vendor < 0 || q.vendor == d.vendorId) && (q.product < 0 || q.product == d.productId))
            flags |= q.flags;
    return flags;
}

int nodeRequest(UsbDevice &d, unsigned long request, void *arg = nullptr)
{
    return usbHost().ioctl(d.node, request, arg) < 0 ? (errno ? errno : EIO) : 0;
}

void releaseActiveInterfaces(UsbDevice &d)
{
    if (d.activeConfig < 0 || size_t(d.activeConfig) >= d.configs.size())
        return;
    const UsbConfigInfo &c = d.configs[size_t(d.activeConfig)];
    for (uint8_t i = 0; i < c.interfaceCount; ++i) {
        unsigned number = c.interfaces[i];
        usbHost().ioctl(d.node, USBDEVFS_RELEASEINTERFACE, &number);
    }
}

bool ownsRow(const ZepSession *session, int row)
{
    return validRow(row) && usbDeviceTable[row].state == DEV_OPEN && usbDeviceTable[row].owner == session;
}

void sleepServingMessages(int64_t ticks)
{
    if (Task *task = currentTask())
        task->wait(ticks, -1);
    else
        usleep(useconds_t(ticks * 10000));
}

bool peerClosed(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Reads up to n bytes that are there now: >0 bytes, 0 nothing, <0 closed or failed.
int recvAvailable(ZepSession *s, uint8_t *buffer, int n)
{
    if (s->connection) {
        const int r = s->connection->readInto(buffer, n, 0);
        if (r == 0 && peerClosed(s->fd))
            return IO_PEER_CLOSED;
        return r;
    }
    const ssize_t r = ::recv(s->fd, buffer, size_t(n), MSG_DONTWAIT);
    if (r > 0)
        return int(r);
    if (r == 0)
        return IO_PEER_CLOSED;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : IO_FAILED;
}

using Reply = ZepReply;

// Payload of a fixed size; false when it could not be read whole.
bool readPayload(ZepSession *s, void *buffer, int n)
{
    return recvExact(s, buffer, n, ZEP_IO_TIMEOUT_MS) == n;
}

int replyVersion(ZepSession *s, const ZepRequestHeader &h, bool extended)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    const auto payload = zepVersionPayload(extended, uint16_t(deviceTableSize));
    return extended ? r.send(ZEP_STATUS_OK, 0, payload.data(), payload.size())
                    : r.send(ZEP_STATUS_ERROR, 3, payload.data(), payload.size());
}

int replyDeviceList(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    if (h.code == ZEP_DEVICE_LIST)
        return r.send(ZEP_STATUS_ERROR, 3);
    rescanDevices();
    ZepKeyList keys;
    if (h.length >= 1 && h.length <= ZEP_KEYLIST_MAX_LENGTH) {
        uint8_t raw[ZEP_KEYLIST_MAX_LENGTH];
        if (!readPayload(s, raw, int(h.length)) || !keys.parse(raw, h.length))
            return -1;
    }
    std::vector<ZepDeviceEntry> entries;
    lockDeviceTable(1);
    for (int row = 0; row < deviceTableSize; ++row) {
        const UsbDevice &d = usbDeviceTable[row];
        const int port = d.state == DEV_PRESENT || d.state == DEV_OPEN ? d.port : 0;
        if (port < 1 || port > USB_MAX_PORTS || !checkDeviceKey(port, s->sessionChallenge, keys.longForm, keys) ||
            port1Unavailable(port) || !vlanMatches(port, s))
            continue;
        ZepDeviceEntry e;
        e.row = uint8_t(row);
        e.port = uint8_t(port);
        e.speed = uint8_t(d.speed == 1 || d.speed == 3 || d.speed == 5 ? d.speed : 2);
        memcpy(e.descriptor, d.deviceDescriptor, sizeof e.descriptor);
        entries.push_back(e);
    }
    lockDeviceTable(0);
    const auto payload = zepEncodeDeviceList(entries);
    if (r.send(ZEP_STATUS_OK, 0, payload.data(), payload.size()) < 0)
        return -1;
    return int(entries.size());
}

// Drops a node this open request opened, with its watch.
void undoOpen(UsbDevice &d)
{
    if (d.nodeWatch)
        removeWatch(&d.nodeWatch);
    d.closeNode();
}

int openDevice(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[ZEP_OPEN_PAYLOAD_SIZE];
    if (!readPayload(s, p, sizeof p) || !validRowSlot(p[0], p[1]))
        return r.send(ZEP_STATUS_ERROR, 19);
    const int row = p[0], port = p[1];
    UsbDevice &d = usbDeviceTable[row];
    // Policy first: a refused open changes nothing, not even the owner.
    if (!portAccessAllowed(row, port))
        return r.send(ZEP_STATUS_REFUSED, 14);
    if (portRequiresEncryption(port) && !sessionEncrypted(s))
        return r.send(ZEP_STATUS_REFUSED, 13);

    bool reopen = false;
    if (d.state == DEV_OPEN) {
        d.flushAborted();
        if (d.owner == s) {
            reopen = true;
            undoOpen(d);
        } else {
            d.unplug(); // taken from its owner, who hears ZEP_DEVICE_REMOVED
        }
    }
    if (d.node < 0)
        d.dropUrbs();
    if (d.node >= 0)
        return r.send(ZEP_STATUS_ERROR, 71);
    if (!d.openNode(O_RDWR))
        return r.send(ZEP_STATUS_ERROR, errno ? errno : EIO);
    if (portPreReset(port) && !reopen) {
        usbHost().ioctl(d.node, USBDEVFS_RESET, nullptr);
        d.closeNode();
        sleepServingMessages(100);
        rescanDevices();
        if (!d.openNode(O_RDWR))
            return r.send(ZEP_STATUS_ERROR, errno ? errno : EIO);
    }
    if (s->epollFd >= 0) {
        d.nodeWatch = newDeviceWatch(d.node, row);
        addWatch(s, d.nodeWatch);
        watchWritable(d.nodeWatch);
    }
    if (r.send(ZEP_STATUS_OK, 0) < 0) {
        undoOpen(d);
        if (reopen) {
            // The owner's device stays its own, without a node.
            return -1;
        }
        return -1;
    }
    d.owner = s;
    d.state = DEV_OPEN;
    if (!reopen) {
        char name[ZEP_CLIENT_NAME_SIZE + 1] = {};
        memcpy(name, p + 2, ZEP_CLIENT_NAME_SIZE);
        portOccupied(row, name[0] ? name : nullptr);
    }
    return 0;
}

int setConfiguration(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[4];
    if (!readPayload(s, p, sizeof p))
        return -1;
    const int row = p[0], port = p[1], value = p[2], pairs = p[3];
    std::vector<uint8_t> settings;
    uint32_t cls = ZEP_STATUS_OK;
    int32_t detail = 0;
    bool quirkReset = false;
    if (value && pairs) {
        settings.resize(size_t(pairs) * 2);
        if (!readPayload(s, settings.data(), int(settings.size()))) {
            cls = ZEP_STATUS_ERROR;
            detail = 71;
        }
    }
    UsbDevice *dp = validRow(row) ? &usbDeviceTable[row] : nullptr;
    if (cls == ZEP_STATUS_OK && (!validRowSlot(row, port) || !ownsRow(s, row))) {
        cls = ZEP_STATUS_ERROR;
        detail = 19;
    }
    if (cls == ZEP_STATUS_OK) {
        UsbDevice &d = *dp;
        d.flushAborted();
        if (d.node < 0 && !d.openNode(O_RDWR)) {
            cls = ZEP_STATUS_ERROR;
            detail = errno ? errno : EIO;
        }
        const uint32_t quirks = quirksOf(d);
        const bool haveList = !d.configs.empty();
        const bool activeKnown = d.activeConfig >= 0 && size_t(d.activeConfig) < d.configs.size();
        if (cls != ZEP_STATUS_OK) {
        } else if ((quirks & QUIRK_CONFIG1_KNOWN) && value == 1 && haveList) {
            d.activeConfig = 0;
            return r.send(ZEP_STATUS_OK, 0);
        } else if (!(quirks & QUIRK_NO_SAME_CONFIG_SHORTCUT) && value && activeKnown &&
                   d.configs[size_t(d.activeConfig)].value() == value) {
            return r.send(ZEP_STATUS_OK, 0);
        } else {
            releaseActiveInterfaces(d);
            d.activeConfig = -1;
            int zero = 0;
            if (value == 0) {
                if (quirks & QUIRK_BOARD_UNCONFIGURE) {
                    const int e = nodeRequest(d, USBFS_BOARD_REQUEST);
                    if (e == ENOTTY || e == ENODEV) {
                        const int reset = nodeRequest(d, USBDEVFS_RESET);
                        if (reset) {
                            cls = ZEP_STATUS_ERROR;
                            detail = reset;
                        }
                    }
                    quirkReset = e != 0;
                } else if (int e = nodeRequest(d, USBDEVFS_SETCONFIGURATION, &zero)) {
                    cls = ZEP_STATUS_ERROR;
                    detail = e;
                }
            } else {
                if ((quirks & QUIRK_BOARD_BEFORE_CONFIG) && value > 1) {
                    nodeRequest(d, USBFS_BOARD_REQUEST);
                    nodeRequest(d, USBDEVFS_SETCONFIGURATION, &zero);
                } else if (quirks & QUIRK_UNCONFIGURE_FIRST) {
                    nodeRequest(d, USBDEVFS_SETCONFIGURATION, &zero);
                }
                int v = value;
                if (int e = nodeRequest(d, USBDEVFS_SETCONFIGURATION, &v)) {
                    cls = ZEP_STATUS_ERROR;
                    detail = e;
                } else {
                    for (size_t i = 0; i < d.configs.size(); ++i)
                        if (d.configs[i].value() == value) {
                            d.activeConfig = int(i);
                            break;
                        }
                    if (d.activeConfig < 0) {
                        cls = ZEP_STATUS_ERROR;
                        detail = 53;
                    }
                }
                if (cls == ZEP_STATUS_OK) {
                    const UsbConfigInfo &c = d.configs[size_t(d.activeConfig)];
                    for (uint8_t i = 0; i < c.interfaceCount && cls == ZEP_STATUS_OK; ++i) {
                        unsigned number = c.interfaces[i];
                        if (int e = nodeRequest(d, USBDEVFS_CLAIMINTERFACE, &number)) {
                            cls = ZEP_STATUS_ERROR;
                            detail = e;
                        }
                    }
                    for (size_t i = 0; i + 1 < settings.size() && cls == ZEP_STATUS_OK; i += 2) {
                        usbdevfs_setinterface alt{settings[i], settings[i + 1]};
                        if (int e = nodeRequest(d, USBDEVFS_SETINTERFACE, &alt)) {
                            cls = ZEP_STATUS_ERROR;
                            detail = e;
                        }
                    }
                }
            }
        }
    }
    const int result = r.send(cls, detail);
    // A failed configuration leaves the device in an unknown state: the
    // session loop resets it soon. Only the session's own row is marked.
    if ((cls != ZEP_STATUS_OK || quirkReset) && ownsRow(s, row)) {
        dp->flushAborted();
        dp->resetPending = 1;
    }
    return result;
}

int claimInterface(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[3];
    if (!readPayload(s, p, sizeof p))
        return r.send(ZEP_STATUS_ERROR, 71);
    if (!validRowSlot(p[0], p[1]))
        return r.send(ZEP_STATUS_ERROR, 19);
    UsbDevice &d = usbDeviceTable[p[0]];
    if (d.node >= 0)
        return r.send(ZEP_STATUS_ERROR, 71);
    // A probe: claimed on a node of its own and given back at once.
    int node = -1;
    if (!d.openNode(O_RDWR, &node))
        return r.send(ZEP_STATUS_ERROR, errno ? errno : EIO);
    unsigned number = p[2];
    const int failed = usbHost().ioctl(node, USBDEVFS_CLAIMINTERFACE, &number) < 0 ? errno : 0;
    const int result = failed ? r.send(ZEP_STATUS_ERROR, failed) : r.send(ZEP_STATUS_OK, 0);
    usbHost().close(node);
    return result;
}

// The common start of the requests on a device the session holds: the
// payload {row, port, ...}, the row check, and the session's open node.
// -1: the session ends; 0: answered with `notOwned` or 3/19; 1: go on.
int ownOpenRow(Reply &r, uint8_t *p, int n, uint32_t notOwnedClass, int32_t notOwnedDetail)
{
    if (!readPayload(r.session, p, n))
        return -1;
    if (!validRowSlot(p[0], p[1]))
        return r.send(ZEP_STATUS_ERROR, 19) < 0 ? -1 : 0;
    if (!ownsRow(r.session, p[0]) || usbDeviceTable[p[0]].node < 0)
        return r.send(notOwnedClass, notOwnedDetail) < 0 ? -1 : 0;
    return 1;
}

int releaseInterface(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[3];
    if (int go = ownOpenRow(r, p, sizeof p, ZEP_STATUS_ERROR, 71); go <= 0)
        return go;
    UsbDevice &d = usbDeviceTable[p[0]];
    unsigned number = p[2];
    if (int e = nodeRequest(d, USBDEVFS_RELEASEINTERFACE, &number))
        return r.send(ZEP_STATUS_ERROR, e);
    return r.send(ZEP_STATUS_OK, 0);
}

int closeDevice(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[2];
    if (!readPayload(s, p, sizeof p))
        return r.send(ZEP_STATUS_ERROR, 71);
    if (!validRowSlot(p[0], p[1]))
        return r.send(ZEP_STATUS_ERROR, 19);
    const int row = p[0];
    UsbDevice &d = usbDeviceTable[row];
    // Another session's device (after a take-over) is not this one's to close.
    if (!ownsRow(s, row))
        return r.send(ZEP_STATUS_OK, 0);
    d.flushAborted();
    uint32_t cls = ZEP_STATUS_OK;
    int32_t detail = 0;
    if (d.node >= 0) {
        const int e = nodeRequest(d, USBFS_BOARD_REQUEST);
        if (e == 0) {
            releaseActiveInterfaces(d);
        } else if (e == ENODEV && !(quirksOf(d) & QUIRK_CLOSE_ENODEV_RESETS)) {
        } else if (productHasFeature(FEAT_POSWITCH)) {
            portPowerOff(d.port - 1, 100);
        } else if (int reset = nodeRequest(d, USBDEVFS_RESET)) {
            cls = ZEP_STATUS_ERROR;
            detail = reset;
        } else {
            releaseActiveInterfaces(d);
        }
        d.closeNode();
    }
    if (d.nodeWatch)
        removeWatch(&d.nodeWatch);
    portReleased(row);
    d.state = DEV_PRESENT;
    d.owner = nullptr;
    d.activeConfig = -1;
    return r.send(cls, detail);
}

int clearHalt(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[3];
    if (int go = ownOpenRow(r, p, sizeof p, ZEP_STATUS_ERROR, 71); go <= 0)
        return go;
    UsbDevice &d = usbDeviceTable[p[0]];
    if (quirksOf(d) & QUIRK_NO_CLEAR_HALT)
        return r.send(ZEP_STATUS_OK, 0);
    unsigned endpoint = p[2];
    if (nodeRequest(d, USBDEVFS_CLEAR_HALT, &endpoint))
        return r.send(ZEP_STATUS_ERROR, 19);
    return r.send(ZEP_STATUS_OK, 0);
}

int resetDevice(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[2];
    if (int go = ownOpenRow(r, p, sizeof p, ZEP_STATUS_OK, 0); go <= 0)
        return go;
    UsbDevice &d = usbDeviceTable[p[0]];
    if (int e = nodeRequest(d, USBDEVFS_RESET)) {
        if (!productHasFeature(FEAT_POSWITCH))
            return r.send(ZEP_STATUS_ERROR, e);
        portPowerOff(d.port - 1, 100);
    }
    return r.send(ZEP_STATUS_OK, 0);
}

int keepAlive(ZepSession *s, const ZepRequestHeader &h)
{
    uint8_t value[4];
    if (!readPayload(s, value, sizeof value))
        return -1;
    s->keepAliveValue = zepGet32(value);
    s->lastActivity = uint32_t(getTicks());
    Reply r{s, ZepReplyHeader::forRequest(h)};
    return r.send(ZEP_STATUS_OK, 0, value, sizeof value);
}

int replyPortTags(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    const auto tags = buildPortTagList(s);
    return r.send(ZEP_STATUS_OK, 0, tags.data(), tags.size());
}

int replyBusyMask(ZepSession *s, const ZepRequestHeader &h)
{
    uint32_t mask = 0;
    for (int row = 0; row < deviceTableSize && row < 32; ++row)
        if (usbDeviceTable[row].state == DEV_OPEN)
            mask |= 1u << row;
    uint8_t payload[4];
    zepPut32(payload, mask);
    Reply r{s, ZepReplyHeader::forRequest(h)};
    return r.send(ZEP_STATUS_OK, 0, payload, sizeof payload);
}

int replyDeviceName(ZepSession *s, const ZepRequestHeader &h)
{
    Reply r{s, ZepReplyHeader::forRequest(h)};
    char name[ZEP_DEVICE_NAME_MAX + 1] = {};
    Param *p = ptable.find("sys_name");
    const int n = p ? p->getText(name, sizeof name) : 0;
    if (n <= 0)
        return r.send(ZEP_STATUS_OK, 1);
    return r.send(ZEP_STATUS_OK, 0, name, std::min<size_t>(size_t(n), ZEP_DEVICE_NAME_MAX));
}

int replyDeviceStatus(ZepSession *s, const ZepRequestHeader &h)
{
    uint8_t p[2];
    if (!readPayload(s, p, sizeof p))
        return -1;
    Reply r{s, ZepReplyHeader::forRequest(h)};
    if (!validRowSlot(p[0], p[1]))
        return r.send(ZEP_STATUS_ERROR, 19);
    const int row = p[0], port = p[1];
    UsbDevice &d = usbDeviceTable[row];
    uint32_t flags = 0;
    uint8_t record[ZEP_OWNER_RECORD_SIZE];
    bool haveRecord = false;
    char owner[ZEP_STATUS_OWNER_MAX + 1] = {};
    if (d.state == DEV_OPEN) {
        flags |= ZEP_DEV_OPEN;
        haveRecord = d.ownerAddress(record, sizeof record) == int(ZEP_OWNER_RECORD_SIZE);
        if (Param *param = ptable.find("usb_owner_", 10, uint32_t(row + 1)))
            param->getText(owner, sizeof owner);
    }
    if (portRequiresEncryption(port))
        flags |= ZEP_DEV_SECURE;
    if (!portAccessAllowed(row, port))
        flags |= ZEP_DEV_REFUSED;
    const auto payload = zepDeviceStatusPayload(flags, haveRecord ? record : nullptr, owner);
    return r.send(ZEP_STATUS_OK, 0, payload.data(), payload.size());
}

} // namespace

int recvExact(ZepSession *s, void *buffer, int n, int timeoutMs)
{
    auto *bytes = static_cast<uint8_t *>(buffer);
    int got = 0;
    while (got < n) {
        const uint64_t deadline = getTicks() + uint64_t(timeoutMs / 10);
        int r = 0;
        for (;;) {
            const int64_t left = int64_t(deadline - getTicks());
            if (left <= 0) {
                r = IO_TIMEOUT;
                break;
            }
            if (s->connection) {
                r = s->connection->readInto(bytes + got, n - got, left);
            } else {
                pollfd p{s->fd, POLLIN, 0};
                const int ready = poll(&p, 1, int(left * 10));
                if (ready < 0 && errno != EINTR)
                    return IO_FAILED;
                if (ready <= 0)
                    continue;
                const ssize_t rc = ::recv(s->fd, bytes + got, size_t(n - got), 0);
                r = rc > 0 ? int(rc) : rc == 0 ? IO_PEER_CLOSED : (errno == EINTR || errno == EAGAIN) ? 0 : IO_FAILED;
            }
            if (r != 0)
                break;
            // 0: a reconfiguration message ended the wait; resume.
        }
        if (r < 1)
            return r;
        got += r;
    }
    if (!s->plain && s->connection) {
        s->plain = 1;
        describeCipher(s->connection, zepCipherText, sizeof zepCipherText);
    }
    return n;
}

int sendVector(ZepSession *s, const iovec *parts, int count, int timeoutMs)
{
    if (count <= 0)
        return count;
    std::vector<uint8_t> whole;
    for (int i = 0; i < count; ++i)
        whole.insert(whole.end(), static_cast<const uint8_t *>(parts[i].iov_base),
                     static_cast<const uint8_t *>(parts[i].iov_base) + parts[i].iov_len);
    if (s->connection) {
        const int n = s->connection->write(whole.data(), int(whole.size()), timeoutMs / 10, false);
        return n == int(whole.size()) ? n : -1;
    }
    size_t sent = 0;
    const uint64_t deadline = getTicks() + uint64_t(timeoutMs / 10);
    while (sent < whole.size()) {
        const ssize_t rc = ::send(s->fd, whole.data() + sent, whole.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc > 0) {
            sent += size_t(rc);
            continue;
        }
        if (rc < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        const int64_t left = int64_t(deadline - getTicks());
        if (left <= 0)
            return -1;
        pollfd p{s->fd, POLLOUT, 0};
        poll(&p, 1, int(left * 10));
    }
    return int(sent);
}

int sendMessage(ZepSession *s, const ZepReplyHeader &header, const void *payload, size_t length)
{
    ZepReplyHeader h = header;
    h.length = uint32_t(length);
    uint8_t head[ZEP_REPLY_HEADER_SIZE];
    h.encode(head);
    iovec parts[2] = {{head, sizeof head}, {const_cast<void *>(payload), length}};
    const int count = length ? 2 : 1;
    const int n = sendVector(s, parts, count, ZEP_IO_TIMEOUT_MS);
    return n == int(sizeof head + length) ? 0 : -1;
}

int dispatchRequest(ZepSession *s)
{
    uint8_t raw[ZEP_REQUEST_HEADER_SIZE];
    const int first = recvAvailable(s, raw, sizeof raw);
    if (first < 0)
        return -1;
    if (first == 0)
        return 0; // woken without a byte: nothing to handle
    // A header that arrives in pieces is completed like a payload.
    if (first < int(sizeof raw) &&
        recvExact(s, raw + first, int(sizeof raw) - first, ZEP_IO_TIMEOUT_MS) != int(sizeof raw) - first)
        return -1;
    const ZepRequestHeader h = ZepRequestHeader::decode(raw);
    s->lastActivity = uint32_t(getTicks());
    const ZepMessageInfo &info = zepMessageInfo(h.code);
    if (info.kind == ZepCodeKind::Ignored)
        return 3;
    int result;
    switch (h.code) {
    case ZEP_VERSION:
    case ZEP_VERSION_EX:
        result = replyVersion(s, h, h.code == ZEP_VERSION_EX);
        s->sessionChallenge = result == 0 ? h.tag : 0;
        return result;
    case ZEP_DEVICE_LIST:
    case ZEP_DEVICE_LIST_KEYED: return replyDeviceList(s, h);
    case ZEP_CLAIM_INTERFACE: return claimInterface(s, h);
    case ZEP_RELEASE_INTERFACE: return releaseInterface(s, h);
    case ZEP_CLOSE_DEVICE: return closeDevice(s, h);
    case ZEP_CLEAR_HALT: return clearHalt(s, h);
    case ZEP_RESET_DEVICE: return resetDevice(s, h);
    case ZEP_KEEPALIVE: return keepAlive(s, h);
    case ZEP_SET_CONFIGURATION: return setConfiguration(s, h);
    case ZEP_PORT_TAGS: return replyPortTags(s, h);
    case ZEP_BUSY_MASK: return replyBusyMask(s, h);
    case ZEP_DEVICE_NAME: return replyDeviceName(s, h);
    case ZEP_OPEN_DEVICE: return openDevice(s, h);
    case ZEP_DEVICE_STATUS: return replyDeviceStatus(s, h);
    case ZEP_SUBMIT_URB: return submitUrb(s, h);
    case ZEP_DISCARD_URB: return discardUrbByTag(s, h);
    case ZEP_DISCARD_ENDPOINT: return discardEndpoint(s, h);
    default: return -1;
    }
}

ZepSession *newDeviceWatch(int node, int row)
{
    auto *watch = new ZepSession;
    watch->fd = node;
    watch->userValue = row;
    watch->handler.fd = node;
    watch->handlerFn = usb_srv_poll;
    return watch;
}

int addWatch(ZepSession *session, ZepSession *watch)
{
    if (!session || !watch)
        return -1;
    watch->epollFd = session->epollFd;
    watch->task = session->task;
    watch->handler.owner = watch;
    watch->handler.callback = session->handler.callback;
    watch->eventMask = 0;
    epoll_event ev{};
    ev.data.ptr = &watch->handler;
    return epoll_ctl(watch->epollFd, EPOLL_CTL_ADD, watch->fd, &ev);
}

namespace {

void modifyMask(ZepSession *record, uint32_t add)
{
    if (!record || record->epollFd < 0)
        return;
    record->eventMask |= add;
    epoll_event ev{};
    ev.events = record->eventMask;
    ev.data.ptr = &record->handler;
    epoll_ctl(record->epollFd, EPOLL_CTL_MOD, record->fd, &ev);
}

} // namespace

void watchReadable(ZepSession *record)
{
    modifyMask(record, EPOLLIN | EPOLLHUP);
}

void watchWritable(ZepSession *record)
{
    modifyMask(record, EPOLLOUT | EPOLLHUP);
}

namespace {

// Watches taken out of an epoll set while their task may still hold events
// fetched for them; the task frees them between two waits.
std::mutex retiredMutex;
std::vector<ZepSession *> retiredWatches;

} // namespace

void removeWatch(ZepSession **record)
{
    if (!record || !*record)
        return;
    ZepSession *w = *record;
    if (w->epollFd >= 0 && w->fd >= 0)
        epoll_ctl(w->epollFd, EPOLL_CTL_DEL, w->fd, nullptr);
    w->handler.owner = nullptr; // events already fetched find no owner
    w->handlerFn = nullptr;
    std::lock_guard lock(retiredMutex);
    retiredWatches.push_back(w);
    *record = nullptr;
}

void freeRetiredWatches(Task *task)
{
    std::lock_guard lock(retiredMutex);
    for (auto it = retiredWatches.begin(); it != retiredWatches.end();) {
        if ((*it)->task == task) {
            delete *it;
            it = retiredWatches.erase(it);
        } else {
            ++it;
        }
    }
}

void runDeferredResets()
{
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if (!d.resetPending)
            continue;
        d.resetPending = 0;
        if (d.state != DEV_OPEN)
            continue;
        if (d.node >= 0)
            usbHost().ioctl(d.node, USBDEVFS_RESET, nullptr);
        d.closeNode();
        if (d.nodeWatch)
            removeWatch(&d.nodeWatch);
    }
}

void releaseSessionDevices(ZepSession *session)
{
    for (int row = 0; row < deviceTableSize; ++row) {
        UsbDevice &d = usbDeviceTable[row];
        if (d.owner != session)
            continue;
        const int locked = d.lock();
        if (d.state == DEV_OPEN) {
            if (d.node >= 0 && usbHost().ioctl(d.node, USBDEVFS_RESET, nullptr) < 0 &&
                productHasFeature(FEAT_POSWITCH))
                portPowerOff(d.port - 1, 100);
            // Closing the node ends the kernel's use of the URB buffers.
            d.closeNode();
            d.dropUrbs();
            portReleased(row);
        } else {
            d.closeNode();
        }
        if (d.nodeWatch)
            removeWatch(&d.nodeWatch);
        d.owner = nullptr;
        d.activeConfig = -1;
        if (d.state == DEV_OPEN)
            d.state = DEV_PRESENT;
        if (locked)
            d.unlock();
    }
    freeRetiredWatches(session ? session->task : nullptr);
    // Transfers leave large freed buffers behind; give them back. (Under
    // AddressSanitizer its allocator owns the heap and glibc's trim would walk
    // arenas that were never set up.)
#if !defined(__SANITIZE_ADDRESS__)
    malloc_trim(0);
#endif
}
