#include "params/netfilter_rules.h"

// The library's header declares its functions without C linkage.
extern "C" {
#include <libiptc/libiptc.h>
}

#include "params/netfilter_entry.h"

namespace {

constexpr const char *TABLE = "filter";
constexpr const char *CHAIN = "INPUT";

std::vector<uint8_t> buildEntry(const FilterRule &rule)
{
    return buildRuleEntry<ipt_entry>(rule, [&rule](ipt_entry &entry) {
        entry.ip.proto = rule.protocol;
        if (rule.match == RuleMatch::Source) {
            entry.ip.src.s_addr = rule.address;
            entry.ip.smsk.s_addr = rule.mask;
        }
    });
}

} // namespace

namespace netfilter {

bool appendIpv4(const FilterRule *rules, int count)
{
    xtc_handle *handle = iptc_init(TABLE);
    if (!handle)
        return false;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        if (rules[i].match == RuleMatch::Icmpv6)
            continue;
        std::vector<uint8_t> entry = buildEntry(rules[i]);
        ok = iptc_append_entry(CHAIN, reinterpret_cast<const ipt_entry *>(entry.data()), handle) != 0;
    }
    ok = ok && iptc_commit(handle) != 0;
    iptc_free(handle);
    return ok;
}

bool flushIpv4()
{
    xtc_handle *handle = iptc_init(TABLE);
    if (!handle)
        return false;
    if (iptc_flush_entries(CHAIN, handle))
        iptc_commit(handle);
    iptc_free(handle);
    return true;
}

} // namespace netfilter
