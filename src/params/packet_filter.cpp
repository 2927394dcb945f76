#include "params/packet_filter.h"

#include "params/netfilter_rules.h"
#include "params/param_table.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_ICMPV6 = 58;
// Router and neighbour solicitation and advertisement: without them IPv6
// neighbours cannot even find the device.
constexpr uint8_t NEIGHBOUR_DISCOVERY_FIRST = 133;
constexpr uint8_t NEIGHBOUR_DISCOVERY_LAST = 136;

std::atomic<bool> touched{false};

void setTestState(const char *value)
{
    P3List *state = params->protection_test;
    state->setIndex(state->indexOf(value));
    state->modified = 0;
}

void saveParams()
{
    ptable.write(paramFilePath().c_str());
}

// Rules left behind by a process that ended without its tear-down (a
// crash) would otherwise stay in force, whatever the parameters now say.
void clearStaleRules()
{
    touched = true;
    netfilter::flushIpv4();
    netfilter::flushIpv6();
}

Param *familyMember(const char *prefix, int index)
{
    return ptable.find(prefix, int(strlen(prefix)), uint32_t(index));
}

std::vector<FilterRule> sourceRules()
{
    std::vector<FilterRule> rules;
    const int last = ptable.maxIndex("ip_filter_", int(strlen("ip_filter_")));
    for (int n = 1; n <= last; ++n) {
        Param *on = familyMember("ip_filter_on_", n);
        Param *pattern = familyMember("ip_filter_", n);
        if (!on || !on->isOn() || !pattern || !pattern->hasValue())
            continue;
        char text[64] = {};
        pattern->getText(text, sizeof(text));
        uint32_t address = 0;
        uint32_t mask = 0;
        if (!parseIpFilter(text, &address, &mask, nullptr, 0))
            continue;
        FilterRule rule;
        rule.match = RuleMatch::Source;
        rule.accept = true;
        rule.address = htonl(address);
        rule.mask = htonl(mask);
        rules.push_back(rule);
    }
    return rules;
}

std::vector<FilterRule> macRules()
{
    std::vector<FilterRule> rules;
    const int last = ptable.maxIndex("hw_filter_", int(strlen("hw_filter_")));
    for (int n = 1; n <= last; ++n) {
        Param *on = familyMember("hw_filter_on_", n);
        Param *mac = familyMember("hw_filter_", n);
        if (!on || !on->isOn() || !mac || !mac->hasValue())
            continue;
        char text[32] = {};
        mac->getText(text, sizeof(text));
        unsigned bytes[6];
        if (sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                   &bytes[5]) != 6)
            continue;
        FilterRule rule;
        rule.match = RuleMatch::Mac;
        rule.accept = true;
        for (int i = 0; i < 6; ++i)
            rule.mac[i] = uint8_t(bytes[i]);
        rules.push_back(rule);
    }
    return rules;
}

// The DROP rule of the protection level; false without a level. Both ZEP
// ports are protected: the TLS port leads to the same service.
bool levelRule(FilterRule *rule)
{
    const P3List *level = params->protection_level;
    *rule = FilterRule{};
    if (level->isValue("protec_zep")) {
        rule->protocol = PROTO_TCP;
        rule->match = RuleMatch::DestPorts;
        rule->ports[0] = uint16_t(params->zep_port->get());
        rule->ports[1] = uint16_t(params->zep_sslport->get());
        rule->portCount = 2;
        return true;
    }
    if (level->isValue("protec_tcp")) {
        rule->protocol = PROTO_TCP;
        return true;
    }
    return level->isValue("protec_all");
}

// IPv6 gets the same protection: neighbour discovery, the MAC rules (the
// IPv4 patterns have no IPv6 meaning), then the level's DROP.
void mirrorToIpv6(const std::vector<FilterRule> &macs)
{
    FilterRule drop;
    if (!levelRule(&drop))
        return;
    std::vector<FilterRule> rules;
    for (int type = NEIGHBOUR_DISCOVERY_FIRST; type <= NEIGHBOUR_DISCOVERY_LAST; ++type) {
        FilterRule rule;
        rule.match = RuleMatch::Icmpv6;
        rule.protocol = PROTO_ICMPV6;
        rule.icmpType = uint8_t(type);
        rule.accept = true;
        rules.push_back(rule);
    }
    rules.insert(rules.end(), macs.begin(), macs.end());
    rules.push_back(drop);
    if (!netfilter::appendIpv6(rules.data(), int(rules.size())))
        fprintf(stderr, "PROTECTION: IPv6 rules not installed\n");
}

// One "%d" of scanf: blanks, a sign, digits; clamped far outside an octet.
bool scanNumber(const char *&p, long *value)
{
    while (isspace(uint8_t(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isdigit(uint8_t(*p)))
        return false;
    long number = 0;
    while (isdigit(uint8_t(*p))) {
        if (number < 100000)
            number = number * 10 + (*p - '0');
        ++p;
    }
    *value = negative ? -number : number;
    return true;
}

void appendDotted(char *out, size_t size, uint32_t value)
{
    size_t used = strlen(out);
    for (int i = 0; i < 4 && used < size; ++i) {
        snprintf(out + used, size - used, "%d%c", int((value >> (24 - 8 * i)) & 0xff), i < 3 ? '.' : ' ');
        used = strlen(out);
    }
}

} // namespace

bool parseIpFilter(const char *text, uint32_t *address, uint32_t *mask, char *display, size_t displaySize)
{
    long octets[4] = {};
    int count = 0;
    const char *p = text;
    while (count < 4 && scanNumber(p, &octets[count])) {
        ++count;
        if (count < 4 && *p++ != '.')
            break;
    }
    const bool wildcard = strchr(text, '*') != nullptr;
    *address = 0;
    *mask = 0;
    if (count == 0 && !wildcard)
        return false;
    if (count < 4 && !wildcard)
        return false;
    for (int i = 0; i < count; ++i)
        if (octets[i] < 0 || octets[i] > 255)
            return false;
    for (int i = 0; i < 4; ++i) {
        *address <<= 8;
        *mask <<= 8;
        if (i < count) {
            *address |= uint32_t(octets[i]);
            *mask |= 0xff;
        }
    }
    if (display && displaySize) {
        snprintf(display, displaySize, " IpAddr:");
        appendDotted(display, displaySize, *address);
        const size_t used = strlen(display);
        snprintf(display + used, displaySize - used, " IpMask:");
        appendDotted(display, displaySize, *mask);
    }
    return true;
}

int addProtectionRule()
{
    FilterRule drop;
    if (!levelRule(&drop))
        return 0;
    touched = true;
    return netfilter::appendIpv4(&drop, 1) ? 1 : 0;
}

int applyPacketFilter()
{
    const bool protection = params->protection->isOn();
    P3List *state = params->protection_test;
    if (!protection) {
        if (state->isValue("test")) {
            clearStaleRules();
            setTestState("on");
            saveParams();
        }
        return 0;
    }
    clearStaleRules();
    if (state->isValue("test")) {
        // Applied in test mode at the last start and never confirmed: open up.
        params->protection->setIntChecked(0);
        params->protection->modified = 0;
        setTestState("on");
        saveParams();
        return 0;
    }
    if (state->isValue("on")) {
        setTestState("test");
        saveParams();
    }

    int installed = 0;
    const std::vector<FilterRule> sources = sourceRules();
    if (!sources.empty() && netfilter::appendIpv4(sources.data(), int(sources.size())))
        installed += int(sources.size());
    const std::vector<FilterRule> macs = macRules();
    if (!macs.empty() && netfilter::appendIpv4(macs.data(), int(macs.size())))
        installed += int(macs.size());
    // Without one allowed address or MAC the protection installs nothing.
    if (installed == 0)
        return 0;
    addProtectionRule();
    mirrorToIpv6(macs);
    return 1;
}

int flushInputRules()
{
    netfilter::flushIpv6();
    return netfilter::flushIpv4() ? 1 : 0;
}

bool packetFilterTouched()
{
    return touched;
}
