#include "runtime/unwired.h"

#include "runtime/translation.h"

#include <cstring>

namespace unwired {

uint32_t swFeatures() { return 0; }
bool paramIsOn(const char *) { return false; }
int paramInt(const char *) { return 0; }
bool paramTextIs(const char *, const char *) { return false; }
void setParam(const char *, const char *) {}
const char *translate(const char *text) { return getmuText(text); }

void loadParameters() {}
void startSndTask() {}
void countStartAndSave() {}
void startGpioTask() {}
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
void oldLedInterfaceStart() {}
void configureIpv4() {}
void applyPacketFilterAndVlans() {}
void startSyslog() {}
void startServiceTasks() {}
void sendGratuitousArp() {}

int32_t bonjourTaskId() { return -1; }
bool bonjourWanted() { return false; }
void startBonjourTask() {}

void sampleLoad() {}
void pollCardReader() {}
void refreshStatusDisplay() {}
void showDisplayCode(const char *, uint32_t) {}
void notifyLinkChange(uint32_t) {}
void evalRelayEvents(uint32_t) {}
void beep(int) {}
bool readPowerInputs(uint32_t *) { return false; }
void portPowerTick() {}

void releaseActiveInterface() {}
void removeIpv6() {}
void releaseCertInfo() {}
void flushInputRules() {}
void removeAllAliases() {}
void stopSyslog() {}
void destroyParameters() {}

void setRuntimeEnv() {}
void setPortPowerOutput(int, bool) {}
void setRelayOutput(bool) {}
void showStatusCode(const char *, int32_t) {}
int32_t displayInputState() { return 0; }
int cardSlotState() { return 3; }
void writeBootLog(const char *) {}

} // namespace unwired
