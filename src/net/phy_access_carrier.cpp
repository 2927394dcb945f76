// Stand-in PHY: the status register's link bit is the interface's carrier
// (ethtool's link state), the other registers simply hold what was written.
#include "net/phy_access.h"

#include <cstdio>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>

namespace {

class CarrierPhyAccess : public PhyAccess {
public:
    int read(int fd, const char *ifname, int phy, int reg, uint16_t *value) override
    {
        if (reg == PHY_STATUS_REG) {
            ethtool_value link{};
            link.cmd = ETHTOOL_GLINK;
            ifreq request{};
            snprintf(request.ifr_name, IFNAMSIZ, "%s", ifname);
            request.ifr_data = reinterpret_cast<char *>(&link);
            if (ioctl(fd, SIOCETHTOOL, &request) != 0)
                return 0;
            *value = link.data ? PHY_STATUS_LINK : 0;
            return 1;
        }
        std::lock_guard lock(mutex);
        *value = registers[{phy, reg}];
        return 1;
    }

    int write(int, const char *, int phy, int reg, uint16_t value) override
    {
        std::lock_guard lock(mutex);
        registers[{phy, reg}] = value;
        return 1;
    }

private:
    std::mutex mutex;
    std::map<std::pair<int, int>, uint16_t> registers;
};

} // namespace

PhyAccess *makeCarrierPhyAccess()
{
    return new CarrierPhyAccess;
}
