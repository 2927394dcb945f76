// zepd as a whole process needs a network of its own: it waits for "eth0"
// and its link. Tests start it inside a TestNetwork, whose veth has no PHY
// registers and no 802.1Q: the stand-ins stand in.
#pragma once

#include "support/netns.h"

#include <map>
#include <string>
#include <vector>

// argv run inside the network's device namespace.
inline std::vector<std::string> inNetwork(const TestNetwork &net, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", net.name()});
    return argv;
}

// The settings a veth "eth0" needs.
inline std::map<std::string, std::string> withNetworkSettings(std::map<std::string, std::string> env)
{
    env.emplace("ZEPD_PHY", "carrier");
    env.emplace("ZEPD_VLAN", "veth");
    return env;
}

// Waits (up to 30 s) until the device side listens on a TCP port, then returns
// eth0's IPv4 address and gives the peer side a route to link-local addresses;
// "" when nothing listened or eth0 has no address.
std::string waitUntilListening(const TestNetwork &net, int port);
