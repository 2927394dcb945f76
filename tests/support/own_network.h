// Runs a test body in a forked child inside a network namespace of its own
// (only "lo", up), so in-process tasks can bind and listen without touching
// the host's network.
#pragma once

#include <functional>
#include <string>

// Whether the namespace can be made (root).
bool ownNetworkAvailable();

// The body returns "" on success or what went wrong; the result is that text,
// or a note when the child failed to report.
std::string runInOwnNetwork(const std::function<std::string()> &body);
