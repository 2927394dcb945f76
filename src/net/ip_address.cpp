#include "net/ip_address.h"

#include "runtime/task.h"
#include "params/param_table.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <unistd.h>

namespace {

IpAddress groupAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    IpAddress address;
    address.initFromOctets(a, b, c, d);
    return address;
}

constexpr size_t V4_PART = 16; // the sockaddr_in head of the value

} // namespace

const IpAddress ipAllHostsGroup = groupAddress(224, 0, 0, 1);
const IpAddress ipSlpGroup = groupAddress(224, 0, 1, 22);
const IpAddress ipMdnsGroup = groupAddress(224, 0, 0, 251);
const IpAddress ipEmpty;
const IpAddress ipBroadcastGroup = groupAddress(255, 255, 255, 255);

void IpAddress::init(bool ipv6)
{
    memset(this, 0, sizeof(*this));
    family = ipv6 ? AF_INET6 : AF_INET;
}

void IpAddress::copyInit(const IpAddress &other)
{
    memset(this, 0, sizeof(*this));
    assign(other);
}

void IpAddress::initFromU32(uint32_t networkWord)
{
    family = AF_INET;
    v4 = networkWord;
}

void IpAddress::initFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t octets[4] = {a, b, c, d};
    family = AF_INET;
    memcpy(&v4, octets, 4);
}

bool IpAddress::initFromText(const char *text)
{
    init(false);
    if (!text)
        return false;
    if (strchr(text, ':')) {
        family = AF_INET6;
        return inet_pton(AF_INET6, text, v6) == 1;
    }
    return inet_pton(AF_INET, text, &v4) == 1;
}

IpAddress &IpAddress::assign(const IpAddress &source)
{
    if (this == &source)
        return *this;
    // An IPv4 value moves only its sockaddr_in head; the tail stays.
    memcpy(static_cast<void *>(this), &source, source.family == AF_INET6 ? sizeof(*this) : V4_PART);
    return *this;
}

bool IpAddress::isSet() const
{
    if (family == AF_INET6) {
        for (uint8_t byte : v6)
            if (byte)
                return true;
        return false;
    }
    return v4 != 0;
}

bool IpAddress::isLinkLocal() const
{
    const auto *octets = reinterpret_cast<const uint8_t *>(&v4);
    return family == AF_INET && octets[0] == 169 && octets[1] == 254;
}

bool IpAddress::isUsableHost() const
{
    if (family == AF_INET6)
        return true;
    const uint8_t last = ntohl(v4) & 0xff;
    return last >= 1 && last <= 254;
}

bool IpAddress::lastOctetEven() const
{
    return family == AF_INET && (ntohl(v4) & 1) == 0;
}

bool IpAddress::equals(const IpAddress &other) const
{
    if (family != other.family)
        return false;
    if (family == AF_INET6)
        return memcmp(v6, other.v6, sizeof(v6)) == 0;
    return v4 == other.v4;
}

uint32_t IpAddress::toU32() const
{
    if (family != AF_INET6)
        return v4;
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(v6, mappedPrefix, sizeof(mappedPrefix)) != 0)
        return 0;
    uint32_t word;
    memcpy(&word, v6 + 12, 4);
    return word;
}

int IpAddress::toText(char *buffer) const
{
    const char *ok = nullptr;
    if (family == AF_INET)
        ok = inet_ntop(AF_INET, &v4, buffer, IP_TEXT_SIZE);
    else if (family == AF_INET6)
        ok = inet_ntop(AF_INET6, v6, buffer, IP_TEXT_SIZE);
    if (!ok)
        strcpy(buffer, "-error-");
    return int(strlen(buffer));
}

void IpAddress::print(FILE *stream) const
{
    char text[IP_TEXT_SIZE];
    toText(text);
    fprintf(stream, "%s", text);
}

const char *addressText(const IpAddress &address)
{
    // Sixteen texts can stand in one log line.
    static char texts[16][IP_TEXT_SIZE];
    static std::atomic<unsigned> next{0};
    char *text = texts[++next % 16];
    address.toText(text);
    return text;
}

namespace {

std::mutex resolverMutex;

void lockResolver()
{
    while (!resolverMutex.try_lock()) {
        if (Task *task = currentTask())
            task->wait(50, -1);
        else
            usleep(5000);
    }
}

bool lookupFamily(IpAddress &out, const char *host, int family)
{
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo *result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
        return false;
    bool found = false;
    for (addrinfo *ai = result; ai && !found; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
            memcpy(out.v6, &sin6->sin6_addr, 16);
            out.family = AF_INET6;
            found = true;
        } else if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            memcpy(&out.v4, &sin->sin_addr, 4);
            out.family = AF_INET;
            found = true;
        }
    }
    freeaddrinfo(result);
    return found;
}

bool lookupPlainV4(IpAddress &out, const char *host)
{
    hostent entry{}, *result = nullptr;
    char work[2048];
    int error = 0;
    if (gethostbyname_r(host, &entry, work, sizeof(work), &result, &error) != 0 || !result ||
        result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list[0])
        return false;
    memcpy(&out.v4, result->h_addr_list[0], 4);
    out.family = AF_INET;
    return true;
}

} // namespace

int resolveAddress(IpAddress &out, const char *host)
{
    if (!host || !*host)
        return 0;
    IpAddress numeric;
    const bool converted = numeric.initFromText(host);
    // A text with ':' that is no IPv6 address (say "host:25") is no host.
    if (!converted && numeric.isV6())
        return 0;
    if (converted && numeric.isUsableHost()) {
        out = numeric;
        return 1;
    }
    if (!params->dns->isOn())
        return 0;

    lockResolver();
    const uint16_t family = out.family;
    bool found = lookupFamily(out, host, params->ipv6->isOn() ? AF_INET6 : AF_INET) ||
                 lookupPlainV4(out, host);
    if (!found) {
        memset(static_cast<void *>(&out), 0, sizeof(out));
        out.family = family;
    }
    resolverMutex.unlock();
    return found ? 1 : 0;
}
