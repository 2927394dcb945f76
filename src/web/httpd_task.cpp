#include "web/httpd_task.h"
#include "web/httpd.h"

#include "net/connection.h"
#include "net/net_interface.h"
#include "params/param_table.h"
#include "runtime/identity.h"
#include "runtime/supervisor.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <vector>

HttpdTask::HttpdTask(int32_t http, int32_t https, NetInterface *interface)
    : Task("HTTPD"), httpPort(http), httpsPort(https), iface(interface)
{
    if (httpPort < 0 && httpsPort < 0) {
        perror("HTTPD stopps, no ports are specified?!");
        return;
    }
    pageTable = new WebPageTable;
}

HttpdTask::~HttpdTask()
{
    closeSockets();
    delete pageTable;
    pageTable = nullptr;
}

int32_t HttpdTask::onMessage(const TaskMessage &msg)
{
    if (msg.code & MSG_RECONFIGURE)
        rebuild = 1;
    return int32_t(msg.code & ~MSG_RECONFIGURE);
}

int32_t httpdSlotCount(bool mgmt, bool any, int32_t ports)
{
    return 1 + (mgmt || any ? std::min(std::max(ports, 0), 20) + 1 : 0);
}

bool httpdSlotListens(int32_t slot, int32_t slotCount, bool mgmt, bool any, bool untag)
{
    if (slot == 0)
        return !mgmt || untag;
    if (slot == slotCount - 1)
        return mgmt;
    return any;
}

int32_t HttpdTask::openSockets()
{
    const bool mgmt = params->ip4vlan_mgmt->isOn();
    const bool any = params->ip4vlan_mgmt_any->isOn();
    const bool untag = params->ip4vlan_mgmt_untag->isOn();
    slotCount = httpdSlotCount(mgmt, any, int32_t(productParams.usb_ports_phy));
    for (int32_t slot = 0; slot < slotCount; ++slot) {
        if (!httpdSlotListens(slot, slotCount, mgmt, any, untag))
            continue;
        listeners[slot][0] = httpPort >= 0 ? openListeningSocket(this, httpPort, iface, slot) : nullptr;
        listeners[slot][1] = httpsPort >= 0 ? openListeningSocket(this, httpsPort, iface, slot) : nullptr;
    }
    return 1;
}

int32_t HttpdTask::closeSockets()
{
    for (auto &pair : listeners) {
        for (auto *&listener : pair) {
            delete listener;
            listener = nullptr;
        }
    }
    return 1;
}

int32_t HttpdTask::accept(TcpConnection *listener, int32_t withTls)
{
    if (!listener)
        return 0;
    TcpConnection *connection = listener->accept(withTls != 0);
    if (!connection)
        return 0;
    auto *request = new (std::nothrow) HttpRequestTask(connection);
    if (!request) {
        fprintf(stderr, "%s:%d memerr\n", "httpd", 179);
        delete connection;
        return 0;
    }
    if (request->start(65536) < 0) {
        delete request;
        return 0;
    }
    return 1;
}

void HttpdTask::run()
{
    openSockets();
    for (;;) {
        rebuild = 0;
        while (!rebuild) {
            // With every request task busy, clients wait in the backlog.
            const bool full = activeRequestTasks() >= MAX_REQUEST_TASKS;
            std::vector<pollfd> fds{{pipeRead, POLLIN, 0}};
            std::vector<std::pair<TcpConnection *, int>> order;
            if (!full) {
                for (int32_t slot = 0; slot < slotCount; ++slot)
                    for (int tls = 0; tls < 2; ++tls)
                        if (listeners[slot][tls] && listeners[slot][tls]->fd >= 0) {
                            fds.push_back({listeners[slot][tls]->fd, POLLIN, 0});
                            order.emplace_back(listeners[slot][tls], tls);
                        }
            }
            const int rc = poll(fds.data(), fds.size(), full ? 50 : -1);
            if (rc < 0) {
                perror("HTTPD");
                if (errno == EINTR)
                    continue;
                exit();
            }
            if (fds[0].revents)
                readMessage();
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    accept(order[i - 1].first, order[i - 1].second);
        }
        closeSockets();
        openSockets();
    }
}

void startHttpd()
{
    auto *task = new HttpdTask(httpServerPort, httpsServerPort, activeInterface);
    task->start(20480);
}
