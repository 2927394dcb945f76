#include "net/phy_access.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace {

class MiiPhyAccess : public PhyAccess {
public:
    int read(int fd, const char *ifname, int phy, int reg, uint16_t *value) override
    {
        ifreq request{};
        snprintf(request.ifr_name, IFNAMSIZ, "%s", ifname);
        auto *mii = reinterpret_cast<mii_ioctl_data *>(&request.ifr_ifru);
        mii->phy_id = uint16_t(phy);
        mii->reg_num = uint16_t(reg);
        if (ioctl(fd, SIOCGMIIREG, &request) != 0)
            return 0;
        *value = mii->val_out;
        return 1;
    }

    int write(int fd, const char *ifname, int phy, int reg, uint16_t value) override
    {
        ifreq request{};
        snprintf(request.ifr_name, IFNAMSIZ, "%s", ifname);
        auto *mii = reinterpret_cast<mii_ioctl_data *>(&request.ifr_ifru);
        mii->phy_id = uint16_t(phy);
        mii->reg_num = uint16_t(reg);
        mii->val_in = value;
        return ioctl(fd, SIOCSMIIREG, &request) == 0;
    }
};

} // namespace

PhyAccess *makeMiiPhyAccess()
{
    return new MiiPhyAccess;
}

PhyAccess &phyAccess()
{
    static PhyAccess *chosen = [] {
        const char *setting = getenv("ZEPD_PHY");
        if (setting && strcmp(setting, "carrier") == 0)
            return makeCarrierPhyAccess();
        if (setting && *setting && strcmp(setting, "mii") != 0)
            fprintf(stderr, "ZEPD_PHY=%s unknown, using the MII registers\n", setting);
        return makeMiiPhyAccess();
    }();
    return *chosen;
}
