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
void startWlanClient(bool) {}
void startWpaCfg() {}

void checkCertificates() {}
void startArpPingTask(NetInterface *) {}
void startServiceTasks() {}
void startSnmpAgentTask() {}

int32_t bonjourTaskId() { return -1; }
bool bonjourWanted() { return false; }
void startBonjourTask() {}

void notifyLinkChange(uint32_t) {}
void evalRelayEvents(uint32_t) {}

void notifyEvent(uint32_t, uint32_t) {}
int cardSlotState() { return 3; }
const char *certFilePath(int) { return nullptr; }
void startWpsPushButton() {}

void releaseCertInfo() {}

} // namespace unwired
