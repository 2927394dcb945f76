// Arbitrary bytes as one client connection's input: the request engine
// answers with a response or closes quietly, and every task ends.
#include "net/connection.h"
#include "runtime/paths.h"
#include "web/httpd.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PageRecord fuzzPages[] = {
    {"soSimple", 0, 1, 0, nullptr, nullptr},
    {"/index.html", 0, 0, 0, nullptr, nullptr},
    {"/start.html", 2, 0, 1, nullptr, nullptr},
};

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/http_fuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    const std::string root = dir;
    for (const char *sub : {"/romfs", "/romfs/templates", "/etc", "/tmp", "/var"})
        mkdir((root + sub).c_str(), 0755);
    std::ofstream(root + "/romfs/templates/index.html") << "<p>index</p>\n";
    std::ofstream(root + "/romfs/templates/style.css") << "body{}\n";
    setenv("ZEPD_ROOT", root.c_str(), 1);
    reloadAppRoot();
    static PageTable table(fuzzPages, 3);
    table.computeLastSlash();
    pageTable = &table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size > 65536)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    int buffer = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    if (size && send(pair[1], data, size, MSG_NOSIGNAL) != ssize_t(size))
        abort();
    shutdown(pair[1], SHUT_WR);
    auto *connection = new TcpConnection(nullptr, nullptr, -1);
    connection->fd = pair[0];
    connection->state = CONN_CONNECTED;
    auto *task = new HttpRequestTask(connection);
    if (task->start(65536) < 0)
        abort();
    char sink[4096];
    while (read(pair[1], sink, sizeof(sink)) > 0) {
    }
    for (int i = 0; i < 10000 && activeRequestTasks() > 0; ++i)
        usleep(1000);
    if (activeRequestTasks() > 0)
        abort();
    close(pair[1]);
    return 0;
}
