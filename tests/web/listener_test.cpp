// The listener inside a network namespace of the test's own (a forked
// child): MSG_RECONFIGURE reopens the listening sockets while a connection
// accepted before keeps being served.
#include "web/httpd.h"
#include "web/httpd_task.h"

#include "net/connection.h"
#include "net/net_interface.h"
#include "support/app_root.h"
#include "support/own_network.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int TEST_PORT = 8080;

int connectLocal()
{
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(TEST_PORT);
    address.sin6_addr = in6addr_loopback;
    for (int i = 0; i < 100; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            return fd;
        usleep(20000);
    }
    close(fd);
    return -1;
}

std::string ask(int fd, const std::string &request)
{
    if (write(fd, request.data(), request.size()) != ssize_t(request.size()))
        return "write failed";
    std::string out;
    char buffer[4096];
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;)
        out.append(buffer, size_t(n));
    close(fd);
    return out;
}

ino_t listenerInode(HttpdTask &task)
{
    struct stat info {};
    return task.listeners[0][0] && fstat(task.listeners[0][0]->fd, &info) == 0 ? info.st_ino : 0;
}

// The body, in the child: "" or what went wrong.
std::string reconfigureInOwnNetwork(const std::string &root)
{
    ScopedAppRoot scoped(root);
    NetInterface lo("lo");
    auto *task = new HttpdTask(TEST_PORT, -1, &lo);
    if (task->start(20480) < 0)
        return "no start";
    const int early = connectLocal();
    if (early < 0)
        return "no listener";
    for (int i = 0; i < 100 && activeRequestTasks() < 1; ++i)
        usleep(20000);
    const ino_t before = listenerInode(*task);
    TaskMessage reconfigure{0, MSG_RECONFIGURE, 0, 0};
    postToTask(task->tid, reconfigure);
    ino_t after = before;
    for (int i = 0; i < 100 && (after == before || after == 0); ++i) {
        usleep(20000);
        after = listenerInode(*task);
    }
    if (after == before || after == 0)
        return "listener not reopened";
    const std::string first = ask(early, "GET /style.css HTTP/1.0\r\n\r\n");
    if (first.find("body{}") == std::string::npos)
        return "early connection: " + first;
    const std::string second = ask(connectLocal(), "GET /style.css HTTP/1.0\r\n\r\n");
    if (second.find("body{}") == std::string::npos)
        return "new connection: " + second;
    return "";
}

TEST(HttpdListener, ReconfigureReopensAndKeepsServing)
{
    if (!ownNetworkAvailable())
        GTEST_SKIP() << "needs root for a network namespace";
    TempDir root;
    root.write("romfs/templates/style.css", "body{}\n");
    root.write("var/.keep", "");
    const std::string failure = runInOwnNetwork([&] { return reconfigureInOwnNetwork(root.path()); });
    EXPECT_EQ(failure, "");
}

} // namespace
