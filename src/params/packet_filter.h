// The packet filter ("protection") built from parameters: only listed IPv4
// addresses or networks and listed MAC addresses reach the device's
// protected ports. A test mode switches the protection off again after one
// unconfirmed restart, so a wrong filter cannot lock the administrator out.
#pragma once

#include <cstddef>
#include <cstdint>

// At start, unless the address is link-local: 1 when rules were installed.
int applyPacketFilter();
// Appends the DROP rule of `protection_level`; 1 when committed.
int addProtectionRule();
// Empties "INPUT" (IPv4 and IPv6); 1 when the IPv4 table could be opened.
int flushInputRules();
// True once this process has changed the filter, so the exit knows whether
// there is anything of its own to flush.
bool packetFilterTouched();

// An address pattern: up to four decimal octets, "*" marking the missing
// ones as wildcards ("192.168.*"). Address and mask in host order; the
// display text " IpAddr:%s IpMask:%s" when a buffer is given. True when
// the pattern is usable.
bool parseIpFilter(const char *text, uint32_t *address, uint32_t *mask, char *display, size_t displaySize);
