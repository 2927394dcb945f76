// Stand-in VLAN devices: the test prepares one device per VLAN name, each
// with a peer of its own; adding brings it up, removing empties and downs it
// but leaves the device to its owner.
#include "net/vlan_backend.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace {

int setUp(int fd, const char *name, bool up)
{
    ifreq request{};
    snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return 0;
    if (up)
        request.ifr_flags |= IFF_UP;
    else
        request.ifr_flags &= ~IFF_UP;
    return ioctl(fd, SIOCSIFFLAGS, &request) == 0;
}

// Every IPv4 address labelled with the device or one of its aliases.
void flushAddresses(int fd, const char *deviceName)
{
    std::vector<ifreq> entries(128);
    ifconf list{};
    list.ifc_len = int(entries.size() * sizeof(ifreq));
    list.ifc_req = entries.data();
    if (ioctl(fd, SIOCGIFCONF, &list) != 0)
        return;
    const size_t length = strlen(deviceName);
    const int count = list.ifc_len / int(sizeof(ifreq));
    std::vector<std::string> labels;
    for (int i = 0; i < count; ++i) {
        const char *label = entries[size_t(i)].ifr_name;
        if (strncmp(label, deviceName, length) == 0 && (label[length] == 0 || label[length] == ':'))
            labels.emplace_back(label);
    }
    // Aliases first: removing the primary address may take them along.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        ifreq request{};
        snprintf(request.ifr_name, IFNAMSIZ, "%s", it->c_str());
        auto *sin = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
        sin->sin_family = AF_INET;
        ioctl(fd, SIOCSIFADDR, &request);
    }
}

class VethVlanBackend : public VlanBackend {
public:
    int add(int fd, const char *ifname, int vlanId) override
    {
        char name[IFNAMSIZ];
        snprintf(name, sizeof(name), "%s.%d", ifname, vlanId);
        if (if_nametoindex(name) == 0) {
            fprintf(stderr, "VLAN stand-in: no device %s prepared\n", name);
            return 0;
        }
        return setUp(fd, name, true);
    }

    int remove(int fd, const char *deviceName) override
    {
        if (if_nametoindex(deviceName) == 0)
            return 0;
        flushAddresses(fd, deviceName);
        return setUp(fd, deviceName, false);
    }
};

} // namespace

VlanBackend *makeVethVlanBackend()
{
    return new VethVlanBackend;
}
