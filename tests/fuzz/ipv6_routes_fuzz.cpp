// The kernel's IPv6 route table as the IPv6 page lists it.
#include "net/net_interface.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *routes = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!routes)
        return 0;
    listIpv6RoutesFrom(routes, "eth0", [](const char *, const char *) {});
    fclose(routes);
    return 0;
}
