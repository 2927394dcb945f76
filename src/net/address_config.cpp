// How an IPv4 configuration reaches the interface and the parameters, the
// link-local candidates, the announcement, the resolver file and IPv6.
#include "net/mac_address.h"
#include "net/net_env.h"
#include "net/net_interface.h"
#include "params/param.h"
#include "params/variants.h"
#include "runtime/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/route.h>
#include <netdb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 169.254.X.Y of the last candidate, host order; 0 before the first.
uint32_t previousCandidate = 0;

// What configureIpv6 applied, so that the stop can remove it again.
IpAddress appliedIpv6Address(true);
IpAddress appliedIpv6Gateway(true);
int appliedIpv6Prefix = 0;

IpAddress classfulMask(const IpAddress &address)
{
    const uint8_t first = uint8_t(ntohl(address.v4) >> 24);
    IpAddress mask;
    if (first < 128)
        mask.initFromOctets(255, 0, 0, 0);
    else if (first < 192)
        mask.initFromOctets(255, 255, 0, 0);
    else if (first < 224)
        mask.initFromOctets(255, 255, 255, 0);
    else
        mask.initFromOctets(0, 0, 0, 0);
    return mask;
}

void readSourceMac(NetInterface &iface, uint8_t *mac)
{
    readHwAddress(mac, "eth0");
    uint8_t own[6];
    if (iface.readHwAddress(own))
        macCopy(mac, own);
}

int writeSetting(const char *path, char value)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool written = ::write(fd, &value, 1) == 1;
    ::close(fd);
    return written ? 1 : 0;
}

// Resolver texts: a search list of names, nothing that could add a line
// or an option to the file.
bool isSearchList(const char *text)
{
    if (!*text)
        return false;
    for (const char *c = text; *c; ++c) {
        const bool allowed = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                             *c == '-' || *c == '_' || *c == '.' || *c == ' ';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace

int IpAddress::applyAsAddress(NetInterface &iface, const char *who, bool updateParam) const
{
    if (isV6())
        return 0;
    if (updateParam) {
        netenv::setParamAddress("ip_addr", *this);
        if (who)
            netenv::setParamText("ip_setby", who);
    }
    iface.setAddress(*this);
    const IpAddress configured = netenv::paramAddress("ip_mask");
    if (!isLinkLocal() && configured.isSet()) {
        configured.applyAsNetmask(iface, true);
        return 1;
    }
    return classfulMask(*this).applyAsNetmask(iface, true);
}

int IpAddress::applyAsNetmask(NetInterface &iface, bool updateParam) const
{
    if (isV6())
        return 0;
    if (updateParam)
        netenv::setParamAddress("ip_mask", *this);
    if (!lastOctetEven())
        return 0;
    return iface.setNetmask(*this);
}

int IpAddress::applyAsGateway(NetInterface &iface, bool updateParam) const
{
    if (isV6())
        return 0;
    if (updateParam)
        netenv::setParamAddress("ip_gate", *this);
    if (isSet() && !isLinkLocal())
        iface.deleteRoute(0);
    return iface.addRoute(0, toU32(), 0, iface.name);
}

int NetInterface::applyLinkLocalRoute()
{
    IpAddress current;
    if (!getAddress(current) || !current.isLinkLocal())
        return 0;
    return IpAddress().applyAsGateway(*this, true);
}

void resetLinkLocalCandidates()
{
    previousCandidate = 0;
}

uint32_t linkLocalSuccessor(uint32_t previous, const uint8_t *mac)
{
    for (;;) {
        const uint32_t x = (previous >> 8) & 0xff;
        const uint32_t y = previous & 0xff;
        // Wrapping 32-bit arithmetic, done unsigned to stay defined.
        uint32_t h1 = ~x ^ y;
        uint32_t h2 = x;
        for (int i = 1; i <= 5; ++i) {
            const uint32_t m = uint32_t(int32_t(int8_t(mac[i])));
            h1 = m ^ ((h1 + m) << 1);
            const uint32_t n = uint32_t(int32_t(int8_t(mac[6 - i])));
            h2 = n ^ ((h2 + n) << 1);
        }
        const uint8_t third = uint8_t(int32_t(h1) % 253 + 1);
        const uint8_t fourth = uint8_t(int32_t(h2) % 253 + 1);
        previous = 0xa9fe0000u | uint32_t(third) << 8 | fourth;
        // 169.254.0.x and 169.254.255.x are reserved: walk on from there.
        if (third != 0 && third != 255)
            return previous;
    }
}

int nextLinkLocalCandidate(IpAddress &out, NetInterface &iface)
{
    uint8_t mac[6];
    readSourceMac(iface, mac);
    previousCandidate = linkLocalSuccessor(previousCandidate, mac);
    out.initFromU32(htonl(previousCandidate));
    return 1;
}

int NetInterface::reconfigure()
{
    uint16_t flags = 0;
    if (!getFlags(&flags))
        return 0;
    setFlags(uint16_t(flags & ~IFF_UP));
    setFlags(uint16_t(flags | IFF_UP));
    const IpAddress address = netenv::paramAddress("ip_addr");
    if (address.isLinkLocal()) {
        applyLinkLocalRoute();
        fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", addressText(address));
    } else {
        const IpAddress gateway = netenv::paramAddress("ip_gate");
        if (gateway.isSet()) {
            gateway.applyAsGateway(*this, true);
            fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", addressText(address),
                    addressText(gateway));
        }
        if ((netenv::compatId() & 0x80) && netenv::paramOn("ipv6"))
            configureIpv6();
    }
    if (swFeatures() & FEAT_ACCCTRL)
        netenv::applyVlanTable(*this);
    return 1;
}

void buildGratuitousArp(uint8_t *frame, const uint8_t *mac, uint32_t address)
{
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t arpReplyHead[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
    memcpy(frame, broadcast, 6);
    memcpy(frame + 6, mac, 6);
    frame[12] = 0x08;
    frame[13] = 0x06;
    memcpy(frame + 14, arpReplyHead, sizeof(arpReplyHead));
    memcpy(frame + 22, mac, 6);
    memcpy(frame + 28, &address, 4);
    memcpy(frame + 32, broadcast, 6);
    memcpy(frame + 38, &address, 4);
}

int NetInterface::sendGratuitousArp(const IpAddress &address)
{
    uint8_t mac[6];
    readSourceMac(*this, mac);
    int fd = socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("Raw Socket");
        return 0;
    }
    sockaddr device{};
    device.sa_family = AF_INET;
    memcpy(device.sa_data, name, strnlen(name, sizeof(device.sa_data)));
    if (bind(fd, &device, sizeof(device)) != 0) {
        perror("bind");
        ::close(fd);
        return 0;
    }
    uint8_t frame[GRATUITOUS_ARP_SIZE];
    buildGratuitousArp(frame, mac, address.toU32());
    sendto(fd, frame, sizeof(frame), 0, &device, sizeof(device));
    ::close(fd);
    return 1;
}

int writeResolvConf()
{
    const std::string path = appPath("/etc/resolv.conf");
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    FILE *file = fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        unlink(temporary.c_str());
        return 0;
    }
    fputs("#\n# autogenerated resolv.con file\n#\n", file);
    if (!netenv::paramOn("dns")) {
        fputs("#\n# DNS is disabled by parameter settings!\n#\n", file);
    } else {
        char domain[256];
        if (netenv::paramText("dns_domain", domain, sizeof(domain)) && isSearchList(domain))
            fprintf(file, "search     %s\n", domain);
        const IpAddress primary = netenv::paramAddress("dns_primary");
        const IpAddress secondary = netenv::paramAddress("dns_secondary");
        const IpAddress gateway = netenv::paramAddress("ip_gate");
        if (primary.isSet())
            fprintf(file, "nameserver %s\n", addressText(primary));
        if (secondary.isSet())
            fprintf(file, "nameserver %s\n", addressText(secondary));
        if (!primary.isSet() && !secondary.isSet() && gateway.isSet())
            fprintf(file, "#\n# take our gateway as fallback; better than nothing.\n#\nnameserver %s\n",
                    addressText(gateway));
    }
    const bool written = fflush(file) == 0 && fsync(fileno(file)) == 0;
    if (fclose(file) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return 0;
    }
    return 1;
}

int setIpv6Enabled(NetInterface &, bool on)
{
    static const char path[] = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 0;
    }
    const char value = on ? '0' : '1';
    if (::write(fd, &value, 1) != 1)
        perror(path);
    return ::close(fd);
}

int NetInterface::configureIpv6()
{
    const char value = netenv::paramOn("ipv6_auto") ? '1' : '0';
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/autoconf", name);
    if (writeSetting(path, value) >= 0) {
        snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/accept_ra", name);
        writeSetting(path, value);
    }
    appliedIpv6Address = netenv::paramAddress("ipv6_addr");
    appliedIpv6Prefix = netenv::paramInt("ipv6_plen");
    setIpv6Address(true);
    appliedIpv6Gateway = netenv::paramAddress("ipv6_gate");
    setIpv6Route(true);
    return 1;
}

namespace {

// The kernel's IPv6 address request.
struct Ipv6IfRequest {
    in6_addr address;
    uint32_t prefixLength;
    int ifindex;
};

} // namespace

int NetInterface::setIpv6Address(bool add)
{
    const IpAddress address = add ? netenv::paramAddress("ipv6_addr") : appliedIpv6Address;
    const int prefix = add ? netenv::paramInt("ipv6_plen") : appliedIpv6Prefix;
    if (!address.isV6() || !address.isSet())
        return 0;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const unsigned index = if_nametoindex(name);
    if (index) {
        Ipv6IfRequest request{};
        memcpy(&request.address, address.v6, 16);
        request.prefixLength = uint32_t(prefix);
        request.ifindex = int(index);
        ioctl(fd, add ? SIOCSIFADDR : SIOCDIFADDR, &request);
    }
    ::close(fd);
    return 0;
}

namespace {

int ipv6RouteRequest(int fd, bool add, const in6_addr &destination, int length, uint32_t flags,
                     const in6_addr *gateway, int ifindex)
{
    in6_rtmsg route{};
    route.rtmsg_dst = destination;
    route.rtmsg_dst_len = uint16_t(length);
    if (gateway)
        route.rtmsg_gateway = *gateway;
    route.rtmsg_metric = 1;
    route.rtmsg_flags = flags;
    route.rtmsg_ifindex = ifindex;
    return ioctl(fd, add ? SIOCADDRT : SIOCDELRT, &route);
}

} // namespace

int NetInterface::setIpv6Route(bool add)
{
    const IpAddress gateway = add ? netenv::paramAddress("ipv6_gate") : appliedIpv6Gateway;
    const int prefix = add ? netenv::paramInt("ipv6_plen") : appliedIpv6Prefix;
    if (!gateway.isV6() || !gateway.isSet())
        return 0;
    char text[IP_TEXT_SIZE];
    gateway.toText(text);
    sockaddr_in6 resolved{};
    if (resolveIpv6(text, &resolved) != 0)
        return 0;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int index = int(if_nametoindex(name));
    // The gateway's own prefix on the link, and the default route through it.
    ipv6RouteRequest(fd, add, resolved.sin6_addr, prefix, RTF_UP | (prefix == 128 ? RTF_HOST : 0), nullptr, index);
    ipv6RouteRequest(fd, add, in6addr_any, 0, RTF_UP | RTF_GATEWAY, &resolved.sin6_addr, index);
    ::close(fd);
    return 0;
}

int resolveIpv6(const char *text, sockaddr_in6 *out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo *result = nullptr;
    if (!text || getaddrinfo(text, nullptr, &hints, &result) != 0 || !result)
        return -1;
    memcpy(out, result->ai_addr, sizeof(*out));
    freeaddrinfo(result);
    return 0;
}

int listIpv6RoutesFrom(FILE *routes, const char *device, const SetVarFn &setVar)
{
    char destination[33], nextHop[33], dev[16];
    unsigned destinationLength, sourceLength, metric, references, use, flags;
    int listed = 0;
    while (fscanf(routes, "%32s%x%*s%x%32s%x%x%x%x%15s\n", destination, &destinationLength, &sourceLength, nextHop,
                  &metric, &references, &use, &flags, dev) == 9) {
        char colonForm[2][40];
        const char *hex[2] = {destination, nextHop};
        bool complete = true;
        for (int k = 0; k < 2; ++k) {
            int length = 0;
            for (int i = 0; hex[k][i] && length < 39; ++i) {
                colonForm[k][length++] = hex[k][i];
                if (i % 4 == 3 && hex[k][i + 1] && length < 39)
                    colonForm[k][length++] = ':';
            }
            colonForm[k][length] = 0;
            if (k == 0 && length != 39)
                complete = false;
        }
        if (!complete)
            break;
        if (!(flags & RTF_UP) || strcmp(dev, device) != 0)
            continue;
        char shownDestination[INET6_ADDRSTRLEN] = "", shownHop[INET6_ADDRSTRLEN] = "";
        in6_addr parsed;
        if (inet_pton(AF_INET6, colonForm[0], &parsed) == 1)
            inet_ntop(AF_INET6, &parsed, shownDestination, sizeof(shownDestination));
        if (inet_pton(AF_INET6, colonForm[1], &parsed) == 1)
            inet_ntop(AF_INET6, &parsed, shownHop, sizeof(shownHop));
        char variable[32], value[160];
        snprintf(variable, sizeof(variable), "ipv6_gatelist_%d", listed);
        snprintf(value, sizeof(value), "%s/%u </td><td> %s", shownDestination, destinationLength, shownHop);
        setVar(variable, value);
        ++listed;
    }
    char count[16];
    snprintf(count, sizeof(count), "%d", listed);
    setVar("ipv6_gatelist_#", count);
    return 0;
}

int listIpv6Routes(NetInterface &iface, const SetVarFn &setVar)
{
    FILE *routes = fopen("/proc/net/ipv6_route", "re");
    if (!routes)
        return -1;
    const int result = listIpv6RoutesFrom(routes, iface.name, setVar);
    fclose(routes);
    return result;
}
