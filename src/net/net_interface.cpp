#include "net/net_interface.h"

#include "net/mac_address.h"
#include "net/net_env.h"
#include "net/phy_access.h"
#include "net/vlan_backend.h"
#include "runtime/task.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/route.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

NetInterface ethInterface;
NetInterface wlanInterface;
NetInterface *activeInterface = &ethInterface;

namespace {

std::mutex miiMutex;

void fillName(ifreq &request, const char *name)
{
    memset(&request, 0, sizeof(request));
    memcpy(request.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

void putIpv4(sockaddr *sa, uint32_t word)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = word;
    memcpy(sa, &sin, sizeof(sin));
}

uint32_t ipv4Of(const sockaddr *sa)
{
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    return sin.sin_addr.s_addr;
}

} // namespace

NetInterface::NetInterface(const char *initialName)
{
    setName(initialName);
}

void NetInterface::setName(const char *newName)
{
    snprintf(name, sizeof(name), "%s", newName ? newName : "");
}

int NetInterface::open()
{
    if (ioctlFd >= 0)
        return 1;
    ioctlFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return ioctlFd >= 0;
}

int NetInterface::closeSocket()
{
    if (ioctlFd < 0)
        return 0;
    int rc = ::close(ioctlFd);
    ioctlFd = -1;
    return rc == 0;
}

int NetInterface::getFlags(uint16_t *flags, const char *subName)
{
    ifreq request;
    fillName(request, target(subName));
    std::lock_guard lock(mutex);
    if (ioctl(ioctlFd, SIOCGIFFLAGS, &request) != 0)
        return 0;
    *flags = uint16_t(request.ifr_flags);
    return 1;
}

int NetInterface::setFlags(uint16_t flags, const char *subName)
{
    ifreq request;
    fillName(request, target(subName));
    request.ifr_flags = short(flags);
    std::lock_guard lock(mutex);
    return ioctl(ioctlFd, SIOCSIFFLAGS, &request) == 0;
}

int NetInterface::isUp(const char *subName, bool needRunning)
{
    uint16_t flags = 0;
    if (!getFlags(&flags, subName))
        return 0;
    const uint16_t wanted = needRunning ? (IFF_UP | IFF_RUNNING) : IFF_UP;
    return (flags & wanted) == wanted;
}

int NetInterface::isRunning()
{
    uint16_t flags = 0;
    return getFlags(&flags) && (flags & IFF_RUNNING);
}

int writeArpIgnore(const char *name)
{
    char path[65];
    if (snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/arp_ignore", name) >= int(sizeof(path)))
        return 0;
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return written;
}

int NetInterface::bringUp(const char *subName)
{
    writeArpIgnore("all");
    writeArpIgnore("default");
    return setFlags(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, subName);
}

int NetInterface::bringDown(const char *subName)
{
    uint16_t flags = 0;
    if (!getFlags(&flags, subName))
        return 0;
    return setFlags(uint16_t(flags & ~IFF_UP), subName);
}

int NetInterface::getAddress(IpAddress &out, const char *subName, int vlan)
{
    char device[32];
    if (subName)
        snprintf(device, sizeof(device), "%s", subName);
    else if (vlan < 0)
        snprintf(device, sizeof(device), "%s", name);
    else
        snprintf(device, sizeof(device), "%s.%d", name, vlan);
    ifreq request;
    fillName(request, device);
    {
        std::lock_guard lock(mutex);
        if (ioctl(ioctlFd, SIOCGIFADDR, &request) == 0)
            out.initFromU32(ipv4Of(&request.ifr_addr));
    }
    return out.isSet();
}

int NetInterface::setAddress(const IpAddress &address, const char *subName)
{
    IpAddress current;
    const bool hadAddress = getAddress(current, subName);
    if (hadAddress && current.equals(address))
        return 1;
    ifreq request;
    fillName(request, target(subName));
    {
        std::lock_guard lock(mutex);
        putIpv4(&request.ifr_addr, address.toU32());
        if (ioctl(ioctlFd, SIOCSIFADDR, &request) != 0)
            fprintf(stderr, "ioctl(SIOCSIFADDR): %s\n", strerror(errno));
        if (ioctl(ioctlFd, SIOCGIFADDR, &request) != 0 && address.isSet())
            fprintf(stderr, "ioctl(SIOCGIFADDR): %s\n", strerror(errno));
        if (hadAddress) {
            TaskMessage msg{0, MSG_IP_CHANGED, 0, 0};
            broadcastMessage(msg);
        }
    }
    netenv::showAddressLed(address.isSet() && !address.isLinkLocal());
    return 1;
}

int NetInterface::setNetmask(const IpAddress &mask, const char *subName)
{
    if (!mask.lastOctetEven())
        return 0;
    ifreq request;
    fillName(request, target(subName));
    putIpv4(&request.ifr_netmask, mask.toU32());
    std::lock_guard lock(mutex);
    if (ioctl(ioctlFd, SIOCSIFNETMASK, &request) != 0) {
        fprintf(stderr, "ioctl(SIOCSIFNETMASK): %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int NetInterface::readHwAddress(uint8_t *out)
{
    ifreq request;
    fillName(request, name);
    std::lock_guard lock(mutex);
    if (ioctl(ioctlFd, SIOCGIFHWADDR, &request) != 0) {
        memset(out, 0, 6);
        return 0;
    }
    memcpy(out, request.ifr_hwaddr.sa_data, 6);
    return 1;
}

int NetInterface::addRoute(uint32_t destination, uint32_t gateway, uint32_t mask, const char *deviceName)
{
    rtentry route{};
    char device[IFNAMSIZ];
    snprintf(device, sizeof(device), "%s", deviceName ? deviceName : name);
    putIpv4(&route.rt_dst, destination);
    putIpv4(&route.rt_gateway, gateway);
    putIpv4(&route.rt_genmask, mask);
    route.rt_flags = RTF_UP | (gateway ? RTF_GATEWAY : 0);
    route.rt_metric = strchr(device, '.') ? 5 : 0;
    route.rt_dev = device;
    std::lock_guard lock(mutex);
    return ioctl(ioctlFd, SIOCADDRT, &route) == 0;
}

int NetInterface::deleteRoute(uint32_t gateway)
{
    rtentry route{};
    putIpv4(&route.rt_dst, 0);
    putIpv4(&route.rt_gateway, gateway);
    putIpv4(&route.rt_genmask, 0);
    route.rt_flags = RTF_UP | (gateway ? RTF_GATEWAY : 0);
    route.rt_dev = name;
    std::lock_guard lock(mutex);
    return ioctl(ioctlFd, SIOCDELRT, &route) == 0;
}

int NetInterface::addVlan(int vlanId)
{
    if (vlanId < 0 || vlanId > 4096)
        return 0;
    std::lock_guard lock(mutex);
    return vlanBackend().add(ioctlFd, name, vlanId);
}

int NetInterface::deleteVlan(const char *deviceName)
{
    std::lock_guard lock(mutex);
    return vlanBackend().remove(ioctlFd, deviceName);
}

int NetInterface::aliasName(char *out, int vlan, int alias) const
{
    int length = snprintf(out, IFNAMSIZ, "%s", name);
    if (unsigned(vlan) <= 4096 && length < IFNAMSIZ)
        length += snprintf(out + length, size_t(IFNAMSIZ - length), ".%d", vlan);
    if (unsigned(alias) <= 99 && length < IFNAMSIZ)
        length += snprintf(out + length, size_t(IFNAMSIZ - length), ":%d", alias);
    return length < IFNAMSIZ ? length : IFNAMSIZ - 1;
}

int NetInterface::usedSlots() const
{
    const int last = netenv::portCount();
    return last < ALIAS_SLOTS ? last : ALIAS_SLOTS - 1;
}

int NetInterface::configureAlias(int slot, uint32_t address, uint32_t mask, uint32_t gateway, int vlan)
{
    if (slot < 0 || slot >= ALIAS_SLOTS)
        return 0;
    AliasSlot &entry = slots[slot];
    if (entry.address && entry.address == address && entry.mask == mask && entry.gateway == gateway &&
        entry.vlan == vlan)
        return 0;
    removeAlias(slot);

    // The lowest alias number that no other slot of the VLAN holds; -1 is
    // the tagged VLAN's own device.
    const bool tagged = vlan >= 0;
    int alias = tagged ? -1 : 0;
    for (bool taken = true; taken; ) {
        taken = false;
        for (int other = 0; other <= usedSlots(); ++other) {
            if (other != slot && slots[other].address && slots[other].vlan == vlan &&
                slots[other].alias == alias) {
                taken = true;
                ++alias;
                break;
            }
        }
    }
    entry.vlan = vlan;
    entry.alias = alias;
    entry.address = address;
    entry.mask = mask;
    entry.gateway = gateway;

    char device[IFNAMSIZ];
    aliasName(device, vlan, alias);
    if (tagged && alias == -1) {
        addVlan(vlan);
        bringUp(device);
    }
    IpAddress value;
    value.initFromU32(address);
    setAddress(value, device);
    value.initFromU32(mask);
    setNetmask(value, device);
    addRoute(0, gateway, 0, device);
    return 1;
}

int NetInterface::removeAlias(int slot)
{
    return dropAlias(slot, true);
}

int NetInterface::dropAlias(int slot, bool keepOthers)
{
    if (slot < 0 || slot >= ALIAS_SLOTS || !slots[slot].address)
        return 0;
    AliasSlot &entry = slots[slot];
    char device[IFNAMSIZ];
    aliasName(device, entry.vlan, entry.alias);
    bringDown(device);
    const bool vlanDevice = entry.vlan >= 0 && entry.alias == -1;
    if (vlanDevice)
        deleteVlan(device);
    entry.address = 0;
    if (!vlanDevice || !keepOthers)
        return 1;
    // The other addresses of the VLAN went with its device: apply them again.
    for (int other = 0; other <= usedSlots(); ++other) {
        AliasSlot &kept = slots[other];
        if (other == slot || !kept.address || kept.vlan != entry.vlan)
            continue;
        const AliasSlot values = kept;
        kept.address = 0;
        configureAlias(other, values.address, values.mask, values.gateway, values.vlan);
    }
    return 1;
}

int NetInterface::removeAllAliases()
{
    for (int slot = 0; slot <= usedSlots(); ++slot)
        dropAlias(slot, false);
    return 1;
}

int NetInterface::addMulticastMac(const IpAddress &group, int vlan)
{
    ifreq request;
    if (vlan >= 0) {
        char device[32];
        snprintf(device, sizeof(device), "%s.%d", name, vlan);
        fillName(request, device);
    } else {
        fillName(request, name);
    }
    request.ifr_hwaddr.sa_family = AF_UNSPEC;
    multicastMac(reinterpret_cast<uint8_t *>(request.ifr_hwaddr.sa_data), group.toU32());
    if (ioctl(ioctlFd, SIOCADDMULTI, &request) != 0) {
        fprintf(stderr, "ioctl(SIOCADDMULTI): %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int NetInterface::readNicStatistics(ByteBuffer &buffer, const char *subName)
{
    ifreq request;
    fillName(request, target(subName));
    // ethtool_sset_info followed by the one count it answers.
    alignas(8) uint8_t setInfo[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
    auto *info = reinterpret_cast<ethtool_sset_info *>(setInfo);
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = 1ull << ETH_SS_STATS;
    request.ifr_data = reinterpret_cast<char *>(setInfo);
    std::lock_guard lock(mutex);
    if (ioctl(ioctlFd, SIOCETHTOOL, &request) != 0)
        return 0;
    uint32_t n = 0;
    if (info->sset_mask)
        memcpy(&n, setInfo + sizeof(ethtool_sset_info), sizeof(n));
    if (n > 100000)
        return 0;
    const int32_t size = int32_t(20 + 40 * n);
    buffer.release();
    if (!buffer.reserve(size))
        return 0;
    memset(buffer.data, 0, size_t(size));
    buffer.length = size;

    // Names first, then the values, in one area the statistics page reads.
    auto *names = reinterpret_cast<ethtool_gstrings *>(buffer.data);
    names->cmd = ETHTOOL_GSTRINGS;
    names->string_set = ETH_SS_STATS;
    names->len = n;
    request.ifr_data = reinterpret_cast<char *>(names);
    bool ok = ioctl(ioctlFd, SIOCETHTOOL, &request) == 0;
    // The values follow the names unaligned: header words set bytewise.
    uint8_t *values = buffer.data + 12 + 32 * n;
    const uint32_t header[2] = {ETHTOOL_GSTATS, n};
    memcpy(values, header, sizeof(header));
    request.ifr_data = reinterpret_cast<char *>(values);
    ok = ok && ioctl(ioctlFd, SIOCETHTOOL, &request) == 0;
    if (!ok) {
        buffer.release();
        return 0;
    }
    return 1;
}

int NetInterface::miiAccess(bool write, int reg, uint16_t *value)
{
    const int phy = netenv::phyAddress();
    return write ? phyAccess().write(ioctlFd, name, phy, reg, *value)
                 : phyAccess().read(ioctlFd, name, phy, reg, value);
}

int NetInterface::mmdAccess(int device, int reg, bool write, uint16_t *value)
{
    uint16_t word = uint16_t(device);
    if (!miiAccess(true, 13, &word))
        return 0;
    word = uint16_t(reg);
    if (!miiAccess(true, 14, &word))
        return 0;
    word = uint16_t(device | 0x4000);
    if (!miiAccess(true, 13, &word))
        return 0;
    if (!write)
        return miiAccess(false, 14, value);
    uint16_t dropped = 0;
    if (!miiAccess(false, 14, &dropped))
        return 0;
    return miiAccess(true, 14, value);
}

int NetInterface::phyResponds()
{
    uint16_t first = 0, second = 0;
    if (!miiAccess(false, 0, &first))
        return 0;
    uint16_t flipped = first ^ 0x4000;
    miiAccess(true, 0, &flipped);
    if (!miiAccess(false, 0, &second))
        return 0;
    flipped = second ^ 0x4000;
    miiAccess(true, 0, &flipped);
    return first != second;
}

int NetInterface::linkUp(uint32_t *mask)
{
    const int product = netenv::productId();
    if (product == 357)
        return 1;
    while (!miiMutex.try_lock()) {
        if (currentTask())
            sched_yield();
    }
    uint32_t bits = 0;
    bool ok = true;
    uint16_t status = 0;
    const int phy = netenv::phyAddress();
    if (phyAccess().read(ioctlFd, name, phy, PHY_STATUS_REG, &status)) {
        if (status & PHY_STATUS_LINK)
            bits |= 1u << (phy & 31);
    } else {
        ok = false;
    }
    if (ok && product == 353) {
        if (phyAccess().read(ioctlFd, name, 0, PHY_STATUS_REG, &status)) {
            if (status & PHY_STATUS_LINK)
                bits |= 1;
        } else {
            ok = false;
        }
    }
    miiMutex.unlock();
    if (!ok)
        bits = 0;
    if (mask)
        *mask = bits;
    return bits != 0;
}
