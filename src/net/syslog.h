// The remote syslog client: one process-wide object with a connected UDP
// socket to syslog_ipa:syslog_upo, one datagram per line.
#pragma once

#include "net/connection.h"

#include <atomic>
#include <mutex>
#include <sys/types.h>

constexpr int SYSLOG_LINE = 1024;

class SysLog {
public:
    SysLog();
    SysLog(const SysLog &) = delete;
    SysLog &operator=(const SysLog &) = delete;

    // Creates and connects the client when none runs; always 0.
    static int start();
    int connect(const IpAddress &address, int port);
    // Bytes sent, or 0 when the line was skipped.
    int write(int level, const char *file, int line, const char *text);
    int stop();
    int lock();

    Connection connection;
    std::mutex mutex;
    char line[SYSLOG_LINE] = {};
    std::atomic<uint32_t> linesSent{0};
    std::atomic<uint8_t> alive{0};
    std::atomic<pid_t> lockHolder{0}; // thread id of the holder, 0 when free
};

extern std::atomic<SysLog *> sysLog;

// Builds one line into out (at most SYSLOG_LINE bytes, no terminator
// counted); its length.
int formatSyslogLine(char *out, int level, const char *address, const char *file, int line, int taskId,
                     uint64_t ticks, const char *text);

// The entry's stop: the stop line, then the client is freed.
void stopSysLog();
