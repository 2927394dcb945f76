// The "HTTPD" listener: a plain and a TLS listening socket per address slot,
// each accepted client handed to a request task of its own.
#pragma once

#include "runtime/task.h"

#include <cstdint>

class NetInterface;
class TcpConnection;

constexpr int HTTPD_SLOTS = 22;

class HttpdTask : public Task {
public:
    HttpdTask(int32_t httpPort, int32_t httpsPort, NetInterface *iface);
    ~HttpdTask() override;
    void run() override;
    int32_t onMessage(const TaskMessage &msg) override;

    int32_t openSockets();
    int32_t closeSockets();
    int32_t accept(TcpConnection *listener, int32_t withTls);

    int32_t httpPort;
    int32_t httpsPort;
    NetInterface *iface;
    int32_t slotCount = 0;
    uint8_t rebuild = 0;
    TcpConnection *listeners[HTTPD_SLOTS][2] = {};
};

// Address slots: the untagged interface, one per port VLAN, then the
// management VLAN.
int32_t httpdSlotCount(bool mgmt, bool any, int32_t ports);
bool httpdSlotListens(int32_t slot, int32_t slotCount, bool mgmt, bool any, bool untag);

// Creates and starts the one listener on the entry's ports.
void startHttpd();
