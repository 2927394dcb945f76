#include "support/zepd_network.h"

#include "support/process.h"

#include <chrono>
#include <thread>

std::string waitUntilListening(const TestNetwork &net, int port)
{
    const std::string wanted = ":" + std::to_string(port);
    std::string out;
    for (int i = 0; i < 300; ++i) {
        runCommand(net.inDevice("ss -ltnH 'sport = " + wanted + "'"), &out);
        if (out.find(wanted) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (out.find(wanted) == std::string::npos)
        return "";
    std::string address;
    runCommand(net.inDevice("ip -4 -br addr show eth0 | awk '{print $3}' | cut -d/ -f1"), &address);
    while (!address.empty() && address.back() == '\n')
        address.pop_back();
    runCommand(net.inPeer("ip route add 169.254.0.0/16 dev peer0"));
    return address;
}
