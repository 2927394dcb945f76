// "UsbSrvd" inside a network namespace of the test's own (a forked child):
// MSG_RECONFIGURE reopens the listeners on the new `zep_port` while a session
// accepted before keeps being served.
#include "usbsrv/zep_server.h"

#include "net/net_interface.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "support/app_root.h"
#include "support/own_network.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int connectLocal(int port, int tries)
{
    for (int i = 0; i < tries; ++i) {
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(uint16_t(port));
        address.sin6_addr = in6addr_loopback;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return fd;
        close(fd);
        usleep(20000);
    }
    return -1;
}

// The version request {1, 1, tag, 0} and the first bytes of its reply.
bool versionAnswered(int fd)
{
    const uint8_t request[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
    if (write(fd, request, sizeof request) != ssize_t(sizeof request))
        return false;
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    uint8_t reply[30];
    size_t got = 0;
    while (got < sizeof reply) {
        ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    const uint8_t head[12] = {0, 0, 0, 1, 0, 0, 0x10, 0x01, 0x12, 0x34, 0x56, 0x78};
    return memcmp(reply, head, sizeof head) == 0;
}

// The body, in the child: "" or what went wrong.
std::string relistenInOwnNetwork(const std::string &root)
{
    ScopedAppRoot scoped(root);
    static NetInterface lo("lo");
    activeInterface = &lo;
    gpioDevice.initialised = 1;
    productParams.usb_ports_phy = 4; // room for 2N+1 sessions
    params->zep_port->set("9300");
    params->zep_sslport->set("0");
    auto *task = new UsbSrvdTask(usb_srv_thread);
    if (task->start(20480) < 0)
        return "no start";
    const int early = connectLocal(9300, 250);
    if (early < 0)
        return "no listener on 9300";
    if (!versionAnswered(early))
        return "early session not served";

    params->zep_port->set("9301");
    TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
    postToTask(task->tid, reconfigure);
    const int moved = connectLocal(9301, 250);
    if (moved < 0)
        return "no listener on 9301 after the reconfiguration";
    if (!versionAnswered(moved))
        return "new session not served";
    const int old = connectLocal(9300, 1);
    if (old >= 0)
        return "9300 still listens";
    if (!versionAnswered(early))
        return "early session lost";
    return "";
}

TEST(ZepListener, ReconfigureListensOnTheNewPortAndKeepsSessions)
{
    if (!ownNetworkAvailable())
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir root;
    root.write("var/.keep", "");
    const std::string failure = runInOwnNetwork([&] { return relistenInOwnNetwork(root.path()); });
    EXPECT_EQ(failure, "");
}

} // namespace
