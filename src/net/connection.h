// The one socket class: TCP streams, UDP, unix datagram and packet sockets,
// bound to an interface or a VLAN sub-interface. Waits serve the owning
// task's message pipe and end on MSG_RECONFIGURE.
#pragma once

#include "net/byte_buffer.h"
#include "net/ip_address.h"
#include "net/tls.h"

#include <cstdint>
#include <sys/uio.h>

class NetInterface;
class Task;

enum ConnState : int32_t { CONN_IDLE = 0, CONN_LISTENING = 1, CONN_CONNECTED = 3 };
enum ConnError : int32_t { CONN_ERR_TIMEOUT = 1, CONN_ERR_IO = 2 };

enum IoResult : int32_t {
    IO_TIMEOUT = -2,
    IO_PEER_CLOSED = -3,
    IO_FAILED = -4,
    IO_NO_SOCKET = -19,
};

constexpr int DATAGRAM_BUFFER = 4000;
constexpr int DATAGRAM_MIN_ROOM = 1500;
constexpr int PACKET_BUFFER = 2048;
constexpr int FILE_CHUNK = 7300;

class Connection {
public:
    Connection(Task *owner, NetInterface *iface, int32_t vlanId);
    ~Connection() { close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int open(int socketFamily, int socketType, int protocol);
    int close();
    int setNonBlocking();
    int setBlocking();
    int setReuseAddr();
    int setMulticastTtl(int ttl);
    int setMulticastLoopOff();
    int setDontRouteOn();
    int set_maxseg(int size);
    int set_nagleon();

    int bindToDevice();
    int bind(int bindPort, bool wildcard, int vlanSlot);
    int localAddress(IpAddress &out);
    int interfaceIndex();

    int listen(int backlog);
    int connectTimeout(int32_t ticks);

    // 1 when the socket is ready; 0 with the reason in *error (0 when a
    // MSG_RECONFIGURE ended the wait).
    int wait4read(int64_t ticks, int *error, bool retryEintr);
    int waitWritable(int64_t ticks, int *error, bool retryEintr);

    int bindUdp(int bindPort, bool broadcast, bool noRouting, bool wildcard);
    int bindGroup(int bindPort, const IpAddress &group, bool noRouting);
    int recvDatagram(ByteBuffer &buffer, int64_t ticks);
    int send(const void *data, int length, bool once);
    int writev(const iovec *vector, int count);

    int openUnixDatagram(const char *path);
    int connectUnix(const char *path);

    int bindPacket(int ifindex, const uint8_t *mac);
    int sendPacket(const void *data, int length, bool once);
    int readPacket(ByteBuffer &buffer, int64_t ticks);

    int32_t port = 0;
    int32_t family = 0;
    int32_t type = 0;
    int fd = -1;
    int32_t vlanId = -1;
    NetInterface *iface = nullptr;
    int32_t state = CONN_IDLE;
    IpAddress local;
    IpAddress remote;
    Task *owner = nullptr;
    int32_t errorState = 0;
    uint32_t flags = 0;

protected:
    int waitFor(short events, int64_t ticks, int *error, bool retryEintr, bool zeroMeansRetry);
    int interfaceAddress(IpAddress &out);
    int acceptFrom(Connection &listener);
    friend class TcpConnection;
};

struct TlsSession;

class TcpConnection : public Connection {
public:
    TcpConnection(Task *owner, NetInterface *iface, int32_t vlanId) : Connection(owner, iface, vlanId) {}
    ~TcpConnection();

    // Waits for a client without a time-out; null when the wait ended
    // otherwise (MSG_RECONFIGURE, error) or the accept failed. With TLS no
    // handshake runs here, so a silent client never holds up the listener:
    // the task that serves the connection calls acceptTls first.
    TcpConnection *accept(bool withTls);
    // In the serving task: takes the connection over and runs a pending
    // server handshake (bounded, serving the task's messages); 1 when the
    // connection is ready for reads and writes.
    int acceptTls(Task *servingTask, int64_t boundTicks = TLS_HANDSHAKE_TICKS);
    int connect(int32_t ticks, bool withTls);
    int read(ByteBuffer &buffer, int64_t ticks, bool allocate);
    int readAlloc(ByteBuffer &buffer, int64_t ticks) { return read(buffer, ticks, true); }
    int readInto(void *memory, int size, int64_t ticks);
    int write(const void *data, int length, int32_t ticks, bool once);
    int writev(const iovec *vector, int count);
    int sendFile(int fileFd);

    // The TLS layer's side of the connection. Reads and writes keep to the
    // caller's time-out (ticks <= 0: no limit).
    TlsSession *startTls(const char *host, int64_t boundTicks = TLS_HANDSHAKE_TICKS);
    int sslRead(void *memory, int size, int64_t ticks = -1);
    int sslWrite(const void *data, int length, int64_t ticks = -1);
    // From the last peeked record header: "TLSv1.2" and the like, "" before
    // any application data.
    const char *protocolName() const;

    int32_t bytesWritten = 0;
    uint8_t recordHeader[4] = {};
    int32_t tlsResult = 0;
    TlsSession *session = nullptr;
    bool tlsPending = false; // accepted on a TLS port, handshake not run yet
};

// The listening socket of one slot of a service: 0 the untagged interface,
// 1 to the port count the port VLANs, one more the management VLAN.
TcpConnection *openListeningSocket(Task *owner, int port, NetInterface *iface, int slot);

// Binds any socket to the management interface; the option call's result.
int force2face(int fd);
