#include "net/connection.h"

#include "net/net_env.h"
#include "net/net_interface.h"
#include "runtime/gpio_device.h"
#include "runtime/paths.h"
#include "runtime/task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Names of the generated unix socket paths.
std::atomic<int> unixSocketCounter{0};

int64_t monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The rest of a tick time-out as a poll time-out; -1 without a limit.
int remainingMs(bool unlimited, int64_t deadline)
{
    if (unlimited)
        return -1;
    const int64_t left = deadline - monotonicMs();
    return left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
}

void formatDevice(char *out, const NetInterface *iface, int vlan)
{
    const char *base = iface ? iface->name : "NoIFace";
    char device[32];
    if (vlan >= 0)
        snprintf(device, sizeof(device), "%s.%d", base, vlan);
    else
        snprintf(device, sizeof(device), "%s", base);
    memcpy(out, device, strnlen(device, IFNAMSIZ - 1));
}

int bindDevice(int fd, const NetInterface *iface, int vlan)
{
    char area[32] = {};
    formatDevice(area, iface, vlan);
    (void)if_nametoindex(area);
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, area, sizeof(area));
}

bool isOwnerThread(Task *owner)
{
    return owner && owner == currentTask() && owner->pipeRead >= 0;
}

} // namespace

Connection::Connection(Task *ownerTask, NetInterface *netIface, int32_t vlan)
    : vlanId(vlan), iface(netIface), owner(ownerTask)
{
}

int Connection::open(int socketFamily, int socketType, int protocol)
{
    close();
    int socketFd = socket(socketFamily, socketType | SOCK_CLOEXEC, protocol);
    if (socketFd < 0 && socketFamily == AF_INET6) {
        socketFamily = AF_INET;
        socketFd = socket(socketFamily, socketType | SOCK_CLOEXEC, protocol);
    }
    flags = 0;
    if (socketFd < 0)
        return 0;
    fd = socketFd;
    family = socketFamily;
    type = socketType;
    return 1;
}

int Connection::close()
{
    int rc = -1;
    if (fd >= 0)
        rc = ::close(fd);
    fd = -1;
    state = CONN_IDLE;
    return rc == 0;
}

int Connection::setNonBlocking()
{
    if (fd < 0)
        return 0;
    const int current = fcntl(fd, F_GETFL);
    return current >= 0 && fcntl(fd, F_SETFL, current | O_NONBLOCK) == 0;
}

int Connection::setBlocking()
{
    if (fd < 0)
        return 0;
    const int current = fcntl(fd, F_GETFL);
    return current >= 0 && fcntl(fd, F_SETFL, current & ~O_NONBLOCK) == 0;
}

int Connection::setReuseAddr()
{
    const int on = 1;
    return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

int Connection::setMulticastTtl(int ttl)
{
    const uint8_t value = uint8_t(ttl);
    return fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) == 0;
}

int Connection::setMulticastLoopOff()
{
    const uint8_t off = 0;
    return fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) == 0;
}

int Connection::setDontRouteOn()
{
    const int on = 1;
    return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on)) == 0;
}

int Connection::set_maxseg(int size)
{
    if (fd > 256)
        fprintf(stderr, "%s %s %d fd:%d!!\n", "connection", "set_maxseg", __LINE__, fd);
    return fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &size, sizeof(size)) == 0;
}

int Connection::set_nagleon()
{
    if (fd > 256)
        fprintf(stderr, "%s %s %d fd:%d!!\n", "connection", "set_nagleon", __LINE__, fd);
    const int on = 1;
    return fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

int Connection::bindToDevice()
{
    if (fd < 0)
        return 0;
    return bindDevice(fd, iface, vlanId) == 0;
}

int force2face(int socketFd)
{
    if (socketFd < 1)
        return 0;
    const int vlan = netenv::paramOn("ip4vlan_mgmt") ? netenv::paramInt("ip4vlan_mgmt_id") : -1;
    return bindDevice(socketFd, activeInterface, vlan);
}

int Connection::interfaceAddress(IpAddress &out)
{
    if (!iface)
        return 0;
    return iface->getAddress(out, nullptr, vlanId);
}

int Connection::bind(int bindPort, bool wildcard, int vlanSlot)
{
    if (fd < 0)
        return 0;
    port = bindPort;
    setReuseAddr();
    IpAddress address(family == AF_INET6);
    if (family != AF_INET6) {
        if (vlanSlot >= 1) {
            // Port VLANs have their own address; the management VLAN has none.
            if (vlanSlot <= netenv::portCount() && netenv::paramExists("ip4vlan_addr_", vlanSlot))
                address = netenv::paramAddress("ip4vlan_addr_", vlanSlot);
        } else if (!wildcard) {
            interfaceAddress(address);
        }
        address.family = AF_INET;
    }
    address.port = htons(uint16_t(bindPort));
    if (::bind(fd, address.sa(), address.saLength()) != 0)
        return 0;
    socklen_t length = sizeof(local);
    getsockname(fd, local.sa(), &length);
    return 1;
}

int Connection::localAddress(IpAddress &out)
{
    if (local.isSet()) {
        out = local;
        return 1;
    }
    return interfaceAddress(out);
}

int Connection::interfaceIndex()
{
    if (!iface)
        return 0;
    int probe = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ifreq request{};
    memcpy(request.ifr_name, iface->name, strnlen(iface->name, IFNAMSIZ - 1));
    int index = 0;
    if (probe >= 0 && ioctl(probe, SIOCGIFINDEX, &request) == 0)
        index = request.ifr_ifindex;
    else
        index = int(if_nametoindex(iface->name));
    if (probe >= 0)
        ::close(probe);
    return index;
}

int Connection::listen(int backlog)
{
    if (fd < 0 || type != SOCK_STREAM || (family != AF_INET && family != AF_INET6))
        return 0;
    const int rc = ::listen(fd, backlog);
    state = CONN_LISTENING;
    return rc == 0;
}

int Connection::waitFor(short events, int64_t ticks, int *error, bool retryEintr, bool zeroMeansRetry)
{
    if (fd < 0) {
        if (error)
            *error = IO_NO_SOCKET;
        return 0;
    }
    const bool unlimited = ticks < 0;
    const int64_t deadline = unlimited ? 0 : monotonicMs() + ticks * 10;
    const bool serve = isOwnerThread(owner);
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {serve ? owner->pipeRead : -1, POLLIN, 0}};
        const int rc = poll(fds, serve ? 2 : 1, remainingMs(unlimited, deadline));
        if (rc < 0) {
            const int saved = errno;
            perror("wait4read:");
            if (retryEintr && saved == EINTR)
                continue;
            if (error)
                *error = -saved;
            return 0;
        }
        if (rc == 0) {
            if (error)
                *error = IO_TIMEOUT;
            errorState = CONN_ERR_TIMEOUT;
            return zeroMeansRetry && ticks == 0 ? 1 : 0;
        }
        const bool socketReady = fds[0].revents != 0;
        if (serve && fds[1].revents) {
            const uint32_t result = uint32_t(owner->readMessage());
            if (result & MSG_RECONFIGURE) {
                if (error)
                    *error = 0;
                return socketReady ? 1 : 0;
            }
        }
        if (socketReady)
            return 1;
    }
}

int Connection::wait4read(int64_t ticks, int *error, bool retryEintr)
{
    return waitFor(POLLIN, ticks, error, retryEintr, false);
}

int Connection::waitWritable(int64_t ticks, int *error, bool retryEintr)
{
    return waitFor(POLLOUT, ticks, error, retryEintr, true);
}

int Connection::connectTimeout(int32_t ticks)
{
    if (fd < 0)
        return 0;
    const bool stream = type == SOCK_STREAM && (family == AF_INET || family == AF_INET6);
    if (!stream || ticks < 0) {
        if (::connect(fd, remote.sa(), remote.saLength()) != 0)
            return 0;
        state = CONN_CONNECTED;
        return 1;
    }
    if (::connect(fd, remote.sa(), remote.saLength()) == 0) {
        state = CONN_CONNECTED;
        return 1;
    }
    if (errno != EINPROGRESS && errno != EALREADY && errno != EISCONN)
        return 0;
    // Wait for the outcome instead of calling connect again and again.
    const bool unlimited = ticks == 0;
    const int64_t deadline = monotonicMs() + int64_t(ticks) * 10;
    const bool serve = isOwnerThread(owner);
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {serve ? owner->pipeRead : -1, POLLIN, 0}};
        const int rc = poll(fds, serve ? 2 : 1, remainingMs(unlimited, deadline));
        if (rc < 0 && errno != EINTR)
            return 0;
        if (rc == 0)
            return 0;
        if (rc < 0)
            continue;
        if (serve && fds[1].revents)
            owner->readMessage();
        if (fds[0].revents)
            break;
    }
    int failure = 0;
    socklen_t length = sizeof(failure);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
        errno = failure;
        return 0;
    }
    state = CONN_CONNECTED;
    return 1;
}

int Connection::acceptFrom(Connection &listener)
{
    socklen_t length = sizeof(remote);
    const int accepted = ::accept4(listener.fd, remote.sa(), &length, SOCK_CLOEXEC);
    if (accepted < 0)
        return 0;
    fd = accepted;
    length = sizeof(local);
    getsockname(fd, local.sa(), &length);
    flags = 0;
    state = CONN_CONNECTED;
    return 1;
}

TcpConnection::~TcpConnection()
{
    if (session) {
        sslClose(session); // closes the socket too
        session = nullptr;
        fd = -1;
    }
}

TcpConnection *TcpConnection::accept(bool withTls)
{
    int error = 0;
    if (wait4read(-1, &error, true) != 1)
        return nullptr;
    auto *connection = new TcpConnection(owner, iface, vlanId);
    connection->port = port;
    connection->family = family;
    connection->type = type;
    if (!connection->acceptFrom(*this)) {
        const int saved = errno;
        delete connection;
        errno = saved;
        return nullptr;
    }
    // The handshake runs in the task that serves the connection (acceptTls).
    connection->tlsPending = withTls;
    return connection;
}

int TcpConnection::connect(int32_t ticks, bool withTls)
{
    if (!connectTimeout(ticks))
        return 0;
    if (!withTls)
        return 1;
    session = startTls(nullptr);
    return session != nullptr;
}

int TcpConnection::read(ByteBuffer &buffer, int64_t ticks, bool allocate)
{
    if (tlsPending) { // never read a TLS port's bytes as plain data
        errorState = CONN_ERR_IO;
        buffer.release();
        return IO_FAILED;
    }
    for (;;) {
        if (allocate)
            buffer.release();
        else
            buffer.rewind();

        if (session && sslPending(session) > 0) {
            if (allocate && !buffer.reserve(std::min(sslPending(session), FILE_CHUNK)))
                return 0;
            const int count = sslRead(buffer.data, buffer.capacity, ticks);
            if (count > 0) {
                buffer.length = count;
                return count;
            }
            if (count < 0)
                return count;
        }

        if (ticks != 0) {
            int error = 0;
            if (!wait4read(ticks, &error, true)) {
                buffer.release();
                return error;
            }
        }
        int waiting = 0;
        if (fd < 0) {
            buffer.release();
            return IO_NO_SOCKET;
        }
        if (ioctl(fd, FIONREAD, &waiting) != 0) {
            errorState = CONN_ERR_IO;
            buffer.release();
            return IO_FAILED;
        }
        if (waiting <= 0) {
            if (ticks == 0) {
                buffer.release();
                return 0;
            }
            waiting = PACKET_BUFFER; // readable with nothing waiting: maybe the end
        }
        int want;
        if (allocate) {
            if (!buffer.reserve(waiting)) {
                buffer.release();
                return 0;
            }
            want = waiting;
        } else {
            want = buffer.capacity;
        }
        int count;
        if (session)
            count = sslRead(buffer.data, want, ticks);
        else
            count = int(::recv(fd, buffer.data, size_t(want), 0));
        if (count > 0) {
            buffer.length = count;
            return count;
        }
        if (count == 0) {
            buffer.release();
            return IO_PEER_CLOSED;
        }
        if (!session && (errno == EINTR || errno == EAGAIN))
            continue;
        if (session && count == IO_TIMEOUT) {
            buffer.release();
            return IO_TIMEOUT;
        }
        errorState = CONN_ERR_IO;
        buffer.release();
        return IO_FAILED;
    }
}

int TcpConnection::readInto(void *memory, int size, int64_t ticks)
{
    ByteBuffer borrowed(memory, size);
    const int result = read(borrowed, ticks, false);
    borrowed.detach();
    return result;
}

int TcpConnection::write(const void *data, int length, int32_t ticks, bool once)
{
    const auto *next = static_cast<const uint8_t *>(data);
    int left = length;
    int written = 0;
    if (tlsPending) {
        errorState = CONN_ERR_IO;
        return IO_FAILED;
    }
    while (left > 0) {
        int count;
        if (session) {
            count = sslWrite(next, left, ticks);
        } else {
            count = int(::send(fd, next, size_t(left), MSG_NOSIGNAL));
            if (count < 0 && errno != EINTR && errno != EAGAIN) {
                errorState = CONN_ERR_IO;
                return IO_FAILED;
            }
        }
        if (count > 0) {
            bytesWritten += count;
            written += count;
            next += count;
            left -= count;
            continue;
        }
        if (session && count == IO_TIMEOUT)
            return -1;
        if (session && count < 0) {
            errorState = CONN_ERR_IO;
            return IO_FAILED;
        }
        if (once)
            break;
        // Time-out 0: wait for room without limit, still serving messages.
        if (!waitWritable(ticks == 0 ? -1 : ticks, nullptr, true))
            return -1;
    }
    return written;
}

int TcpConnection::writev(const iovec *vector, int count)
{
    if (!session) {
        const ssize_t rc = ::writev(fd, vector, count);
        if (rc > 0)
            bytesWritten += int32_t(rc);
        return int(rc);
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const int rc = write(vector[i].iov_base, int(vector[i].iov_len), 0, false);
        if (rc <= 0)
            return rc;
        total += rc;
    }
    return total;
}

int TcpConnection::sendFile(int fileFd)
{
    uint8_t chunk[FILE_CHUNK];
    for (;;) {
        const ssize_t got = ::read(fileFd, chunk, sizeof(chunk));
        if (got < 0)
            return 0;
        if (got > 0 && write(chunk, int(got), 0, false) != int(got))
            return 0;
        if (got < FILE_CHUNK)
            return 1;
    }
}

int Connection::bindUdp(int bindPort, bool broadcast, bool noRouting, bool wildcard)
{
    if (broadcast)
        return bindGroup(bindPort, ipBroadcastGroup, noRouting);
    return bind(bindPort, wildcard, 0);
}

int Connection::bindGroup(int bindPort, const IpAddress &group, bool noRouting)
{
    if (fd < 0)
        return 0;
    port = bindPort;
    local.init(false);
    interfaceAddress(local);
    local.family = uint16_t(family);
    local.port = htons(uint16_t(bindPort));
    setReuseAddr();
    setMulticastTtl(1);
    const bool broadcast = group.equals(ipBroadcastGroup);
    if (!broadcast)
        setMulticastLoopOff();
    if (noRouting)
        setDontRouteOn();
    IpAddress address(broadcast ? ipEmpty : group);
    address.port = htons(uint16_t(bindPort));
    if (::bind(fd, address.sa(), sizeof(sockaddr_in)) != 0)
        return 0;
    if (!broadcast) {
        ip_mreqn membership{};
        membership.imr_multiaddr.s_addr = group.toU32();
        membership.imr_address.s_addr = local.toU32();
        membership.imr_ifindex = 0;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
            return 0;
    }
    socklen_t length = sizeof(local);
    getsockname(fd, local.sa(), &length);
    return 1;
}

int Connection::recvDatagram(ByteBuffer &buffer, int64_t ticks)
{
    if (!buffer.owned) {
        buffer.detach();
        if (!buffer.reserve(DATAGRAM_BUFFER))
            return 0;
    } else if (buffer.capacity >= DATAGRAM_MIN_ROOM) {
        buffer.rewind();
    } else {
        buffer.release();
        if (!buffer.reserve(DATAGRAM_BUFFER))
            return 0;
    }
    int error = 0;
    if (!wait4read(ticks, &error, true)) {
        buffer.release();
        return -1;
    }
    socklen_t length = sizeof(remote);
    const int count = int(recvfrom(fd, buffer.data, size_t(buffer.capacity), 0, remote.sa(), &length));
    if (count > 0 && count < buffer.capacity) {
        buffer.length = count;
        return count;
    }
    if (count >= buffer.capacity) {
        buffer.release(); // filled the whole room: maybe cut, never taken
        return -1;
    }
    return count;
}

int Connection::send(const void *data, int length, bool once)
{
    if (fd < 0)
        return IO_NO_SOCKET;
    const auto *next = static_cast<const uint8_t *>(data);
    int left = length;
    int sent = 0;
    do {
        ssize_t count;
        if (state == CONN_CONNECTED)
            count = ::send(fd, next, size_t(left), MSG_NOSIGNAL);
        else
            count = ::sendto(fd, next, size_t(left), MSG_NOSIGNAL, remote.sa(), remote.saLength());
        if (count > 0) {
            next += count;
            left -= int(count);
            sent += int(count);
            continue;
        }
        if (count < 0 && errno != EINTR && errno != EAGAIN)
            return -errno;
        if (count < 0 && errno == EAGAIN && !once) {
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, 100);
        }
    } while (left > 0 && !once);
    return sent;
}

int Connection::writev(const iovec *vector, int count)
{
    return int(::writev(fd, vector, count));
}

int Connection::openUnixDatagram(const char *path)
{
    close();
    const int number = ++unixSocketCounter;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    flags = 0;
    if (fd < 0)
        return 0;
    family = AF_UNIX;
    type = SOCK_DGRAM;
    std::string name;
    if (path) {
        name = path;
    } else {
        char generated[64];
        snprintf(generated, sizeof(generated), "/var/unixsock_%d-%d", int(getpid()), number);
        name = appPath(generated);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() > 107) {
        close();
        return 0;
    }
    memcpy(address.sun_path, name.c_str(), name.size());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return 1;
    if (errno == EADDRINUSE) {
        unlink(name.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return 1;
    }
    close();
    return 0;
}

int Connection::connectUnix(const char *path)
{
    if (fd < 0 || !path || strlen(path) + 2 > 107)
        return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strlen(path));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        state = CONN_CONNECTED;
        return 1;
    }
    // A stale socket nobody listens on goes; any other file stays.
    struct stat info{};
    if (errno == ECONNREFUSED && lstat(path, &info) == 0 && S_ISSOCK(info.st_mode))
        unlink(path);
    return 0;
}

int Connection::bindPacket(int ifindex, const uint8_t *mac)
{
    if (fd < 0)
        return 0;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(0x0800);
    link.sll_ifindex = ifindex;
    link.sll_halen = 6;
    memcpy(link.sll_addr, mac, 6);
    static_assert(sizeof(link) <= sizeof(IpAddress));
    memcpy(static_cast<void *>(&local), &link, sizeof(link));
    return ::bind(fd, reinterpret_cast<sockaddr *>(&link), sizeof(link)) == 0;
}

int Connection::sendPacket(const void *data, int length, bool once)
{
    if (fd < 0)
        return IO_NO_SOCKET;
    for (;;) {
        const ssize_t count = sendto(fd, data, size_t(length), 0, local.sa(), sizeof(sockaddr_ll));
        if (count >= 0)
            return int(count);
        if ((errno == EINTR || errno == EAGAIN) && !once)
            continue;
        return IO_FAILED;
    }
}

int Connection::readPacket(ByteBuffer &buffer, int64_t ticks)
{
    if (!buffer.reserve(PACKET_BUFFER))
        return 0;
    if (ticks != 0 && !wait4read(ticks, nullptr, true))
        return 0;
    const ssize_t count = ::read(fd, buffer.data, PACKET_BUFFER);
    if (count < 0)
        return -1;
    buffer.length = int32_t(count);
    return int(count);
}

TcpConnection *openListeningSocket(Task *owner, int port, NetInterface *iface, int slot)
{
    if (!iface || port <= 0 || slot < 0)
        return nullptr;
    const int ports = netenv::portCount();
    int vlan = -1;
    int socketFamily = AF_INET;
    if (slot == 0) {
        socketFamily = AF_INET6;
    } else if (slot <= ports) {
        if (!netenv::paramOn("ip4vlan_on_", slot) || !netenv::paramExists("ip4vlan_id_", slot))
            return nullptr;
        vlan = netenv::paramInt("ip4vlan_id_", slot);
    } else {
        if (!netenv::paramOn("ip4vlan_mgmt"))
            return nullptr;
        vlan = netenv::paramInt("ip4vlan_mgmt_id");
    }
    if (slot > 0 && vlan < 0)
        return nullptr;

    auto *listener = new TcpConnection(owner, iface, vlan);
    if (!listener->open(socketFamily, SOCK_STREAM, 0) || !listener->setReuseAddr() || !listener->bindToDevice() ||
        !listener->bind(port, true, slot) || !listener->setNonBlocking()) {
        delete listener;
        return nullptr;
    }
    const int maxseg = netenv::paramInt("tcp_maxseg");
    if (maxseg > 0)
        listener->set_maxseg(maxseg);
    listener->listen(8);
    return listener;
}
