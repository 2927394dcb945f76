#include "runtime/unwired.h"

#include "params/param_table.h"

#include "runtime/translation.h"

#include <cstring>

namespace unwired {

// By name, for callers not yet moved to the parameter block.
bool paramIsOn(const char *name)
{
    const Param *p = ptable.find(name);
    return p && p->isOn();
}
int paramInt(const char *name)
{
    const auto *p = dynamic_cast<const IntParam *>(ptable.find(name));
    return p ? p->get() : 0;
}
bool paramTextIs(const char *name, const char *text)
{
    const Param *p = ptable.find(name);
    if (const auto *list = dynamic_cast<const P3List *>(p))
        return strcmp(list->currentText(), text) == 0;
    if (const auto *string = dynamic_cast<const StringParam *>(p))
        return string->getString() && strcmp(string->getString(), text) == 0;
    return false;
}
void setParam(const char *name, const char *text)
{
    if (Param *p = ptable.find(name))
        p->set(text);
}
const char *translate(const char *text) { return getmuText(text); }

void startSndTask() {}
void bringUpWiredInterface() {}
bool wiredLinkUp(uint32_t *mask)
{
    if (mask)
        *mask = 0x10;
    return true;
}
bool wiredRunning() { return true; }
bool wiredPhyResponds() { return false; }
void startWlanClient(bool) {}
void startWpaCfg() {}

static const char *activeName = "eth0";
const char *activeInterfaceName() { return activeName; }
void setActiveInterface(const char *name) { activeName = name; }
const char *ipAddrText() { return "0.0.0.0"; }
const char *ipMaskText() { return "0.0.0.0"; }
void checkCertificates() {}
void bringUpActiveInterface() {}
void writeResolvConf() {}
void configureIpv4() {}
void applyPacketFilterAndVlans() {}
void startSyslog() {}
void startServiceTasks() {}
void sendGratuitousArp() {}

int32_t bonjourTaskId() { return -1; }
bool bonjourWanted() { return false; }
void startBonjourTask() {}

void sampleLoad() {}
void notifyLinkChange(uint32_t) {}
void evalRelayEvents(uint32_t) {}

void notifyEvent(uint32_t, uint32_t) {}
bool usbDeviceRowOpen(int) { return false; }
void startWpsPushButton() {}

void releaseActiveInterface() {}
void removeIpv6() {}
void releaseCertInfo() {}
void flushInputRules() {}
void removeAllAliases() {}
void stopSyslog() {}

int cardSlotState() { return 3; }
void writeBootLog(const char *) {}

} // namespace unwired
