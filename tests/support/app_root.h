// Points appPath() at a test's own appliance root for the life of the
// object, then restores the previous root.
#pragma once

#include "runtime/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

class ScopedAppRoot {
public:
    explicit ScopedAppRoot(const std::string &root)
    {
        if (const char *old = std::getenv("ZEPD_ROOT"))
            previous_ = old;
        setenv("ZEPD_ROOT", root.c_str(), 1);
        reloadAppRoot();
    }
    ~ScopedAppRoot()
    {
        if (previous_)
            setenv("ZEPD_ROOT", previous_->c_str(), 1);
        else
            unsetenv("ZEPD_ROOT");
        reloadAppRoot();
    }
    ScopedAppRoot(const ScopedAppRoot &) = delete;
    ScopedAppRoot &operator=(const ScopedAppRoot &) = delete;

private:
    std::optional<std::string> previous_;
};
