#include "runtime/unwired.h"

namespace unwired {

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
