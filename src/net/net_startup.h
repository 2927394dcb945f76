// The network steps of the start-up and the tear-down: the wired interface,
// the active interface, its address, the resolver file, syslog, and the
// announcement; released again in reverse at the end.
#pragma once

#include <cstdint>

class NetInterface;

// Names, opens and brings up "eth0", then waits until it is up and running
// (relay event 2 while it is not, 4 once it is).
void bringUpWiredInterface();
// "eth0" or "wlan0" becomes activeInterface (named and opened if need be).
void setActiveInterface(const char *name);
// ip_addr (a link-local candidate when empty), then the on-link route of a
// link-local address or the gateway and IPv6.
void configureIpv4();
// One gratuitous ARP for ip_addr on the active interface.
void announceAddress();
// Banner texts of ip_addr and ip_mask.
const char *ipAddrText();
const char *ipMaskText();

// Tear-down: address cleared and interface down; the applied IPv6 address
// and routes removed.
void releaseActiveInterface();
void removeIpv6();
