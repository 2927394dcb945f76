// The entry's SNMP step.
#pragma once

#include <cstdint>

// Set by the configuration written at start when it holds a trap sink;
// handed to the "Notify" task.
extern uint8_t agentTrapSinkFlag;

// When `snmpv1` or `snmpv3` is on: writes the agent's configuration before
// the agent starts and returns true. Both off: no file, false.
bool prepareSnmpAgent();
