// Runs the calling thread inside a test network's namespace for the life of
// the object (threads it starts meanwhile stay there), so the network code
// under test sees "eth0" and never the host's interfaces.
#pragma once

#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

class NetnsScope {
public:
    explicit NetnsScope(const std::string &namespaceName)
    {
        previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + namespaceName).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = previous_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~NetnsScope()
    {
        if (previous_ >= 0) {
            if (ok_)
                setns(previous_, CLONE_NEWNET);
            ::close(previous_);
        }
    }
    NetnsScope(const NetnsScope &) = delete;
    NetnsScope &operator=(const NetnsScope &) = delete;
    bool ok() const { return ok_; }

private:
    int previous_ = -1;
    bool ok_ = false;
};

// Stand-ins for what veth lacks: MII registers and 802.1Q devices.
inline const bool netStandIns = [] {
    setenv("ZEPD_PHY", "carrier", 1);
    setenv("ZEPD_VLAN", "veth", 1);
    return true;
}();

#define REQUIRE_TEST_NETWORK()                                                                                       \
    do {                                                                                                             \
        if (!TestNetwork::available())                                                                               \
            GTEST_SKIP() << "needs root and network namespaces";                                                     \
    } while (0)
