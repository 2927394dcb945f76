// The byte layout of one rule for the rule libraries, shared by IPv4 and
// IPv6: the family's entry header, at most one match, the standard target.
#pragma once

#include "params/netfilter_rules.h"

#include <cstring>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <vector>

// Entry is ipt_entry or ip6t_entry; setHeader fills its address part.
template <typename Entry, typename SetHeader>
std::vector<uint8_t> buildRuleEntry(const FilterRule &rule, SetHeader setHeader)
{
    size_t infoSize = 0;
    const char *matchName = nullptr;
    uint8_t revision = 0;
    switch (rule.match) {
    case RuleMatch::Mac:
        infoSize = sizeof(xt_mac_info);
        matchName = "mac";
        break;
    case RuleMatch::DestPorts:
        infoSize = sizeof(xt_multiport_v1);
        matchName = "multiport";
        revision = 1;
        break;
    case RuleMatch::Icmpv6:
        infoSize = sizeof(ip6t_icmp);
        matchName = "icmp6";
        break;
    default:
        break;
    }
    const size_t entrySize = XT_ALIGN(sizeof(Entry));
    const size_t matchSize = matchName ? XT_ALIGN(sizeof(xt_entry_match)) + XT_ALIGN(infoSize) : 0;
    const size_t targetSize = XT_ALIGN(sizeof(xt_standard_target));
    std::vector<uint8_t> bytes(entrySize + matchSize + targetSize, 0);

    auto *entry = reinterpret_cast<Entry *>(bytes.data());
    entry->target_offset = uint16_t(entrySize + matchSize);
    entry->next_offset = uint16_t(bytes.size());
    setHeader(*entry);
    if (matchName) {
        auto *match = reinterpret_cast<xt_entry_match *>(bytes.data() + entrySize);
        match->u.match_size = uint16_t(matchSize);
        strncpy(match->u.user.name, matchName, sizeof(match->u.user.name) - 1);
        match->u.user.revision = revision;
        if (rule.match == RuleMatch::Mac) {
            auto *info = reinterpret_cast<xt_mac_info *>(match->data);
            memcpy(info->srcaddr, rule.mac, sizeof(info->srcaddr));
        } else if (rule.match == RuleMatch::DestPorts) {
            auto *info = reinterpret_cast<xt_multiport_v1 *>(match->data);
            info->flags = XT_MULTIPORT_DESTINATION;
            info->count = rule.portCount;
            for (int i = 0; i < rule.portCount && i < 2; ++i)
                info->ports[i] = rule.ports[i]; // host order, as the match compares
        } else {
            auto *info = reinterpret_cast<ip6t_icmp *>(match->data);
            info->type = rule.icmpType;
            info->code[0] = 0;
            info->code[1] = 0xff;
        }
    }
    auto *target = reinterpret_cast<xt_standard_target *>(bytes.data() + entrySize + matchSize);
    target->target.u.target_size = uint16_t(targetSize);
    strncpy(target->target.u.user.name, rule.accept ? "ACCEPT" : "DROP", sizeof(target->target.u.user.name) - 1);
    return bytes;
}
