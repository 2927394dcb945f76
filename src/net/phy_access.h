// The board's PHY registers behind one narrow seam: the MII requests of the
// Ethernet driver, or (ZEPD_PHY=carrier) a stand-in whose link bit follows
// the interface's carrier, for interfaces without MII registers (veth).
#pragma once

#include <cstdint>

class PhyAccess {
public:
    virtual ~PhyAccess() = default;
    // Register access on the interface's MDIO bus; 1 on success, 0 on failure.
    virtual int read(int ioctlFd, const char *ifname, int phy, int reg, uint16_t *value) = 0;
    virtual int write(int ioctlFd, const char *ifname, int phy, int reg, uint16_t value) = 0;
};

// Register and bit of the link state in the board PHY's status word.
constexpr int PHY_STATUS_REG = 17;
constexpr uint16_t PHY_STATUS_LINK = 0x400;

PhyAccess &phyAccess(); // chosen once, from ZEPD_PHY
PhyAccess *makeMiiPhyAccess();
PhyAccess *makeCarrierPhyAccess();
