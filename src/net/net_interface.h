// The system's handle on one Linux network interface: flags, IPv4 address,
// netmask and routes, VLAN sub-interfaces and their alias slots, multicast
// filter, driver statistics and PHY. Two objects live for the whole process.
#pragma once

#include "net/byte_buffer.h"
#include "net/ip_address.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <net/if.h>

class Task;

constexpr int ALIAS_SLOTS = 21;

struct AliasSlot {
    uint32_t address = 0; // network order; 0: free
    uint32_t mask = 0;
    uint32_t gateway = 0;
    int32_t vlan = 0;     // -1: untagged
    int32_t alias = -1;   // -1: none
};

class NetInterface {
public:
    explicit NetInterface(const char *initialName = "");
    NetInterface(const NetInterface &) = delete;
    NetInterface &operator=(const NetInterface &) = delete;
    ~NetInterface() { closeSocket(); }

    void setName(const char *newName);
    int open();
    int closeSocket();

    int getFlags(uint16_t *flags, const char *subName = nullptr);
    int setFlags(uint16_t flags, const char *subName = nullptr);
    int isUp(const char *subName, bool needRunning);
    int isRunning();
    int bringUp(const char *subName = nullptr);
    int bringDown(const char *subName = nullptr);

    int getAddress(IpAddress &out, const char *subName = nullptr, int vlan = -1);
    int setAddress(const IpAddress &address, const char *subName = nullptr);
    int setNetmask(const IpAddress &mask, const char *subName = nullptr);
    int readHwAddress(uint8_t *out); // 1 when read; zeroes out otherwise
    int addRoute(uint32_t destination, uint32_t gateway, uint32_t mask, const char *deviceName);
    int deleteRoute(uint32_t gateway);

    int addVlan(int vlanId);
    int deleteVlan(const char *deviceName);
    int aliasName(char *out, int vlan, int alias) const; // out: IFNAMSIZ bytes
    int configureAlias(int slot, uint32_t address, uint32_t mask, uint32_t gateway, int vlan);
    int removeAlias(int slot);
    int removeAllAliases();
    int addMulticastMac(const IpAddress &group, int vlan);

    int readNicStatistics(ByteBuffer &buffer, const char *subName = nullptr);

    int miiAccess(bool write, int reg, uint16_t *value);
    int mmdAccess(int device, int reg, bool write, uint16_t *value);
    int phyResponds();
    int linkUp(uint32_t *mask);

    // Address application, IPv6 and the announcement.
    int applyLinkLocalRoute();
    int reconfigure();
    int sendGratuitousArp(const IpAddress &address);
    int configureIpv6();
    int setIpv6Address(bool add);
    int setIpv6Route(bool add);

    int ioctlFd = -1;
    char name[IFNAMSIZ] = {};
    std::mutex mutex;
    AliasSlot slots[ALIAS_SLOTS];

private:
    const char *target(const char *subName) const { return subName ? subName : name; }
    int usedSlots() const; // slots 0 to the port count
    int dropAlias(int slot, bool keepOthers);
};

// Address application (the values are IPv4 addresses of the interface's
// parameters ip_addr, ip_mask and ip_gate).
int nextLinkLocalCandidate(IpAddress &out, NetInterface &iface);
void resetLinkLocalCandidates(); // the sequence starts over
// The candidate after previous (169.254.X.Y in host order) for the MAC.
uint32_t linkLocalSuccessor(uint32_t previous, const uint8_t *mac);
int writeResolvConf();
int setIpv6Enabled(NetInterface &iface, bool on);
int resolveIpv6(const char *text, sockaddr_in6 *out);
// The IPv6 page's route list: setVar(name, value) per template variable.
using SetVarFn = std::function<void(const char *name, const char *value)>;
int listIpv6Routes(NetInterface &iface, const SetVarFn &setVar);
int listIpv6RoutesFrom(FILE *routes, const char *device, const SetVarFn &setVar);

constexpr int GRATUITOUS_ARP_SIZE = 42;
void buildGratuitousArp(uint8_t *frame, const uint8_t *mac, uint32_t address);

extern NetInterface ethInterface;  // "eth0"
extern NetInterface wlanInterface; // "wlan0"
extern NetInterface *activeInterface;

// Writes '1' into /proc/sys/net/ipv4/conf/<name>/arp_ignore.
int writeArpIgnore(const char *name);
