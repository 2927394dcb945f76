// The management VLAN and the per-port IPv4 VLANs of the parameters,
// applied to a network interface's alias slots.
#pragma once

class NetInterface;

// 0 when the product has no IPv4 VLAN function, else 1; a change
// broadcasts MSG_RECONFIGURE so that listeners rebind.
int applyVlanTable(NetInterface &iface);
