#include "params/netfilter_rules.h"

// The library's header declares its functions without C linkage.
extern "C" {
#include <libiptc/libip6tc.h>
}

#include "params/netfilter_entry.h"

namespace {

constexpr const char *TABLE = "filter";
constexpr const char *CHAIN = "INPUT";

std::vector<uint8_t> buildEntry(const FilterRule &rule)
{
    return buildRuleEntry<ip6t_entry>(rule, [&rule](ip6t_entry &entry) {
        if (rule.protocol) {
            entry.ipv6.proto = rule.protocol;
            entry.ipv6.flags |= IP6T_F_PROTO; // IPv6 compares the protocol only when asked
        }
    });
}

} // namespace

namespace netfilter {

bool appendIpv6(const FilterRule *rules, int count)
{
    xtc_handle *handle = ip6tc_init(TABLE);
    if (!handle)
        return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        if (rules[i].match == RuleMatch::Source) // IPv4 patterns have no IPv6 form
            continue;
        std::vector<uint8_t> entry = buildEntry(rules[i]);
        ok = ip6tc_append_entry(CHAIN, reinterpret_cast<const ip6t_entry *>(entry.data()), handle) != 0;
    }
    ok = ok && ip6tc_commit(handle) != 0;
    ip6tc_free(handle);
    return ok;
}

bool flushIpv6()
{
    xtc_handle *handle = ip6tc_init(TABLE);
    if (!handle)
        return false;
    if (ip6tc_flush_entries(CHAIN, handle))
        ip6tc_commit(handle);
    ip6tc_free(handle);
    return true;
}

} // namespace netfilter
