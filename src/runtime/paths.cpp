#include "runtime/paths.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex rootMutex;
bool rootLoaded = false;

// A function-local object: a namespace-scope string may still be
// unconstructed when another file's static initialiser asks for the root.
std::string &rootDirectory()
{
    static std::string dir;
    return dir;
}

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
        rootDirectory() = readRoot();
        rootLoaded = true;
    }
    return rootDirectory();
}

void reloadAppRoot()
{
    std::lock_guard lock(rootMutex);
    rootDirectory() = readRoot();
    rootLoaded = true;
}

std::string appPath(const char *appliancePath)
{
    const std::string &root = appRoot();
    if (root.empty() || !appliancePath || appliancePath[0] != '/')
        return appliancePath ? appliancePath : "";
    return root + appliancePath;
}
