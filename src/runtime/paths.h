// Appliance paths, rooted at ZEPD_ROOT when the process runs off the
// appliance (tests, development). Every absolute appliance path goes
// through here; generic /proc and /sys readers of the running kernel do not.
#pragma once

#include <string>

// "/etc/params.dat" -> "$ZEPD_ROOT/etc/params.dat" ("/" when unset).
std::string appPath(const char *appliancePath);

// The root itself, without a trailing slash ("" for "/").
const std::string &appRoot();

// Tests that change ZEPD_ROOT within one process call this afterwards.
void reloadAppRoot();
