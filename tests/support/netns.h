// A pair of network namespaces for one test: the device side with a veth
// end named "eth0", the peer side with "peer0". Removed at the end even
// when the test fails; stale ones of an aborted run are replaced.
#pragma once

#include <string>

class TestNetwork {
public:
    // CIDRs may be empty (no address). Needs root; check available() first.
    TestNetwork(const std::string &deviceCidr, const std::string &peerCidr);
    ~TestNetwork();
    TestNetwork(const TestNetwork &) = delete;
    TestNetwork &operator=(const TestNetwork &) = delete;

    static bool available(); // root and `ip netns` work
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    std::string peerName() const { return name_ + "-peer"; }
    // Command prefixes that run in either namespace.
    std::string inDevice(const std::string &cmd) const;
    std::string inPeer(const std::string &cmd) const;

private:
    std::string name_;
    bool ok_ = false;
};
