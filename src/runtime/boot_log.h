// The boot log: a small boxed text with the device's identity and counters,
// written next to the parameter copy on the memory card.
#pragma once

#include <cstdint>

// Tick count of the last write (meaningful once a log was written).
extern uint64_t bootLogStamp;

// Writes "<directory>/<default_name>.log", at most once a minute: 1 when
// written or skipped, 0 when the file could not be created or written.
int writeBootLog(const char *directory);
