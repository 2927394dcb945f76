#include "usbsrv/zep_server.h"

#include "net/connection.h"
#include "net/net_env.h"
#include "net/net_interface.h"
#include "net/tls.h"
#include "params/param_table.h"
#include "runtime/gpio_device.h"
#include "runtime/identity.h"
#include "usbsrv/usb_device.h"
#include "usbsrv/usb_port.h"
#include "usbsrv/zep_requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

std::atomic<int> sessionTaskCount{0};
char zepCipherText[140];

namespace {

constexpr size_t OUTBOUND_LIMIT = 256 * 1024;
constexpr uint64_t OUTBOUND_TICKS = 1000;

std::mutex sessionCountMutex;
int runningSessions = 0;

// Whole messages from other threads, written by the session's own thread.
struct Outbound {
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> messages;
    size_t bytes = 0;
    uint64_t oldest = 0; // tick of the oldest queued message
    bool overflow = false;
    int wakeFd = -1;
};

int32_t onListenerReadable(EpollHandler *handler, uint32_t)
{
    if (!handler || !handler->owner)
        return -1;
    static_cast<UsbSrvdTask *>(handler->owner)->acceptClient(handler->fd);
    return 0;
}

int32_t onWake(EpollHandler *handler, uint32_t)
{
    uint64_t count;
    ssize_t ignored = ::read(handler->fd, &count, sizeof count);
    (void)ignored;
    return 0;
}

// Device-row parameters beyond the product's table are never used.
void disableUnusedRowParams()
{
    int32_t count = 0;
    Param **items = ptable.items(&count);
    for (int32_t i = 0; i < count; ++i) {
        Param *p = items[i];
        if (!p || !p->has(PF_DEVICE_ROW))
            continue;
        const char *digits = p->name + strlen(p->name);
        while (digits > p->name && digits[-1] >= '0' && digits[-1] <= '9')
            --digits;
        if (*digits && atoi(digits) > deviceTableSize)
            p->disable();
    }
}

} // namespace

int queueSessionMessage(ZepSession *record, const uint8_t *data, size_t size)
{
    auto *out = record ? static_cast<Outbound *>(record->deliverContext) : nullptr;
    if (!out)
        return -1;
    {
        std::lock_guard lock(out->mutex);
        if (out->bytes + size > OUTBOUND_LIMIT) {
            out->overflow = true;
        } else {
            if (out->messages.empty())
                out->oldest = getTicks();
            out->messages.emplace_back(data, data + size);
            out->bytes += size;
        }
    }
    const uint64_t one = 1;
    ssize_t ignored = ::write(out->wakeFd, &one, sizeof one);
    (void)ignored;
    return 0;
}

int drainSessionMessages(ZepSession *record)
{
    auto *out = record ? static_cast<Outbound *>(record->deliverContext) : nullptr;
    if (!out)
        return 0;
    for (;;) {
        std::vector<uint8_t> message;
        {
            std::lock_guard lock(out->mutex);
            if (out->overflow || (!out->messages.empty() && getTicks() - out->oldest > OUTBOUND_TICKS))
                return -1;
            if (out->messages.empty())
                return 0;
            message.swap(out->messages.front());
            out->messages.pop_front();
            out->bytes -= message.size();
            out->oldest = getTicks();
        }
        iovec part{message.data(), message.size()};
        if (sendVector(record, &part, 1, 10000) != int(message.size()))
            return -1;
    }
}

UsbSrvdTask::UsbSrvdTask(ZepSessionFunction fn) : Task("UsbSrvd"), sessionFunction(fn)
{
    for (auto &slot : listenerWatches)
        for (auto &w : slot)
            w = EpollHandler{};
    setDeviceTableForProduct(int(productParams.product_id));
    prepareUsbFs();
    disableUnusedRowParams();
    clearPortUseCounters();
    urbPopulation = 0;
}

UsbSrvdTask::~UsbSrvdTask()
{
    closeListeners();
    for (int row = 0; row < deviceTableSize; ++row)
        usbDeviceTable[row].clear();
}

int32_t UsbSrvdTask::onMessage(const TaskMessage &msg)
{
    if (msg.code & MSG_RECONFIGURE)
        relisten = 1;
    return int32_t(msg.code & ~MSG_RECONFIGURE);
}

void UsbSrvdTask::openListeners()
{
    slotCount = std::min<int>(int(productParams.usb_ports_phy) + 2, ZEP_LISTENER_SLOTS);
    const int ports[2] = {netenv::paramInt("zep_port"), netenv::paramInt("zep_sslport")};
    for (int slot = 0; slot < slotCount; ++slot)
        for (int kind = 0; kind < 2; ++kind) {
            if (ports[kind] <= 0)
                continue;
            TcpConnection *listener = openListeningSocket(this, ports[kind], activeInterface, slot);
            if (!listener)
                continue;
            listeners[slot][kind] = listener;
            listenerWatches[slot][kind] = EpollHandler{this, onListenerReadable, listener->fd};
            watchFd(&listenerWatches[slot][kind], EPOLLIN);
        }
}

void UsbSrvdTask::closeListeners()
{
    for (int slot = 0; slot < ZEP_LISTENER_SLOTS; ++slot)
        for (int kind = 0; kind < 2; ++kind) {
            TcpConnection *&listener = listeners[slot][kind];
            if (!listener)
                continue;
            unwatchFd(listener->fd);
            delete listener;
            listener = nullptr;
            listenerWatches[slot][kind] = EpollHandler{};
        }
}

void UsbSrvdTask::acceptClient(int fd)
{
    for (int slot = 0; slot < slotCount; ++slot)
        for (int kind = 0; kind < 2; ++kind) {
            TcpConnection *listener = listeners[slot][kind];
            if (!listener || listener->fd != fd)
                continue;
            TcpConnection *client = listener->accept(kind == 1);
            if (!client)
                return;
            if (sessionTaskCount.load() > 2 * int(productParams.usb_ports_phy)) {
                delete client; // the session limit: closed without a word
                return;
            }
            client->set_nagleon();
            if (netenv::paramInt("tcp_maxseg") > 0)
                client->set_maxseg(netenv::paramInt("tcp_maxseg"));
            auto *session = new UsbSrvdPrcsTask(sessionFunction, client);
            if (session->start(TASK_STACK_DEFAULT) < 0)
                delete session; // never ran: nothing else holds it
            return;
        }
}

void UsbSrvdTask::run()
{
    while (!gpioDevice.initialised.load())
        wait(25, -1);
    uint64_t lastScan = 0;
    for (;;) {
        openListeners();
        relisten = 0;
        while (!relisten) {
            dispatchEvents(5000);
            if (getTicks() - lastScan > 100) {
                lastScan = getTicks();
                rescanDevices();
            }
        }
        closeListeners();
    }
}

UsbSrvdPrcsTask::UsbSrvdPrcsTask(ZepSessionFunction fn, TcpConnection *c)
    : Task("UsbSrvdPrcs"), connection(c), record(new ZepSession), sessionFunction(fn)
{
    ++sessionTaskCount;
    record->fd = c->fd;
    record->handler = EpollHandler{record, onSessionEvent, c->fd};
    record->epollFd = epollFd;
    record->task = this;
    record->connection = c;
    record->plain = 1;
    auto *out = new Outbound;
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    out->wakeFd = wakeFd;
    record->deliverContext = out;
    record->deliver = queueSessionMessage;
    wakeHandler = EpollHandler{this, onWake, wakeFd};
    watchFd(&wakeHandler, EPOLLIN);
    epoll_event ev{};
    ev.data.ptr = &record->handler;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, record->fd, &ev);
}

UsbSrvdPrcsTask::~UsbSrvdPrcsTask()
{
    delete static_cast<Outbound *>(record->deliverContext);
    delete record;
    if (wakeFd >= 0)
        ::close(wakeFd);
    --sessionTaskCount;
}

void UsbSrvdPrcsTask::run()
{
    // The TLS handshake runs here, so a slow client holds up no one else.
    const bool ready = !connection->tlsPending || connection->acceptTls(this) == 1;
    if (ready) {
        if (connection->session)
            record->plain = 0;
        record->fd = connection->fd;
        sessionFunction(record);
    }
    // Messages queued from now on go nowhere.
    record->deliver = nullptr;
    delete connection;
    connection = nullptr;
    record->connection = nullptr;
    exit();
}

int32_t onSessionEvent(EpollHandler *handler, uint32_t events)
{
    auto *record = handler ? static_cast<ZepSession *>(handler->owner) : nullptr;
    if (!record || !record->handlerFn)
        return 0;
    record->lastEvents = events;
    if (record->handlerFn(record) < 0)
        record->errorFlag = -1;
    const int product = int(productParams.product_id);
    if (product == 353 || product == 365)
        gpioDevice.flashLed();
    return 0;
}

int usb_srv_thread(ZepSession *record)
{
    const int heartbeat = netenv::paramInt("zep_heartbeat");
    record->handlerFn = dispatchRequest;
    watchReadable(record);
    {
        std::lock_guard lock(sessionCountMutex);
        ++runningSessions;
        record->lastActivity = uint32_t(getTicks());
    }
    uint64_t nextReset = 0;
    for (;;) {
        const int events = record->task->dispatchEvents(5000);
        freeRetiredWatches(record->task);
        int r = record->errorFlag < 0 ? record->errorFlag : events;
        if (r >= 0 && drainSessionMessages(record) < 0)
            r = -1;
        const uint64_t now = getTicks();
        if (now > nextReset) {
            nextReset = now + 100;
            runDeferredResets();
        }
        if (r < 0)
            break;
        if (heartbeat && r == 0 && uint32_t(now) - record->lastActivity > uint32_t(heartbeat) * 100)
            break;
    }
    releaseSessionDevices(record);
    std::lock_guard lock(sessionCountMutex);
    --runningSessions;
    return 0;
}

void startUsbServer()
{
    auto *task = new UsbSrvdTask(usb_srv_thread);
    if (task->start(TASK_STACK_DEFAULT) < 0)
        delete task;
}
