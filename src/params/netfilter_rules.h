// Rules for chain "INPUT" of table "filter", described as data and appended
// through the kernel's rule library (libiptc for IPv4, libip6tc for IPv6).
#pragma once

#include <cstdint>

enum class RuleMatch : uint8_t {
    None,
    Source,    // IPv4 source address and mask
    Mac,       // source MAC address
    DestPorts, // "multiport" destination ports (TCP)
    Icmpv6,    // one ICMPv6 type
};

struct FilterRule {
    RuleMatch match = RuleMatch::None;
    uint8_t protocol = 0; // IP protocol number, 0 any
    bool accept = false;  // "ACCEPT", else "DROP"
    uint32_t address = 0; // network order
    uint32_t mask = 0;
    uint8_t mac[6] = {};
    uint16_t ports[2] = {};
    uint8_t portCount = 0;
    uint8_t icmpType = 0;
};

namespace netfilter {

// Opens the table, appends the rules in order and commits: true when the
// commit went through (nothing is kept otherwise).
bool appendIpv4(const FilterRule *rules, int count);
bool appendIpv6(const FilterRule *rules, int count);
// Removes every rule of "INPUT"; true when the table could be opened.
bool flushIpv4();
bool flushIpv6();

} // namespace netfilter
