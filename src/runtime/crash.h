#pragma once

#include <signal.h>

// Writes the crash report to standard output and ends the process with
// status 0. Async-signal-safe.
[[noreturn]] void dumpCrash(int signo, siginfo_t *info, void *context);
