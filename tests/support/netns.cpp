#include "support/netns.h"

#include "support/process.h"

#include <atomic>
#include <unistd.h>

namespace {
const std::string script = std::string(ZEPD_SOURCE_DIR) + "/tools/netns/netns.sh";
std::atomic<int> counter{0};
} // namespace

bool TestNetwork::available()
{
    static const bool ok = [] {
        if (geteuid() != 0)
            return false;
        std::string name = "zt-probe-" + std::to_string(getpid());
        bool made = runCommand("ip netns add " + name) == 0;
        runCommand("ip netns del " + name);
        return made;
    }();
    return ok;
}

TestNetwork::TestNetwork(const std::string &deviceCidr, const std::string &peerCidr)
{
    name_ = "zt" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ok_ = runCommand(script + " up " + name_ + " '" + deviceCidr + "' '" + peerCidr + "'") == 0;
}

TestNetwork::~TestNetwork()
{
    runCommand(script + " down " + name_);
}

std::string TestNetwork::inDevice(const std::string &cmd) const
{
    return "ip netns exec " + name_ + " " + cmd;
}

std::string TestNetwork::inPeer(const std::string &cmd) const
{
    return "ip netns exec " + peerName() + " " + cmd;
}
