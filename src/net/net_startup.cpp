#include "net/net_startup.h"

#include "net/net_interface.h"
#include "net/syslog.h"
#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/unwired.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

void bringUpWiredInterface()
{
    ethInterface.setName("eth0");
    ethInterface.open();
    ethInterface.bringUp();
    while (!ethInterface.isUp(nullptr, true)) {
        unwired::evalRelayEvents(2);
        usleep(100 * 1000);
    }
    unwired::evalRelayEvents(4);
}

void setActiveInterface(const char *name)
{
    NetInterface &chosen = strcmp(name, "wlan0") == 0 ? wlanInterface : ethInterface;
    if (!chosen.name[0])
        chosen.setName(name);
    chosen.open();
    activeInterface = &chosen;
}

void configureIpv4()
{
    NetInterface &iface = *activeInterface;
    if (!params->ip_addr->hasValue()) {
        IpAddress candidate;
        nextLinkLocalCandidate(candidate, iface);
        params->ip_addr->setAddress(candidate);
        params->ip_setby->set("zconf");
    }
    const IpAddress address = params->ip_addr->get();
    address.applyAsAddress(iface, nullptr, true);
    if (address.isLinkLocal()) {
        iface.applyLinkLocalRoute();
        fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", addressText(address));
        if (params->ip_auto->isOn())
            unwired::startArpPingTask(&iface);
        return;
    }
    const IpAddress gateway = params->ip_gate->get();
    if (gateway.isSet()) {
        gateway.applyAsGateway(iface, true);
        fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", addressText(address),
                addressText(gateway));
    }
    if ((productParams.compat_id & COMPAT_IPV6) && params->ipv6->isOn())
        iface.configureIpv6();
}

void announceAddress()
{
    activeInterface->sendGratuitousArp(params->ip_addr->get());
}

const char *ipAddrText()
{
    return addressText(params->ip_addr->get());
}

const char *ipMaskText()
{
    return addressText(params->ip_mask->get());
}

void releaseActiveInterface()
{
    activeInterface->setAddress(ipEmpty);
    activeInterface->bringDown();
}

void removeIpv6()
{
    activeInterface->setIpv6Address(false);
    activeInterface->setIpv6Route(false);
}
