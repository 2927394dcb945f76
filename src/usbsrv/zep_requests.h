// Session request handling: one request header read, dispatched by its
// code, answered before the next is read.
#pragma once

#include "usbsrv/zep_session.h"
#include "usbsrv/zep_wire.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

constexpr int ZEP_IO_TIMEOUT_MS = 10000;

// Reads one request and handles it: -1 ends the session, 0 when nothing
// was there, else the handler's result.
int dispatchRequest(ZepSession *session);

// Exactly n bytes, each piece waited for up to timeoutMs; a wait that a
// reconfiguration message ends resumes. n, or the first result below 1.
int recvExact(ZepSession *session, void *buffer, int n, int timeoutMs);
// One whole message (header and payload gathered); 0, or -1 when it could
// not be written whole.
int sendMessage(ZepSession *session, const ZepReplyHeader &header, const void *payload = nullptr,
                size_t length = 0);
int sendVector(ZepSession *session, const iovec *parts, int count, int timeoutMs);

// The reply to one request: the header prepared from it, sent with a status.
struct ZepReply {
    ZepSession *session;
    ZepReplyHeader header;

    // 0 when sent whole, else -1.
    int send(uint32_t cls, int32_t detail, const void *payload = nullptr, size_t length = 0)
    {
        header.setStatus(cls, detail);
        return sendMessage(session, header, payload, length) == 0 ? 0 : -1;
    }
};

// Device node watches of a session (the node's events go to the URB engine).
ZepSession *newDeviceWatch(int node, int row);
int addWatch(ZepSession *session, ZepSession *watch);
void watchReadable(ZepSession *record);
void watchWritable(ZepSession *record);
// Takes a watch out of its epoll set; the memory goes when its task calls
// freeRetiredWatches between two waits (events may be in flight).
void removeWatch(ZepSession **record);
void freeRetiredWatches(Task *task);

// The URB engine's request handlers (submission, discard by tag and by
// endpoint); control transfers are carried out at once.
int submitUrb(ZepSession *session, const ZepRequestHeader &header);
int discardUrbByTag(ZepSession *session, const ZepRequestHeader &header);
int discardEndpoint(ZepSession *session, const ZepRequestHeader &header);
// Reads and drops n bytes of the stream; false when they could not be read.
bool skipBytes(ZepSession *session, uint64_t n);

// The node watch handler: reaps completed URBs; a device that has gone is
// unplugged.
int usb_srv_poll(ZepSession *watch);

// Resets rows marked for the deferred reset; every session loop runs it.
void runDeferredResets();
// Releases, resets and frees everything the session holds.
void releaseSessionDevices(ZepSession *session);
