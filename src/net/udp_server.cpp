#include "net/udp_server.h"

#include "net/net_env.h"
#include "net/net_interface.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <netinet/in.h>
#include <poll.h>

namespace {

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Entry used, and its VLAN id (-1 untagged).
bool entryVlan(int entry, int ports, int *vlan)
{
    if (entry == 0) {
        *vlan = -1;
        return !netenv::paramExists("ip4vlan_mgmt_untag") || netenv::paramOn("ip4vlan_mgmt_untag");
    }
    if (entry <= ports) {
        if (!netenv::paramOn("ip4vlan_on_", entry) || !netenv::paramExists("ip4vlan_id_", entry))
            return false;
        *vlan = netenv::paramInt("ip4vlan_id_", entry);
    } else {
        if (!netenv::paramOn("ip4vlan_mgmt"))
            return false;
        *vlan = netenv::paramInt("ip4vlan_mgmt_id");
    }
    return *vlan >= 0;
}

} // namespace

UdpServerTask::UdpServerTask(const char *name, uint16_t udpPort, const IpAddress *first, const IpAddress *second)
    : Task(name), port(udpPort), group1(first ? *first : ipEmpty), group2(second ? *second : ipEmpty)
{
}

UdpServerTask::~UdpServerTask()
{
    closeSockets();
}

int UdpServerTask::openUnicast(Connection *connection, bool wildcard)
{
    if (!connection->open(AF_INET, SOCK_DGRAM, 0) || !connection->setNonBlocking())
        return 0;
    // Group datagrams belong to the group sockets only, so that one query
    // is answered once.
    const int off = 0;
    setsockopt(connection->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    return connection->bindUdp(port, false, false, wildcard) && connection->bindToDevice();
}

int UdpServerTask::buildSockets(NetInterface *iface, bool wildcard)
{
    const int ports = std::min(netenv::portCount(), UDP_ENTRIES - 2);
    entryCount = ports + 1 + (netenv::paramOn("ip4vlan_mgmt") ? 1 : 0);
    const int kinds = group2.isSet() ? 3 : 2;
    for (int entry = 0; entry < entryCount; ++entry) {
        int vlan = -1;
        if (!entryVlan(entry, ports, &vlan))
            continue;
        for (int kind = 0; kind < kinds; ++kind) {
            auto *connection = new Connection(this, iface, vlan);
            entries[entry][kind] = connection;
            bool ok;
            if (kind == UDP_UNICAST) {
                ok = openUnicast(connection, wildcard);
            } else {
                const IpAddress &group = kind == UDP_GROUP1 ? group1 : group2;
                ok = connection->open(AF_INET, SOCK_DGRAM, 0) && connection->setNonBlocking() &&
                     connection->bindGroup(port, group, false) && connection->bindToDevice();
                if (ok && iface)
                    iface->addMulticastMac(group, vlan);
            }
            if (!ok) {
                closeSockets();
                return 0;
            }
        }
    }
    return 1;
}

void UdpServerTask::closeSockets()
{
    for (auto &entry : entries) {
        for (auto *&connection : entry) {
            delete connection;
            connection = nullptr;
        }
    }
}

int UdpServerTask::receive(ByteBuffer &buffer, int64_t ticks, Connection **source, Connection **reply)
{
    *source = *reply = nullptr;
    buffer.release();
    const bool unlimited = ticks <= 0;
    const int64_t deadline = monotonicMs() + ticks * 10;
    for (;;) {
        pollfd fds[1 + UDP_ENTRIES * 3];
        Connection *owners[1 + UDP_ENTRIES * 3] = {};
        int count = 0;
        fds[count++] = {pipeRead, POLLIN, 0};
        for (auto &entry : entries)
            for (Connection *connection : entry)
                if (connection && connection->fd >= 0) {
                    owners[count] = connection;
                    fds[count++] = {connection->fd, POLLIN, 0};
                }
        int timeoutMs = -1;
        if (!unlimited) {
            const int64_t left = deadline - monotonicMs();
            timeoutMs = left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
        }
        if (poll(fds, nfds_t(count), timeoutMs) <= 0)
            return -1;
        auto ready = [&](Connection *connection) {
            for (int i = 1; i < count; ++i)
                if (owners[i] == connection)
                    return fds[i].revents != 0;
            return false;
        };
        for (int entry = 0; entry < UDP_ENTRIES && !*source; ++entry)
            if (entries[entry][UDP_UNICAST] && ready(entries[entry][UDP_UNICAST]))
                *source = *reply = entries[entry][UDP_UNICAST];
        // A group datagram is answered from the unicast socket of its entry.
        bool grouped = false;
        for (int entry = 0; entry < UDP_ENTRIES && !grouped; ++entry)
            for (int kind : {UDP_GROUP1, UDP_GROUP2})
                if (!grouped && entries[entry][kind] && ready(entries[entry][kind])) {
                    *source = entries[entry][kind];
                    *reply = entries[entry][UDP_UNICAST];
                    grouped = true;
                }
        if (fds[0].revents) {
            readMessage();
            *source = *reply = nullptr;
            continue;
        }
        if (!*source)
            return -1;
        return (*source)->recvDatagram(buffer, 0);
    }
}

int32_t UdpServerTask::onMessage(const TaskMessage &msg)
{
    uint32_t code = msg.code;
    if (code & MSG_RECONFIGURE) {
        NetInterface *iface = entries[0][UDP_UNICAST] ? entries[0][UDP_UNICAST]->iface : activeInterface;
        closeSockets();
        buildSockets(iface, true);
        rebuilt = 1;
        code &= ~uint32_t(MSG_RECONFIGURE | MSG_IP_CHANGED); // fresh sockets already
    } else if (code & MSG_IP_CHANGED) {
        for (auto &entry : entries) {
            if (Connection *unicast = entry[UDP_UNICAST]) {
                unicast->close();
                openUnicast(unicast, true);
            }
        }
        code &= ~uint32_t(MSG_IP_CHANGED);
    }
    return int32_t(code);
}
