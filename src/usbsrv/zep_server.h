// The ZEP service: the listener task "UsbSrvd" and one "UsbSrvdPrcs"
// session task per client connection.
#pragma once

#include "runtime/task.h"
#include "usbsrv/zep_session.h"

#include <atomic>
#include <cstdint>

class TcpConnection;

using ZepSessionFunction = int (*)(ZepSession *record);

constexpr int ZEP_LISTENER_SLOTS = 22;

class UsbSrvdTask : public Task {
public:
    explicit UsbSrvdTask(ZepSessionFunction sessionFunction);
    ~UsbSrvdTask() override;

    void run() override;
    int32_t onMessage(const TaskMessage &msg) override;

    void openListeners();
    void closeListeners();
    void acceptClient(int fd);

    std::atomic<uint8_t> relisten{0};
    int slotCount = 1;
    TcpConnection *listeners[ZEP_LISTENER_SLOTS][2] = {};
    EpollHandler listenerWatches[ZEP_LISTENER_SLOTS][2];
    ZepSessionFunction sessionFunction;
};

class UsbSrvdPrcsTask : public Task {
public:
    UsbSrvdPrcsTask(ZepSessionFunction sessionFunction, TcpConnection *connection);
    ~UsbSrvdPrcsTask() override;

    void run() override;

    TcpConnection *connection;
    ZepSession *record;
    ZepSessionFunction sessionFunction;
    int wakeFd = -1; // messages queued by other threads
    EpollHandler wakeHandler;
};

// Number of existing session tasks; the session limit compares with it.
extern std::atomic<int> sessionTaskCount;

// Cipher of the TLS session that most recently completed its first read.
extern char zepCipherText[140];

// The session loop every session task runs.
int usb_srv_thread(ZepSession *record);
// The epoll callback of every session record.
int32_t onSessionEvent(EpollHandler *handler, uint32_t events);

// Messages from other threads wait here until the session's thread writes
// them; a queue that stays full or undrained for 10 s ends the session.
int queueSessionMessage(ZepSession *record, const uint8_t *data, size_t size);
int drainSessionMessages(ZepSession *record);

// Creates and starts "UsbSrvd".
void startUsbServer();
