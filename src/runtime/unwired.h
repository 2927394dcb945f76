// Calls the entry, the supervision loop and the tear-down make into
// subsystems that are not built yet. Each does nothing (or answers the
// default) until the subsystem that owns it replaces it; when the last one
// is gone this file goes with it.
#pragma once

#include <cstdint>

class NetInterface;

namespace unwired {

// Entry steps.
void startSndTask();
void startWlanClient(bool wired);
void startWpaCfg();
void checkCertificates();
void startArpPingTask(NetInterface *iface); // "ArpPing" on a link-local address
void startServiceTasks();
void startSnmpAgentTask();              // "NET-SNMPD", its configuration written

// Bonjour, for "LazyHubWatcher".
int32_t bonjourTaskId();               // -1: not running
bool bonjourWanted();
void startBonjourTask();

// Supervision loop.
void notifyLinkChange(uint32_t mask);
void evalRelayEvents(uint32_t code);

// Board and display.
void notifyEvent(uint32_t kind, uint32_t value); // "Notify" not running
int cardSlotState();                   // 3: ready (no card slot task yet)
const char *certFilePath(int kind);    // null: no certificate store yet
void startWpsPushButton();

// Tear-down.
void releaseCertInfo();

} // namespace unwired
