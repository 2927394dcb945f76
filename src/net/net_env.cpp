#include "net/net_env.h"

#include "params/param_table.h"
#include "params/vlan_table.h"
#include "runtime/identity.h"

#include <cstdio>
#include <cstring>

namespace netenv {

namespace {

Param *lookup(const char *name, int index)
{
    if (index < 0)
        return ptable.find(name);
    return ptable.find(name, int(strlen(name)), uint32_t(index));
}

} // namespace

int productId() { return int(productParams.product_id); }
uint32_t compatId() { return productParams.compat_id; }
int phyAddress() { return int(productParams.phy0_addr); }
int portCount() { return int(productParams.usb_ports_phy); }
const char *defaultName() { return productParams.default_name; }

bool paramExists(const char *name, int index)
{
    return lookup(name, index) != nullptr;
}

bool paramOn(const char *name, int index)
{
    const Param *param = lookup(name, index);
    return param && param->isOn();
}

int paramInt(const char *name, int index)
{
    const auto *param = dynamic_cast<const IntParam *>(lookup(name, index));
    return param ? param->get() : 0;
}

bool paramText(const char *name, char *buffer, size_t size, int index)
{
    if (size)
        buffer[0] = 0;
    Param *param = lookup(name, index);
    if (!param || !param->hasValue() || size == 0)
        return false;
    return param->getText(buffer, size) > 0;
}

IpAddress paramAddress(const char *name, int index)
{
    const auto *param = dynamic_cast<const Ip4Address *>(lookup(name, index));
    return param ? param->get() : IpAddress();
}

bool setParamAddress(const char *name, const IpAddress &address)
{
    auto *param = dynamic_cast<Ip4Address *>(lookup(name, -1));
    return param && param->setAddress(address);
}

void setParamText(const char *name, const char *text)
{
    if (Param *param = lookup(name, -1))
        param->set(text);
}

void syslogSettings(bool *on, IpAddress *server, int *port)
{
    // Members, not lookups: these three are disabled right after the load.
    *on = params && params->syslog && params->syslog->isOn();
    *server = params && params->syslog_ipa ? params->syslog_ipa->get() : IpAddress();
    *port = params && params->syslog_upo ? params->syslog_upo->get() : 514;
}

void showAddressLed(bool) {}
void applyVlanTable(NetInterface &iface)
{
    ::applyVlanTable(iface);
}

} // namespace netenv
