#include "runtime/paths.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex rootMutex;
std::string rootDir;
bool rootLoaded = false;

std::string readRoot()
{
    const char *env = std::getenv("ZEPD_ROOT");
    std::string root = env ? env : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

const std::string &appRoot()
{
    // Read lazily: static initialisers (identity, parameter table) need it
    // before main runs.
    std::lock_guard lock(rootMutex);
    if (!rootLoaded) {
        rootDir = readRoot();
        rootLoaded = true;
    }
    return rootDir;
}

void reloadAppRoot()
{
    std::lock_guard lock(rootMutex);
    rootDir = readRoot();
    rootLoaded = true;
}

std::string appPath(const char *appliancePath)
{
    const std::string &root = appRoot();
    if (root.empty() || !appliancePath || appliancePath[0] != '/')
        return appliancePath ? appliancePath : "";
    return root + appliancePath;
}
