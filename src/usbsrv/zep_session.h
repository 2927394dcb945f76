// A ZEP session record: one per watched descriptor of a session task (the
// client socket, or an open usbfs node of a device the session holds).
#pragma once

#include "runtime/task.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

class TcpConnection;

struct ZepSession;
using ZepHandler = int (*)(ZepSession *record);
// Hands one whole message to the session's client; 0 when queued or sent.
using ZepDeliver = int (*)(ZepSession *record, const uint8_t *data, size_t size);

struct ZepSession {
    int fd = -1;
    EpollHandler handler;
    int epollFd = -1;
    ZepHandler handlerFn = nullptr;
    uint32_t eventMask = 0;
    uint32_t lastEvents = 0;
    int errorFlag = 0;
    int userValue = 0;
    Task *task = nullptr;
    TcpConnection *connection = nullptr;
    uint32_t keepAliveValue = 0;
    uint32_t lastActivity = 0;
    uint32_t sessionChallenge = 0;
    uint8_t plain = 1;
    // How messages from other threads reach the client (notices).
    ZepDeliver deliver = nullptr;
    void *deliverContext = nullptr;
};

// The client's address; an IPv4-mapped IPv6 address comes back as IPv4 with
// the same port. The address length, 0 when it does not fit or is neither.
socklen_t peerAddress(const ZepSession &session, sockaddr *out, socklen_t size);

// ZEP_DEVICE_REMOVED or ZEP_PORT_DISCONNECTED {row, port} to a session.
int sendSessionNotice(ZepSession *session, uint32_t code, int row, int port);
