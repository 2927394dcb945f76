// The agent library's configuration file "/var/snmpd.conf", generated from
// the parameters and the product identity on every start and
// reconfiguration of the agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class Task;

// Per trap sink: 0 when the last write gave it a "trapsink" line, -1 when
// not; the "Notify" task adds the traps it sends.
extern std::atomic<int32_t> trapSinkCounters[2];

// What one write produces: the text, and per sink whether it got a line.
struct AgentConfig {
    std::string text;
    bool sinkWritten[2] = {false, false};
};

// Builds the file's text from the current parameters; lowered rights are
// reported on standard output, naming the parameter.
AgentConfig buildAgentConfig();

// Writes the file (mode 0600, a temporary file renamed over the old one).
// 1 on success: the counters are reset and the flag byte set to 1 when a
// trap sink was written (never cleared). 0 when the file could not be
// written: the old file, the counters and the flag stay as they were.
int writeAgentConfig(Task *task, uint8_t *trapSinkFlag);

// Path of the file under the appliance root.
std::string agentConfigPath();

