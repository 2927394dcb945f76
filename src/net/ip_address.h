// One IPv4 or IPv6 address in the platform's socket-address form, so it
// goes to the socket calls unchanged. Netmasks and gateways are IPv4
// values of this type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr int IP_TEXT_SIZE = 1025;

class NetInterface;

struct IpAddress {
    // Laid out as sockaddr_in6, whose first sixteen bytes are sockaddr_in.
    uint16_t family;
    uint16_t port;    // network order; ignored by comparisons
    uint32_t v4;      // network order; the IPv6 flow word in IPv6 form
    uint8_t v6[16];
    uint32_t scope;

    explicit IpAddress(bool ipv6 = false) { init(ipv6); }
    IpAddress(const IpAddress &other) { copyInit(other); }
    IpAddress &operator=(const IpAddress &other) { return assign(other); }

    void init(bool ipv6);
    void copyInit(const IpAddress &other);
    void initFromU32(uint32_t networkWord);
    void initFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    // Returns true when the text converted (the value is set either way).
    bool initFromText(const char *text);
    IpAddress &assign(const IpAddress &source);

    bool isV6() const { return family == AF_INET6; }
    bool isSet() const;
    bool isLinkLocal() const;
    bool isUsableHost() const;
    bool lastOctetEven() const;
    bool equals(const IpAddress &other) const;
    bool differs(const IpAddress &other) const { return !equals(other); }
    uint32_t toU32() const;
    // Into a buffer of IP_TEXT_SIZE bytes; "-error-" when it cannot convert.
    int toText(char *buffer) const;
    void print(FILE *stream) const;

    // Applying the value to an interface (IPv4 only), optionally storing it
    // in ip_addr (and ip_setby), ip_mask or ip_gate.
    int applyAsAddress(NetInterface &iface, const char *who, bool updateParam) const;
    int applyAsNetmask(NetInterface &iface, bool updateParam) const;
    int applyAsGateway(NetInterface &iface, bool updateParam) const;

    // The socket-call view of the value.
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(this); }
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(this); }
    socklen_t saLength() const { return isV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
};
static_assert(sizeof(IpAddress) == 28 && sizeof(IpAddress) == sizeof(sockaddr_in6));
static_assert(offsetof(IpAddress, port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(IpAddress, v4) == offsetof(sockaddr_in, sin_addr));
static_assert(offsetof(IpAddress, v6) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(IpAddress, scope) == offsetof(sockaddr_in6, sin6_scope_id));

// Groups and the empty address every unit uses.
extern const IpAddress ipAllHostsGroup;   // 224.0.0.1
extern const IpAddress ipSlpGroup;        // 224.0.1.22
extern const IpAddress ipMdnsGroup;       // 224.0.0.251
extern const IpAddress ipEmpty;           // 0.0.0.0
extern const IpAddress ipBroadcastGroup;  // 255.255.255.255

// Text form in one of 16 rotating static buffers, for log lines.
const char *addressText(const IpAddress &address);

// Numeric text or host name (when `dns` is on) to an address; 1 or 0.
int resolveAddress(IpAddress &out, const char *host);
