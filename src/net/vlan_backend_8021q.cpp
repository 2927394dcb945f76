#include "net/vlan_backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

class KernelVlanBackend : public VlanBackend {
public:
    int add(int fd, const char *ifname, int vlanId) override
    {
        // Names of the form "eth0.5".
        vlan_ioctl_args args{};
        args.cmd = SET_VLAN_NAME_TYPE_CMD;
        args.u.name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
        ioctl(fd, SIOCSIFVLAN, &args);
        args = {};
        args.cmd = ADD_VLAN_CMD;
        snprintf(args.device1, sizeof(args.device1), "%s", ifname);
        args.u.VID = vlanId;
        return ioctl(fd, SIOCSIFVLAN, &args) == 0;
    }

    int remove(int fd, const char *deviceName) override
    {
        vlan_ioctl_args args{};
        args.cmd = DEL_VLAN_CMD;
        snprintf(args.device1, sizeof(args.device1), "%s", deviceName);
        return ioctl(fd, SIOCSIFVLAN, &args) == 0;
    }
};

} // namespace

VlanBackend *makeKernelVlanBackend()
{
    return new KernelVlanBackend;
}

VlanBackend &vlanBackend()
{
    static VlanBackend *chosen = [] {
        const char *setting = getenv("ZEPD_VLAN");
        if (setting && strcmp(setting, "veth") == 0)
            return makeVethVlanBackend();
        if (setting && *setting && strcmp(setting, "8021q") != 0)
            fprintf(stderr, "ZEPD_VLAN=%s unknown, using 802.1Q devices\n", setting);
        return makeKernelVlanBackend();
    }();
    return *chosen;
}
