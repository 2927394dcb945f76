#include "params/vlan_table.h"

#include "net/net_interface.h"
#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/task.h"

#include <algorithm>
#include <cstring>

namespace {

Param *portParam(const char *prefix, int port)
{
    return ptable.find(prefix, int(strlen(prefix)), uint32_t(port));
}

uint32_t addressOf(Param *param)
{
    const auto *address = dynamic_cast<const Ip4Address *>(param);
    return address ? address->get().toU32() : 0;
}

} // namespace

int applyVlanTable(NetInterface &iface)
{
    if (!params->sw_features || !(uint32_t(params->sw_features->get()) & FEAT_IP4VLAN))
        return 0;
    const int ports = std::min<int>(int(productParams.usb_ports_phy), ALIAS_SLOTS - 1);
    bool changed = false;
    const bool management = params->ip4vlan_mgmt->isOn();
    if (!management)
        changed |= iface.removeAlias(0) == 1;

    bool on[ALIAS_SLOTS] = {};
    for (int n = 1; n <= ports; ++n) {
        Param *enabled = portParam("ip4vlan_on_", n);
        on[n] = enabled && enabled->isOn();
        if (!on[n])
            changed |= iface.removeAlias(n) == 1;
    }

    if (management)
        changed |= iface.configureAlias(0, params->ip_addr->get().toU32(), params->ip_mask->get().toU32(),
                                        params->ip_gate->get().toU32(), params->ip4vlan_mgmt_id->get()) == 1;

    for (int n = 1; n <= ports; ++n) {
        if (!on[n])
            continue;
        Param *address = portParam("ip4vlan_addr_", n);
        Param *mask = portParam("ip4vlan_mask_", n);
        Param *gateway = portParam("ip4vlan_gate_", n);
        auto *vlan = dynamic_cast<IntParam *>(portParam("ip4vlan_id_", n));
        if (!address || !address->hasValue() || !mask || !gateway || !vlan)
            continue;
        changed |= iface.configureAlias(n, addressOf(address), addressOf(mask), addressOf(gateway), vlan->get()) == 1;
    }

    if (changed) {
        TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
        broadcastMessage(reconfigure);
    }
    return 1;
}
