// Mount tests: the body runs in a child process with a private mount
// namespace, so that whatever it mounts vanishes with the child and never
// shows on the host.
#pragma once

#include <functional>
#include <string>

// Root, and unshare(CLONE_NEWNS) works here.
bool privateMountsAvailable();

// Runs body in the child; returns what body returned ("" for success) or
// how the child failed.
std::string inPrivateMountNamespace(const std::function<std::string()> &body);
