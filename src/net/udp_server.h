// Task base of the UDP responders: per interface entry (untagged, each port
// VLAN, the management VLAN) one unicast socket and one or two group
// sockets on the service's port; rebuilt on MSG_RECONFIGURE, the unicast
// ones reopened on MSG_IP_CHANGED.
#pragma once

#include "net/connection.h"
#include "runtime/task.h"

constexpr int UDP_ENTRIES = 22;
enum UdpSocketKind { UDP_UNICAST = 0, UDP_GROUP1 = 1, UDP_GROUP2 = 2 };

class UdpServerTask : public Task {
public:
    UdpServerTask(const char *name, uint16_t port, const IpAddress *group1, const IpAddress *group2);
    ~UdpServerTask() override;

    int32_t onMessage(const TaskMessage &msg) override;

    int buildSockets(NetInterface *iface, bool wildcard);
    // A datagram from any socket, serving messages while it waits (a
    // time-out of 0 or less waits without limit); the byte count, or 0 or
    // less when nothing was received.
    int receive(ByteBuffer &buffer, int64_t ticks, Connection **source, Connection **reply);
    int openUnicast(Connection *connection, bool wildcard);
    void closeSockets();

    uint16_t port;
    IpAddress group1;
    IpAddress group2;
    int32_t entryCount = 1;
    uint8_t rebuilt = 0;
    Connection *entries[UDP_ENTRIES][3] = {};
};
