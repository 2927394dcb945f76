// The URB engine: client transfers as server URBs made of usbfs URBs,
// reaped when the node turns writable and completed to the owner; control
// transfers carried out at once.
#include "usbsrv/usb_descriptors.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_host.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/zep_requests.h"
#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <vector>

namespace {

constexpr int URB_PART_BYTES = 65536;
// What usbfs lets one process have in flight; what a URB takes at once.
constexpr uint64_t URB_MEMORY_LIMIT = 16u << 20;
constexpr int URB_MAX_ISO_PACKETS = 128;
constexpr uint32_t CONTROL_TIMEOUT_MS = 1000;

bool ownsRow(const ZepSession *s, int row)
{
    return validRow(row) && usbDeviceTable[row].state == DEV_OPEN && usbDeviceTable[row].owner == s;
}

bool isIn(const UrbEntry *e) { return e->endpoint & 0x80; }

// Parts still in the kernel: submitted and not reaped.
int partsInKernel(const UrbEntry *e)
{
    return int(std::count(e->inKernel.begin(), e->inKernel.end(), 1));
}

UsbDevice *rowOf(const UrbEntry *e) { return validRow(e->row) ? &usbDeviceTable[e->row] : nullptr; }

// Destroys an entry once the kernel holds none of its parts.
void destroyWhenIdle(UrbEntry *e)
{
    const UsbDevice *d = rowOf(e);
    if (partsInKernel(e) == 0 || !d || d->node < 0) {
        e->unlink();
        UrbEntry::destroy(e);
    }
}

usbdevfs_urb *newPart(int packets)
{
    return static_cast<usbdevfs_urb *>(
        calloc(1, sizeof(usbdevfs_urb) + size_t(packets) * sizeof(usbdevfs_iso_packet_desc)));
}

UrbEntry *sUrb(const ZepRequestHeader &h, const ZepUrbHeader &u, const std::vector<ZepIsoDescriptor> &iso)
{
    auto *e = new (std::nothrow) UrbEntry;
    if (!e)
        return nullptr;
    ++urbPopulation;
    e->row = u.row;
    e->endpoint = u.endpoint;
    e->word0 = h.word0;
    e->tag = h.tag;
    const uint32_t length = u.isIn() ? u.inLength : u.outLength;
    e->bytesLeft = int(length);
    const bool split = u.type == USBDEVFS_URB_TYPE_BULK && !usbDeviceTable[u.row].videoStream;
    const uint64_t count = split ? std::max<uint64_t>(1, (uint64_t(length) + URB_PART_BYTES - 1) / URB_PART_BYTES) : 1;
    const int packets = u.type == USBDEVFS_URB_TYPE_ISO ? int(iso.size()) : 0;
    uint64_t rest = length;
    for (uint64_t i = 0; i < count; ++i) {
        usbdevfs_urb *p = newPart(packets);
        if (!p) {
            fprintf(stderr, "%s ERROR OUT OF MEM %d\n", "sUrb",
                    int(sizeof(usbdevfs_urb) + size_t(packets) * sizeof(usbdevfs_iso_packet_desc)));
            for (usbdevfs_urb *q : e->parts)
                ::free(q);
            e->parts.clear();
            return e;
        }
        p->usercontext = e;
        p->type = u.type;
        p->endpoint = u.endpoint;
        const uint64_t n = count > 1 ? std::min<uint64_t>(rest, URB_PART_BYTES) : rest;
        p->buffer_length = int(n);
        rest -= n;
        if (packets) {
            p->flags = USBDEVFS_URB_ISO_ASAP;
            p->number_of_packets = packets;
            for (int k = 0; k < packets; ++k) {
                p->iso_frame_desc[k].length = iso[size_t(k)].length;
                p->iso_frame_desc[k].status = unsigned(iso[size_t(k)].status);
            }
        }
        e->parts.push_back(p);
    }
    e->partCount = int(count);
    e->inKernel.assign(e->parts.size(), 0);
    return e;
}

int submitUrbPart(int node, UrbEntry *e, int i)
{
    if (i < 0 || size_t(i) >= e->parts.size())
        return -1;
    usbdevfs_urb *p = e->parts[size_t(i)];
    int error = 0;
    if (isIn(e) && p->buffer_length && !p->buffer)
        p->buffer = malloc(size_t(p->buffer_length));
    if (p->buffer || p->buffer_length == 0) {
        e->inKernel[size_t(i)] = 1;
        if (usbHost().ioctl(node, USBDEVFS_SUBMITURB, p) == 0)
            return 0;
        e->inKernel[size_t(i)] = 0;
        error = errno ? -errno : -1;
    } else {
        error = -ENOMEM;
    }
    e->flags |= URB_ERROR;
    if (error == -ENODEV)
        e->flags |= URB_ABORT;
    ++e->partsDone;
    p->status = error;
    return error;
}

bool sendFromAnyThread(ZepSession *s, const std::vector<iovec> &parts)
{
    size_t total = 0;
    for (const iovec &v : parts)
        total += v.iov_len;
    if (s->task == currentTask() || !s->deliver) {
        if (sendVector(s, parts.data(), int(parts.size()), ZEP_IO_TIMEOUT_MS) == int(total))
            return true;
        // A client that takes nothing for the whole time-out is gone: its
        // session ends instead of blocking on every completion.
        s->errorFlag = -1;
        return false;
    }
    std::vector<uint8_t> whole;
    whole.reserve(total);
    for (const iovec &v : parts)
        whole.insert(whole.end(), static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
    return s->deliver(s, whole.data(), whole.size()) == 0;
}

} // namespace

int sendUrbCompletion(ZepSession *s, UrbEntry *e, int i)
{
    if (i < 0 || size_t(i) >= e->parts.size())
        return -1;
    if (e->flags & URB_SENT)
        return 0;
    if (!s) {
        e->flags |= URB_SENT;
        destroyWhenIdle(e);
        return 0;
    }
    usbdevfs_urb *p = e->parts[size_t(i)];
    ZepReplyHeader h;
    h.word0 = e->word0 & 0xff;
    h.tag = e->tag;
    const bool iso = p->type == USBDEVFS_URB_TYPE_ISO;
    size_t dataLength = 0;
    std::vector<uint8_t> descriptors;
    if (e->flags & URB_ERROR) {
        h.setStatus(ZEP_STATUS_ERROR, p->status);
    } else if (e->flags & URB_ABORT) {
        h.setStatus(ZEP_STATUS_GONE, 32);
    } else if (i > 0 && p->status != 0 && p->type != USBDEVFS_URB_TYPE_INTERRUPT) {
        h.setStatus(ZEP_STATUS_ERROR, p->status);
        e->flags |= URB_ERROR;
    } else {
        h.setStatus(ZEP_STATUS_OK, 0);
        if (iso)
            h.word0 |= uint32_t(p->number_of_packets) << 8;
        else if (isIn(e))
            dataLength = size_t(std::max(0, p->actual_length));
    }
    h.code = e->partsDone + e->partsDiscarded < e->partCount && !(e->flags & (URB_ERROR | URB_ABORT)) ? ZEP_URB_PART
                                                                                                       : ZEP_COMPLETION;
    if (iso && isIn(e) && h.statusClass == ZEP_STATUS_OK) {
        // Packet k was received at the sum of the requested lengths before
        // it; the client gets the packets' data without the gaps.
        auto *bytes = static_cast<uint8_t *>(p->buffer);
        descriptors.resize(size_t(p->number_of_packets) * ZEP_ISO_DESCRIPTOR_SIZE);
        uint32_t from = 0, to = 0;
        for (int k = 0; k < p->number_of_packets; ++k) {
            const usbdevfs_iso_packet_desc &pk = p->iso_frame_desc[k];
            const uint32_t actual = pk.status == 0 ? std::min(pk.actual_length, pk.length) : 0;
            ZepIsoDescriptor d{int32_t(pk.status), to, actual, ZEP_ISO_MARKER};
            d.encode(&descriptors[size_t(k) * ZEP_ISO_DESCRIPTOR_SIZE]);
            if (actual && bytes && from != to)
                memmove(bytes + to, bytes + from, actual);
            to += actual;
            from += pk.length;
        }
        dataLength = to;
    }
    h.length = uint32_t(descriptors.size() + dataLength);
    uint8_t head[ZEP_REPLY_HEADER_SIZE];
    h.encode(head);
    std::vector<iovec> parts{{head, sizeof head}};
    if (!descriptors.empty())
        parts.push_back({descriptors.data(), descriptors.size()});
    if (dataLength && p->buffer)
        parts.push_back({p->buffer, dataLength});
    const bool sent = sendFromAnyThread(s, parts);
    if (h.code == ZEP_COMPLETION) {
        e->flags |= URB_SENT;
        destroyWhenIdle(e);
    } else if (isIn(e)) {
        ::free(p->buffer);
        p->buffer = nullptr;
    }
    return sent ? 0 : -1;
}

void UrbEntry::destroy(UrbEntry *e)
{
    if (!e || e->row < 0)
        return;
    for (usbdevfs_urb *p : e->parts) {
        ::free(p->buffer);
        ::free(p);
    }
    delete e;
    --urbPopulation;
}

void UrbEntry::free(UrbEntry *e)
{
    if (!e || e->row < 0)
        return;
    UsbDevice *d = rowOf(e);
    if (partsInKernel(e) && d && d->node >= 0) {
        // The kernel may still write into its parts: they are discarded and
        // the entry goes when the last of them is reaped.
        d->discardUrb(e);
        e->flags |= URB_SENT;
        return;
    }
    e->unlink();
    destroy(e);
}

void UsbDevice::dropUrbs()
{
    while (!urbList.empty()) {
        UrbEntry *e = urbList.next;
        e->unlink();
        UrbEntry::destroy(e);
    }
}

bool UsbDevice::discardUrb(UrbEntry *e)
{
    if (e->partsDone + e->partsDiscarded < e->partCount && !(e->flags & (URB_DISCARDED | URB_ABORT))) {
        for (int k = e->partsDone; k < e->partCount && node >= 0; ++k) {
            usbdevfs_urb *p = e->parts[size_t(k)];
            if ((e->flags & URB_BUSY) && e->inKernel[size_t(k)]) {
                if (usbHost().ioctl(node, USBDEVFS_DISCARDURB, p) == 0)
                    ++e->partsDiscarded;
                else if (errno != EINVAL)
                    e->flags |= URB_ABORT;
            } else if (!(e->flags & URB_BUSY)) {
                ++e->partsDiscarded;
            }
            if (isIn(e))
                break;
        }
        e->flags |= URB_DISCARDED;
    }
    return e->partsDone + e->partsDiscarded >= e->partCount;
}

UrbEntry *UsbDevice::findUrbByEndpoint(int endpoint, uint32_t mask)
{
    const int locked = lock();
    UrbEntry *found = nullptr;
    for (UrbEntry *e = urbList.next; e != &urbList && !found; e = e->next)
        if ((endpoint < 0 || e->endpoint == endpoint) && (!mask || (e->flags & mask)))
            found = e;
    if (locked)
        unlock();
    return found;
}

UrbEntry *UsbDevice::findUrbByTag(uint32_t tag)
{
    const int locked = lock();
    UrbEntry *found = nullptr;
    for (UrbEntry *e = urbList.next; e != &urbList && !found; e = e->next)
        if (e->tag == tag && !(e->flags & URB_SENT))
            found = e;
    if (locked)
        unlock();
    return found;
}

void UsbDevice::flushAborted()
{
    const int locked = lock();
    for (UrbEntry *e = urbList.next, *next; e != &urbList; e = next) {
        next = e->next;
        if (!(e->flags & URB_DISCARDED))
            discardUrb(e);
        if ((e->flags & URB_ABORT) && !(e->flags & URB_SENT) && !e->answered)
            sendUrbCompletion(owner, e, 0);
    }
    if (locked)
        unlock();
}

void UsbDevice::unplug()
{
    if (state != DEV_OPEN)
        return;
    const int row = int(this - usbDeviceTable);
    const int locked = lock();
    if (nodeWatch)
        removeWatch(&nodeWatch);
    closeNode();
    for (UrbEntry *e = urbList.next; e != &urbList; e = e->next) {
        e->flags |= URB_ABORT;
        for (usbdevfs_urb *p : e->parts)
            p->status = -ENODEV;
        std::fill(e->inKernel.begin(), e->inKernel.end(), 0);
    }
    portReleased(row);
    if (owner) {
        sendSessionNotice(owner, ZEP_DEVICE_REMOVED, row, port);
        owner = nullptr;
    }
    state = DEV_PRESENT;
    activeConfig = -1;
    if (locked)
        unlock();
}

namespace {

using Answer = ZepReply;

// Starts the oldest URB waiting behind a finished bulk IN URB of its endpoint.
void startNextPrepared(UsbDevice &d, uint8_t endpoint)
{
    for (UrbEntry *e = d.urbList.next; e != &d.urbList; e = e->next) {
        if (e->endpoint != endpoint || !(e->flags & URB_PREPARED) ||
            (e->flags & (URB_BUSY | URB_DISCARDED | URB_ABORT | URB_SENT)))
            continue;
        e->flags = URB_BUSY;
        if (submitUrbPart(d.node, e, 0) < 0)
            sendUrbCompletion(d.owner, e, 0);
        return;
    }
}

// A result that a disconnect gives the URBs it kills.
bool killedByDisconnect(int status)
{
    return status == -ESHUTDOWN || status == -ENODEV || status == -ENOENT;
}

bool nodeDisconnected(int node)
{
    usbdevfs_connectinfo info{};
    return usbHost().ioctl(node, USBDEVFS_CONNECTINFO, &info) < 0 && errno == ENODEV;
}

} // namespace

int usb_srv_poll(ZepSession *watch)
{
    const int row = watch ? watch->userValue : -1;
    if (!validRow(row))
        return -1;
    UsbDevice &d = usbDeviceTable[row];
    void *reaped = nullptr;
    if (usbHost().ioctl(watch->fd, USBDEVFS_REAPURBNDELAY, &reaped) < 0) {
        if (d.nodeWatch == watch) {
            if (errno == ENODEV)
                d.unplug();
            else if (errno == EINTR)
                fprintf(stderr, "%s %d EINTR\n", "usb_srv_poll", 1836);
        }
        return 0;
    }
    auto *urb = static_cast<usbdevfs_urb *>(reaped);
    UrbEntry *e = nullptr;
    for (UrbEntry *x = d.urbList.next; x != &d.urbList && !e; x = x->next)
        if (x == urb->usercontext)
            e = x;
    if (!e)
        return -1;
    const auto at = std::find(e->parts.begin(), e->parts.end(), urb);
    if (at == e->parts.end())
        return -1;
    const int i = int(at - e->parts.begin());
    e->inKernel[size_t(i)] = 0;
    ++e->partsDone;
    if (killedByDisconnect(urb->status) && d.nodeWatch == watch && nodeDisconnected(watch->fd)) {
        // The kernel reaps what a disconnect killed before the node says so.
        d.unplug();
        return 0;
    }
    if (e->flags & (URB_ERROR | URB_ABORT | URB_SENT) || e->answered) {
        e->flags &= ~URB_BUSY;
    } else if (urb->status != 0 && urb->type != USBDEVFS_URB_TYPE_INTERRUPT) {
        e->flags |= URB_ERROR;
        e->flags &= ~URB_BUSY;
        if (e->flags & URB_DISCARDED && urb->type == USBDEVFS_URB_TYPE_BULK && isIn(e)) {
            // Taken back by the client: the reads queued behind it go on.
            const uint8_t endpoint = e->endpoint;
            sendUrbCompletion(d.owner, e, i);
            startNextPrepared(d, endpoint);
            return 0;
        }
    } else if (!isIn(e)) {
        e->bytesLeft -= urb->buffer_length;
        if (e->partsDone >= e->partCount)
            e->flags &= ~URB_BUSY;
    } else {
        e->bytesLeft -= urb->actual_length;
        if (e->partsDone < e->partCount && urb->actual_length == urb->buffer_length && !(e->flags & URB_DISCARDED)) {
            // Sent before the next part goes in, so the stream keeps its order.
            if (sendUrbCompletion(d.owner, e, i) < 0)
                return -1;
            if (submitUrbPart(d.node, e, e->partsDone) < 0) {
                sendUrbCompletion(d.owner, e, e->partsDone - 1);
                return 0;
            }
            return 0;
        }
        e->partsDone = e->partCount;
        e->flags &= ~URB_BUSY;
        if (urb->type == USBDEVFS_URB_TYPE_BULK && (e->flags & URB_PREPARED)) {
            const uint8_t endpoint = e->endpoint;
            sendUrbCompletion(d.owner, e, i); // may free the entry
            startNextPrepared(d, endpoint);
            return 0;
        }
    }
    if ((e->flags & URB_SENT) || e->answered) {
        if (partsInKernel(e) == 0) {
            e->flags |= URB_SENT;
            destroyWhenIdle(e);
        }
        return 0;
    }
    if (e->partsDone >= e->partCount || isIn(e) || (e->flags & (URB_ERROR | URB_ABORT)))
        sendUrbCompletion(d.owner, e, i);
    return 0;
}

bool skipBytes(ZepSession *s, uint64_t n)
{
    uint8_t sink[4096];
    while (n) {
        const int chunk = int(std::min<uint64_t>(n, sizeof sink));
        if (recvExact(s, sink, chunk, ZEP_IO_TIMEOUT_MS) != chunk)
            return false;
        n -= uint64_t(chunk);
    }
    return true;
}

namespace {

// The configuration at index from a read of the node: device descriptor,
// then the configurations one after another.
std::vector<uint8_t> configurationFromNode(int node, uint8_t index)
{
    std::vector<uint8_t> all;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = usbHost().read(node, buffer, sizeof buffer);
        if (n <= 0)
            break;
        all.insert(all.end(), buffer, buffer + n);
    }
    size_t at = all.empty() ? 0 : all[0];
    for (int k = 0; at + 4 <= all.size(); ++k) {
        const size_t total = size_t(all[at + 2] | all[at + 3] << 8);
        if (total < 4)
            break;
        if (k == index)
            return {all.begin() + long(at), all.begin() + long(std::min(all.size(), at + total))};
        at += total;
    }
    return {};
}

int controlToDevice(UsbDevice &d, const ZepSetupPacket &setup, ZepReplyHeader &reply, uint8_t *in,
                    uint32_t inLength, uint8_t *outData, uint32_t outDataLength)
{
    if (d.node < 0) {
        reply.setStatus(ZEP_STATUS_REFUSED, 71);
        return 0;
    }
    const bool toHost = setup.requestType & 0x80;
    usbdevfs_ctrltransfer ctrl{};
    ctrl.bRequestType = setup.requestType;
    ctrl.bRequest = setup.request;
    ctrl.wValue = setup.value;
    ctrl.wIndex = setup.index;
    if (toHost) {
        ctrl.wLength = uint16_t(std::min<uint32_t>(setup.length, inLength));
        ctrl.data = in;
    } else {
        if (setup.length > outDataLength) {
            reply.setStatus(ZEP_STATUS_ERROR, 71);
            return 0;
        }
        ctrl.wLength = setup.length;
        ctrl.data = outData;
    }
    ctrl.timeout = CONTROL_TIMEOUT_MS;
    const int n = usbHost().ioctl(d.node, USBDEVFS_CONTROL, &ctrl);
    if (n < 0) {
        const int error = errno ? errno : EIO;
        if (error == ETIMEDOUT)
            d.resetPending = 1;
        reply.setStatus(ZEP_STATUS_ERROR, error);
        return 0;
    }
    reply.setStatus(ZEP_STATUS_OK, 0);
    if (!toHost)
        return 0;
    if (setup.request == 6 && (setup.value >> 8) == 2 && (setup.value & 0xff) > 0 && n >= 9) {
        const size_t index = setup.value & 0xff;
        if (index < d.configs.size())
            memcpy(d.configs[index].descriptor, in, 9);
    }
    return n;
}

// Carries out one control transfer; the IN data goes into `in`, its length
// is returned (0 for none); the reply header carries the status.
int processCtrlReq(ZepSession *s, const ZepUrbHeader &u, ZepReplyHeader &reply, std::vector<uint8_t> &in)
{
    reply.setStatus(ZEP_STATUS_REFUSED, 12);
    if (u.outLength < ZEP_SETUP_SIZE) {
        reply.setStatus(ZEP_STATUS_ERROR, 71);
        return skipBytes(s, u.outLength) ? 0 : -1;
    }
    if (uint64_t(u.outLength) + u.inLength > URB_MEMORY_LIMIT) {
        reply.setStatus(ZEP_STATUS_ERROR, -ENOMEM);
        return skipBytes(s, u.outLength) ? 0 : -1;
    }
    std::vector<uint8_t> out(u.outLength);
    if (recvExact(s, out.data(), int(out.size()), ZEP_IO_TIMEOUT_MS) != int(out.size())) {
        reply.setStatus(ZEP_STATUS_ERROR, 71);
        return -1;
    }
    in.assign(u.inLength, 0);
    const ZepSetupPacket setup = ZepSetupPacket::decode(out.data());
    UsbDevice &d = usbDeviceTable[u.row];
    const bool owner = ownsRow(s, u.row);
    uint8_t *outData = out.data() + ZEP_SETUP_SIZE;
    const uint32_t outDataLength = u.outLength - uint32_t(ZEP_SETUP_SIZE);

    if (owner && setup.requestType == 0x01 && setup.request == 11) {
        usbdevfs_setinterface alt{setup.index, setup.value};
        const bool ok = d.node >= 0 && usbHost().ioctl(d.node, USBDEVFS_SETINTERFACE, &alt) == 0;
        reply.setStatus(ok ? ZEP_STATUS_OK : ZEP_STATUS_REFUSED, ok ? 0 : 53);
        return 0;
    }
    if (owner && setup.requestType == 0x02 && setup.request == 1) {
        unsigned endpoint = setup.index;
        const bool ok = d.node >= 0 && usbHost().ioctl(d.node, USBDEVFS_CLEAR_HALT, &endpoint) == 0;
        reply.setStatus(ok ? ZEP_STATUS_OK : ZEP_STATUS_REFUSED, ok ? 0 : 53);
        return 0;
    }
    if (!owner && setup.requestType == 0xC0 && setup.request == 1) {
        int node = -1;
        if (!d.openNode(O_RDONLY, &node)) {
            reply.setStatus(ZEP_STATUS_ERROR, errno ? errno : EIO);
            return 0;
        }
        const int n = usbControl(node, setup.requestType, setup.request, setup.value, setup.index, in.data(),
                                 uint16_t(std::min<uint32_t>(setup.length, u.inLength)), CONTROL_TIMEOUT_MS);
        const int error = errno ? errno : EIO;
        usbHost().close(node);
        if (n < 0) {
            reply.setStatus(ZEP_STATUS_ERROR, error);
            return 0;
        }
        reply.setStatus(ZEP_STATUS_OK, 0);
        return n;
    }
    if (setup.requestType == 0x80 && setup.request == 6) {
        const uint8_t type = uint8_t(setup.value >> 8), index = uint8_t(setup.value);
        if (type == 1) {
            const size_t n = std::min<size_t>({sizeof d.deviceDescriptor, u.inLength, d.deviceDescriptor[0]});
            memcpy(in.data(), d.deviceDescriptor, n);
            reply.setStatus(ZEP_STATUS_OK, 0);
            return int(n);
        }
        if (type == 2) {
            if (index >= d.deviceDescriptor[17]) {
                reply.setStatus(ZEP_STATUS_ERROR, 53);
                return 0;
            }
            if (index > 0 && d.vendorId == 0x110a && d.productId == 0x1151)
                return owner ? controlToDevice(d, setup, reply, in.data(), u.inLength, outData, outDataLength) : 0;
            int node = -1;
            if (!d.openNode(O_RDONLY, &node)) {
                reply.setStatus(ZEP_STATUS_ERROR, errno ? errno : EIO);
                return 0;
            }
            const std::vector<uint8_t> config = configurationFromNode(node, index);
            usbHost().close(node);
            const size_t n = std::min<size_t>(config.size(), u.inLength);
            memcpy(in.data(), config.data(), n);
            reply.setStatus(ZEP_STATUS_OK, 0);
            return int(n);
        }
        if (type == 3) {
            uint8_t descriptor[255];
            int n = d.cachedDescriptor(setup.index, index, descriptor, sizeof descriptor);
            if (n < 0 && index < 0xEE) {
                int node = owner ? d.node : -1;
                int temporary = -1;
                if (node < 0) {
                    if (!d.openNode(O_RDONLY, &temporary)) {
                        reply.setStatus(ZEP_STATUS_ERROR, errno ? errno : EIO);
                        return 0;
                    }
                    node = temporary;
                }
                n = usbControl(node, 0x80, 6, setup.value, setup.index, descriptor, sizeof descriptor,
                               CONTROL_TIMEOUT_MS);
                n = n >= 2 ? std::min<int>(n, descriptor[0]) : 0;
                d.cacheDescriptor(setup.index, index, descriptor, n);
                if (temporary >= 0)
                    usbHost().close(temporary);
            }
            if (n > 0) {
                const size_t copied = std::min<size_t>(size_t(n), u.inLength);
                memcpy(in.data(), descriptor, copied);
                reply.setStatus(ZEP_STATUS_OK, 0);
                return int(copied);
            }
            if (index < 0xEE && u.inLength >= 2) {
                in[0] = 2;
                in[1] = 3;
                reply.setStatus(ZEP_STATUS_OK, 0);
                return 2;
            }
            reply.setStatus(ZEP_STATUS_REFUSED, 3);
            return 0;
        }
    }
    if (!owner)
        return 0;
    return controlToDevice(d, setup, reply, in.data(), u.inLength, outData, outDataLength);
}

// Refuses a submission whose OUT data is still in the stream.
int refuse(Answer &a, uint64_t outBytes, uint32_t cls, int32_t detail)
{
    if (!skipBytes(a.session, outBytes))
        return -1;
    return a.send(cls, detail);
}

} // namespace

int submitUrb(ZepSession *s, const ZepRequestHeader &h)
{
    Answer a{s, ZepReplyHeader::forRequest(h)};
    uint8_t raw[ZEP_URB_HEADER_SIZE];
    if (recvExact(s, raw, sizeof raw, ZEP_IO_TIMEOUT_MS) != int(sizeof raw))
        return a.send(ZEP_STATUS_ERROR, 71);
    const ZepUrbHeader u = ZepUrbHeader::decode(raw);
    const bool in = u.isIn();
    const uint64_t outBytes = u.type == USBDEVFS_URB_TYPE_CONTROL || !in ? u.outLength : 0;
    std::vector<ZepIsoDescriptor> iso;
    uint64_t isoSum = 0;
    if (u.type == USBDEVFS_URB_TYPE_ISO) {
        const int32_t n = h.isoPackets();
        if (n < 0)
            return -1;
        if (n < 1 || n > URB_MAX_ISO_PACKETS)
            return refuse(a, uint64_t(n) * ZEP_ISO_DESCRIPTOR_SIZE + outBytes, ZEP_STATUS_ERROR, -EINVAL);
        std::vector<uint8_t> list(size_t(n) * ZEP_ISO_DESCRIPTOR_SIZE);
        if (recvExact(s, list.data(), int(list.size()), ZEP_IO_TIMEOUT_MS) != int(list.size()))
            return a.send(ZEP_STATUS_ERROR, 71);
        for (int32_t k = 0; k < n; ++k) {
            iso.push_back(ZepIsoDescriptor::decode(&list[size_t(k) * ZEP_ISO_DESCRIPTOR_SIZE]));
            isoSum += iso.back().length;
        }
    }
    if (!validRowSlot(u.row, u.port))
        return refuse(a, outBytes, ZEP_STATUS_ERROR, 19);
    UsbDevice &d = usbDeviceTable[u.row];
    const bool owner = ownsRow(s, u.row);
    if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
        std::vector<uint8_t> data;
        const int n = processCtrlReq(s, u, a.header, data);
        if (n < 0) {
            a.send(a.header.statusClass, a.header.statusDetail);
            return -1;
        }
        return a.send(a.header.statusClass, a.header.statusDetail, data.data(), size_t(n));
    }
    if (!owner)
        return refuse(a, outBytes, ZEP_STATUS_REFUSED, 12);
    if (u.type > USBDEVFS_URB_TYPE_BULK)
        return refuse(a, outBytes, ZEP_STATUS_OK, 0);
    if (d.node < 0)
        return refuse(a, outBytes, ZEP_STATUS_ERROR, 19);
    const uint32_t length = in ? u.inLength : u.outLength;
    if (u.type == USBDEVFS_URB_TYPE_ISO && isoSum > length)
        return refuse(a, outBytes, ZEP_STATUS_ERROR, -EINVAL);
    // Everything but a split bulk IN transfer is in memory at once.
    const bool streamed = u.type == USBDEVFS_URB_TYPE_BULK && in && !d.videoStream;
    if (!streamed && length > URB_MEMORY_LIMIT)
        return refuse(a, outBytes, ZEP_STATUS_ERROR, -ENOMEM);

    UrbEntry *e = sUrb(h, u, iso);
    if (!e || e->parts.empty()) {
        fprintf(stderr, "%s Error: new purb:%p mem fault!?\n", "submitUrb", static_cast<void *>(e));
        UrbEntry::destroy(e);
        return refuse(a, outBytes, ZEP_STATUS_ERROR, 19);
    }
    if (u.type == USBDEVFS_URB_TYPE_ISO)
        e->parts[0]->buffer_length = int(isoSum); // what the kernel copies back
    e->flags = URB_PREPARED;
    {
        const int locked = d.lock();
        e->prev = d.urbList.prev;
        e->next = &d.urbList;
        d.urbList.prev->next = e;
        d.urbList.prev = e;
        if (locked)
            d.unlock();
    }
    if (u.type == USBDEVFS_URB_TYPE_BULK && in) {
        for (UrbEntry *x = d.urbList.next; x != e; x = x->next)
            if (x->endpoint == u.endpoint && (x->flags & URB_BUSY))
                return 0; // waits for the one in the kernel
    }
    e->flags = URB_BUSY | (u.type == USBDEVFS_URB_TYPE_BULK && in ? uint32_t(URB_PREPARED) : 0u);
    uint64_t outLeft = outBytes;
    for (int i = 0; i < e->partCount; ++i) {
        usbdevfs_urb *p = e->parts[size_t(i)];
        if (!in && p->buffer_length) {
            p->buffer = malloc(size_t(p->buffer_length));
            if (!p->buffer || recvExact(s, p->buffer, p->buffer_length, ZEP_IO_TIMEOUT_MS) != p->buffer_length) {
                // The stream is out of step: the session ends.
                e->answered = true;
                e->flags |= URB_ERROR;
                e->flags &= ~URB_BUSY;
                destroyWhenIdle(e);
                return -1;
            }
            outLeft -= uint64_t(p->buffer_length);
        }
        const int error = submitUrbPart(d.node, e, i);
        if (error < 0) {
            e->answered = true;
            e->flags &= ~URB_BUSY;
            if (!skipBytes(s, outLeft))
                return -1;
            const int result = a.send(error == -ENODEV ? ZEP_STATUS_GONE : ZEP_STATUS_ERROR, error);
            destroyWhenIdle(e);
            return result;
        }
        if (in)
            break;
    }
    // OUT bytes beyond the packets' sum are not sent to the device.
    return skipBytes(s, outLeft) ? 0 : -1;
}

int discardUrbByTag(ZepSession *s, const ZepRequestHeader &h)
{
    Answer a{s, ZepReplyHeader::forRequest(h)};
    uint8_t raw[4];
    if (recvExact(s, raw, sizeof raw, ZEP_IO_TIMEOUT_MS) != int(sizeof raw))
        return a.send(ZEP_STATUS_ERROR, 71);
    const uint32_t tag = zepGet32(raw);
    for (int row = deviceTableSize - 1; row >= 0; --row) {
        if (!ownsRow(s, row))
            continue;
        UsbDevice &d = usbDeviceTable[row];
        UrbEntry *e = d.findUrbByTag(tag);
        if (!e)
            continue;
        d.discardUrb(e);
        // A URB that never reached the kernel (or could not be taken back)
        // ends here; one in the kernel comes back through reaping.
        if (!(e->flags & URB_BUSY) || (e->flags & URB_ABORT)) {
            e->flags |= URB_ABORT;
            if (!e->answered)
                sendUrbCompletion(s, e, 0);
        }
        break;
    }
    return a.send(ZEP_STATUS_OK, 0);
}

int discardEndpoint(ZepSession *s, const ZepRequestHeader &h)
{
    Answer a{s, ZepReplyHeader::forRequest(h)};
    uint8_t p[3];
    if (recvExact(s, p, sizeof p, ZEP_IO_TIMEOUT_MS) != int(sizeof p))
        return -1;
    if (!validRowSlot(p[0], p[1]))
        return a.send(ZEP_STATUS_ERROR, 19);
    UsbDevice &d = usbDeviceTable[p[0]];
    if (!ownsRow(s, p[0]) || d.node < 0)
        return a.send(ZEP_STATUS_ERROR, 71);
    for (UrbEntry *e = d.urbList.next, *next; e != &d.urbList; e = next) {
        next = e->next;
        if (e->endpoint != p[2] || (e->flags & URB_SENT))
            continue;
        d.discardUrb(e);
        if (!(e->flags & URB_BUSY)) {
            e->flags |= URB_ABORT;
            if (!e->answered)
                sendUrbCompletion(s, e, 0);
        }
    }
    return a.send(ZEP_STATUS_OK, 0);
}
