#include "net/syslog.h"

#include "net/byte_buffer.h"
#include "net/net_env.h"
#include "net/net_interface.h"
#include "runtime/gpio_device.h"
#include "runtime/task.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

std::atomic<SysLog *> sysLog{nullptr};

namespace {

pid_t threadId()
{
    return pid_t(syscall(SYS_gettid));
}

std::string ownAddressText()
{
    return addressText(netenv::paramAddress("ip_addr"));
}

} // namespace

SysLog::SysLog() : connection(nullptr, activeInterface, -1) {}

int formatSyslogLine(char *out, int level, const char *address, const char *file, int line, int taskId,
                     uint64_t ticks, const char *text)
{
    ByteBuffer buffer(out, SYSLOG_LINE);
    buffer.appendf("<%d>", level == 1 ? 133 : 141);
    char stamp[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    if (strftime(stamp, sizeof(stamp), "%h %e %T ", &local) > 0)
        buffer.appendf("%s", stamp);
    buffer.appendf("%s %18s[%4d]:% 3d:%7u.%02u| %s", address, file, line, taskId, unsigned(ticks / 100),
                   unsigned(ticks % 100), text);
    const int length = int(strnlen(out, size_t(buffer.length)));
    buffer.detach();
    return length;
}

int SysLog::start()
{
    if (SysLog *running = sysLog.load()) {
        fprintf(stderr, "%s is %p alreday running?!\n", "start", static_cast<void *>(running));
        return 0;
    }
    bool on = false;
    IpAddress server;
    int port = 0;
    netenv::syslogSettings(&on, &server, &port);
    if (!on || !server.isSet())
        return 0;
    auto *client = new SysLog;
    // Held until connected: lines written meanwhile are skipped.
    client->mutex.lock();
    client->lockHolder = threadId();
    fprintf(stderr, "SysLog initial lock task:%s...\n", currentTaskName());
    sysLog.store(client);
    fprintf(stderr, "SysLog::%s %p is running...\n", "start", static_cast<void *>(client));
    if (!client->connect(server, port)) {
        fprintf(stderr, "Connecting SysLog %s:%d failed?!\n", addressText(server), port);
        sysLog.store(nullptr);
        client->lockHolder = 0;
        client->mutex.unlock();
        delete client;
    }
    return 0;
}

int SysLog::connect(const IpAddress &address, int port)
{
    if (address.family != AF_INET && address.family != AF_INET6)
        return 0;
    if (!connection.open(address.family, SOCK_DGRAM, 0) || !connection.setNonBlocking() ||
        !connection.setReuseAddr()) {
        connection.close();
        return 0;
    }
    connection.remote = address;
    connection.remote.port = htons(uint16_t(port));
    if (!connection.connectTimeout(0)) {
        fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d failed?!\n", addressText(address), port, connection.fd);
        connection.close();
        return 0;
    }
    lockHolder = 0;
    mutex.unlock();
    alive = 1;
    fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d done\n", addressText(address), port, connection.fd);
    char text[256];
    snprintf(text, sizeof(text), "I'm %s@%s alive...", netenv::defaultName(), ownAddressText().c_str());
    write(1, "udp", 546, text);
    return 1;
}

int SysLog::lock()
{
    const pid_t me = threadId();
    if (lockHolder.load() == me) {
        fprintf(stderr, "ERROR SysLog alive:%d recursive deadlock task:%s pid:%d!?\n", int(alive.load()),
                currentTaskName(), int(me));
        return 0;
    }
    mutex.lock();
    lockHolder = me;
    return 1;
}

int SysLog::write(int level, const char *file, int sourceLine, const char *text)
{
    if (!alive.load() || !lock()) {
        fprintf(stderr, "SysLog::%s not alive:%d or locked by me, skip %s:%d\n", "write", int(alive.load()), file,
                sourceLine);
        return 0;
    }
    const Task *task = currentTask();
    const int length = formatSyslogLine(line, level, ownAddressText().c_str(), file, sourceLine, task ? task->tid : 0,
                                        getTicks(), text);
    const int sent = connection.send(line, length, false);
    if (sent > 0)
        ++linesSent;
    lockHolder = 0;
    mutex.unlock();
    return sent;
}

int SysLog::stop()
{
    fprintf(stderr, "%s syslog:%p alive:%d\n", "stop", static_cast<void *>(this), int(alive.load()));
    if (!alive.load()) {
        fprintf(stderr, "%s syslog:%p not alive:?!\n", "stop", static_cast<void *>(this));
        return 0;
    }
    char text[192];
    snprintf(text, sizeof(text), "I'm %s stopped", netenv::defaultName());
    write(1, "udp", 522, text);
    alive = 0;
    return 1;
}

void stopSysLog()
{
    SysLog *client = sysLog.exchange(nullptr);
    if (client && client->stop())
        delete client;
}
