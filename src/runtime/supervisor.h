// Supervision after start-up: the 100 ms loop, signals, the crash report,
// "ShutDown" and the exit status.
#pragma once

#include "runtime/task.h"

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> shutdowns;
extern std::atomic<int32_t> sigInts;
extern std::atomic<uint64_t> shutdownStamp;
extern std::atomic<int32_t> restartMode;
extern std::atomic<uint8_t> shutDownArmed;

// Set by the entry: the start count from "KickOff" (-1 absent) and the
// service ports.
extern int32_t kickOffCount;
extern int32_t httpServerPort;
extern int32_t httpsServerPort;
extern int32_t snmpAgentPort;

// Link choice made by the entry, read by the loop.
extern bool useEthernet;
extern bool ethernetProbed;
bool isWlanFamily(uint32_t compatId);

class ShutDownTask : public Task {
public:
    explicit ShutDownTask(int32_t delaySeconds) : Task("ShutDown"), delay(delaySeconds) {}
    void run() override;
    int32_t delay;
};

// Starts "ShutDown" with the given delay; the usual way to restart.
void startShutDown(int32_t delaySeconds);

// Crash report handlers for SIGSEGV and the other fatal signals, and the
// logging handler for SIGTERM.
void installSignalHandlers();
// The logging handler for the signals routed to it after start-up.
void routeSignalsToLogger();

// Prints the lines of signals that arrived since the last call and stamps
// SIGINT/SIGTERM; the supervision loop calls it every pass.
void serveSignalRecords();

// Runs until no task is left or 5 s after the last SIGINT/SIGTERM.
void superviseTasks();

// Releases what the entry set up, in reverse; returns the exit status.
int tearDown();
