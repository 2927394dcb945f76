#include "zep_client.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ZepClient::~ZepClient()
{
    close();
}

void ZepClient::close()
{
    if (ssl_) {
        SSL_shutdown(static_cast<SSL *>(ssl_));
        SSL_free(static_cast<SSL *>(ssl_));
        ssl_ = nullptr;
    }
    if (sslContext_) {
        SSL_CTX_free(static_cast<SSL_CTX *>(sslContext_));
        sslContext_ = nullptr;
    }
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool ZepClient::connect(const std::string &host, int port, bool tls, int timeoutMs)
{
    close();
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        error_ = gai_strerror(rc);
        return false;
    }
    for (addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
        fd_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
            error_ = strerror(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0)
        return false;
    if (!tls)
        return true;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    sslContext_ = context;
    SSL *ssl = SSL_new(context);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            return true;
        const int why = SSL_get_error(ssl, rc);
        if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || nowMs() > deadline) {
            error_ = "TLS handshake failed";
            close();
            return false;
        }
        pollfd p{fd_, short(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
    }
}

bool ZepClient::writeAll(const void *data, size_t size)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (size) {
        const int n = ssl_ ? SSL_write(static_cast<SSL *>(ssl_), p, int(size))
                           : int(::send(fd_, p, size, MSG_NOSIGNAL));
        if (n <= 0) {
            error_ = "write failed";
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

int ZepClient::readSome(void *buffer, size_t size, int timeoutMs)
{
    if (fd_ < 0)
        return -1;
    if (!ssl_ || SSL_pending(static_cast<SSL *>(ssl_)) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return 0;
    }
    const int n = ssl_ ? SSL_read(static_cast<SSL *>(ssl_), buffer, int(size)) : int(::recv(fd_, buffer, size, 0));
    return n > 0 ? n : -1;
}

bool ZepClient::readExact(void *buffer, size_t size, int timeoutMs)
{
    auto *p = static_cast<uint8_t *>(buffer);
    const int64_t deadline = nowMs() + timeoutMs;
    while (size) {
        const int64_t left = deadline - nowMs();
        if (left <= 0) {
            error_ = "time-out";
            return false;
        }
        const int n = readSome(p, size, int(left));
        if (n < 0) {
            error_ = "connection closed";
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool ZepClient::sendRaw(const std::vector<uint8_t> &bytes)
{
    return writeAll(bytes.data(), bytes.size());
}

bool ZepClient::send(const ZepRequestHeader &header, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> bytes(ZEP_REQUEST_HEADER_SIZE);
    header.encode(bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return sendRaw(bytes);
}

bool ZepClient::receive(ZepMessage &m, int timeoutMs)
{
    m = ZepMessage{};
    uint8_t head[ZEP_REPLY_HEADER_SIZE];
    if (!readExact(head, ZEP_REQUEST_HEADER_SIZE, timeoutMs))
        return false;
    const uint32_t code = zepGet32(head + 4);
    if (code == ZEP_DEVICE_REMOVED || code == ZEP_PORT_DISCONNECTED) {
        m.notice = true;
        m.noticeHeader = ZepRequestHeader::decode(head);
        m.payload.resize(2);
        return readExact(m.payload.data(), 2, timeoutMs);
    }
    if (!readExact(head + ZEP_REQUEST_HEADER_SIZE, ZEP_REPLY_HEADER_SIZE - ZEP_REQUEST_HEADER_SIZE, timeoutMs))
        return false;
    m.reply = ZepReplyHeader::decode(head);
    if (m.reply.length > (64u << 20)) {
        error_ = "reply length out of range";
        return false;
    }
    m.payload.resize(m.reply.length);
    return readExact(m.payload.data(), m.payload.size(), timeoutMs);
}

bool ZepClient::request(const ZepRequestHeader &header, const std::vector<uint8_t> &payload, ZepMessage &reply,
                        int timeoutMs)
{
    if (!send(header, payload))
        return false;
    const uint32_t wanted = header.code == ZEP_SUBMIT_URB ? ZEP_COMPLETION : (header.code | ZEP_REPLY_FLAG);
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        const int64_t left = deadline - nowMs();
        if (left <= 0 || !receive(reply, int(left)))
            return false;
        if (reply.notice) {
            notices_.push_back(reply);
            continue;
        }
        if (reply.reply.code == wanted && reply.reply.tag == header.tag)
            return true;
    }
}

std::vector<uint8_t> ZepClient::drain(int timeoutMs)
{
    std::vector<uint8_t> out;
    uint8_t buffer[4096];
    int n;
    while ((n = readSome(buffer, sizeof buffer, timeoutMs)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    return out;
}

bool ZepClient::version(uint32_t challenge, bool extended, ZepMessage &reply)
{
    return request({1, extended ? ZEP_VERSION_EX : ZEP_VERSION, challenge, 0}, {}, reply);
}

bool zepParseDeviceList(const std::vector<uint8_t> &payload, std::vector<ZepListedDevice> &devices)
{
    devices.clear();
    if (payload.size() < 3)
        return false;
    const size_t count = payload[0];
    if (zepGet16(&payload[1]) != count * ZEP_DEVICE_ENTRY_SIZE || payload.size() != 3 + count * ZEP_DEVICE_ENTRY_SIZE)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *e = &payload[3 + i * ZEP_DEVICE_ENTRY_SIZE];
        ZepListedDevice d;
        d.row = e[0];
        d.port = e[1];
        d.speed = e[2];
        memcpy(d.descriptor, e + 4, USB_DEVICE_DESCRIPTOR_SIZE);
        for (size_t offset : {2, 8, 10, 12})
            std::swap(d.descriptor[offset], d.descriptor[offset + 1]);
        devices.push_back(d);
    }
    return true;
}

bool ZepClient::list(const ZepKeyList *keys, std::vector<ZepListedDevice> &devices, ZepMessage *out)
{
    std::vector<uint8_t> payload;
    if (keys)
        payload = keys->encode();
    ZepMessage reply;
    if (!request({1, ZEP_DEVICE_LIST_KEYED, nextTag_++, uint32_t(payload.size())}, payload, reply))
        return false;
    if (out)
        *out = reply;
    return zepParseDeviceList(reply.payload, devices);
}

bool ZepClient::open(int row, int port, const std::string &name, ZepMessage &reply)
{
    std::vector<uint8_t> p(ZEP_OPEN_PAYLOAD_SIZE);
    p[0] = uint8_t(row);
    p[1] = uint8_t(port);
    memcpy(&p[2], name.data(), std::min(name.size(), ZEP_CLIENT_NAME_SIZE));
    return request({1, ZEP_OPEN_DEVICE, nextTag_++, 0}, p, reply);
}

bool ZepClient::close(int row, int port, ZepMessage &reply)
{
    return request({1, ZEP_CLOSE_DEVICE, nextTag_++, 0}, {uint8_t(row), uint8_t(port)}, reply);
}

bool ZepClient::setConfiguration(int row, int port, int value, const std::vector<std::pair<int, int>> &alternates,
                                 ZepMessage &reply)
{
    std::vector<uint8_t> p{uint8_t(row), uint8_t(port), uint8_t(value), uint8_t(alternates.size())};
    if (value)
        for (const auto &[interface, setting] : alternates) {
            p.push_back(uint8_t(interface));
            p.push_back(uint8_t(setting));
        }
    return request({1, ZEP_SET_CONFIGURATION, nextTag_++, 0}, p, reply);
}

bool ZepClient::status(int row, int port, ZepMessage &reply)
{
    return request({1, ZEP_DEVICE_STATUS, nextTag_++, 0}, {uint8_t(row), uint8_t(port)}, reply);
}

bool ZepClient::control(int row, int port, const ZepSetupPacket &setup, const std::vector<uint8_t> &out,
                        ZepMessage &reply)
{
    ZepUrbHeader urb;
    urb.row = uint8_t(row);
    urb.port = uint8_t(port);
    urb.type = 2;
    urb.inLength = setup.requestType & 0x80 ? setup.length : 0;
    urb.outLength = uint32_t(ZEP_SETUP_SIZE + out.size());
    std::vector<uint8_t> p(ZEP_URB_HEADER_SIZE + ZEP_SETUP_SIZE);
    urb.encode(p.data());
    setup.encode(p.data() + ZEP_URB_HEADER_SIZE);
    p.insert(p.end(), out.begin(), out.end());
    return request({1, ZEP_SUBMIT_URB, nextTag_++, 0}, p, reply);
}

bool ZepClient::transfer(int row, int port, uint8_t endpoint, uint8_t type, uint32_t inLength,
                         const std::vector<uint8_t> &out, ZepMessage &reply, int timeoutMs)
{
    ZepUrbHeader urb;
    urb.row = uint8_t(row);
    urb.port = uint8_t(port);
    urb.endpoint = endpoint;
    urb.type = type;
    urb.inLength = inLength;
    urb.outLength = uint32_t(out.size());
    std::vector<uint8_t> p(ZEP_URB_HEADER_SIZE);
    urb.encode(p.data());
    p.insert(p.end(), out.begin(), out.end());
    return request({1, ZEP_SUBMIT_URB, nextTag_++, 0}, p, reply, timeoutMs);
}

bool ZepClient::submit(uint32_t word0, uint32_t tag, const ZepUrbHeader &urb, const std::vector<uint8_t> &rest)
{
    std::vector<uint8_t> p(ZEP_URB_HEADER_SIZE);
    urb.encode(p.data());
    p.insert(p.end(), rest.begin(), rest.end());
    return send({word0, ZEP_SUBMIT_URB, tag, 0}, p);
}

bool ZepClient::collect(uint32_t tag, std::vector<uint8_t> &data, ZepMessage &final, int timeoutMs)
{
    for (;;) {
        if (!receive(final, timeoutMs))
            return false;
        if (final.notice) {
            notices_.push_back(final);
            continue;
        }
        if (final.reply.tag != tag)
            continue;
        if (final.reply.code == ZEP_URB_PART || final.reply.code == ZEP_COMPLETION)
            data.insert(data.end(), final.payload.begin(), final.payload.end());
        if (final.reply.code == ZEP_COMPLETION)
            return true;
    }
}

namespace {

bool statusOk(const ZepMessage &m, std::string &error)
{
    if (m.reply.statusClass == ZEP_STATUS_OK)
        return true;
    error = "status " + std::to_string(m.reply.statusClass) + "/" + std::to_string(m.reply.statusDetail);
    return false;
}

ZepUrbHeader bulkHeader(int row, int port, uint8_t endpoint, uint32_t in, uint32_t out)
{
    ZepUrbHeader u;
    u.row = uint8_t(row);
    u.port = uint8_t(port);
    u.endpoint = endpoint;
    u.type = 3;
    u.inLength = in;
    u.outLength = out;
    return u;
}

} // namespace

bool ZepClient::bulkRead(int row, int port, uint8_t endpoint, uint64_t n, uint32_t urbSize, std::vector<uint8_t> &data)
{
    ZepMessage m;
    while (n > 0 && urbSize > 0) {
        const uint32_t size = uint32_t(std::min<uint64_t>(n, urbSize));
        const uint32_t tag = newTag();
        const size_t before = data.size();
        if (!submit(1, tag, bulkHeader(row, port, endpoint, size, 0), {}) || !collect(tag, data, m) ||
            !statusOk(m, error_))
            return false;
        const size_t got = data.size() - before;
        n -= got;
        if (got < size)
            break; // a short transfer ends the read
    }
    return true;
}

bool ZepClient::bulkWrite(int row, int port, uint8_t endpoint, const std::vector<uint8_t> &data, uint32_t urbSize)
{
    ZepMessage m;
    for (size_t at = 0; at < data.size() && urbSize > 0;) {
        const size_t size = std::min<size_t>(data.size() - at, urbSize);
        const uint32_t tag = newTag();
        std::vector<uint8_t> sink;
        if (!submit(1, tag, bulkHeader(row, port, endpoint, 0, uint32_t(size)),
                    {data.begin() + long(at), data.begin() + long(at + size)}) ||
            !collect(tag, sink, m) || !statusOk(m, error_))
            return false;
        at += size;
    }
    return true;
}

ZepKeyList zepClientKeys(const std::vector<std::pair<int, std::string>> &keys, uint32_t challenge, bool longForm)
{
    ZepKeyList list;
    list.longForm = longForm;
    for (const auto &[port, key] : keys) {
        if (list.count >= ZepKeyList::MAX_ENTRIES)
            break;
        ZepKeyEntry &e = list.entries[list.count++];
        e.port = uint16_t(port);
        if (longForm) {
            zepLongKeyDigest(key.c_str(), challenge, e.key);
        } else {
            char crypt[14];
            zepShortKeyCrypt(key.c_str(), challenge, crypt);
            memcpy(e.key, crypt + 2, ZEP_SHORT_KEY_SIZE);
        }
    }
    return list;
}
