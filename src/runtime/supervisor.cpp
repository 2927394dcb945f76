#include "runtime/supervisor.h"

#include "net/net_interface.h"
#include "net/net_startup.h"
#include "net/syslog.h"
#include "params/packet_filter.h"
#include "params/param_table.h"
#include "params/variants.h"
#include "runtime/crash.h"
#include "runtime/board_tasks.h"
#include "runtime/gpio_device.h"
#include "runtime/software_image.h"
#include "runtime/identity.h"
#include "runtime/load_stats.h"
#include "runtime/status_display.h"
#include "runtime/unwired.h"
#include "usbsrv/usb_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

std::atomic<int32_t> shutdowns{0};
std::atomic<int32_t> sigInts{0};
std::atomic<uint64_t> shutdownStamp{0};
std::atomic<int32_t> restartMode{0};
std::atomic<uint8_t> shutDownArmed{1};
int32_t kickOffCount = -1;
int32_t httpServerPort = -1;
int32_t httpsServerPort = -1;
int32_t snmpAgentPort = -1;
bool useEthernet = true;
bool ethernetProbed = false;

namespace {

// What a signal handler saw, for the loop to print: handlers may not take
// the board mutex (getTicks) nor use stdio.
struct SignalRecord {
    std::atomic<bool> ready{false};
    int signo = 0;
    const char *taskName = nullptr;
    int32_t shutdowns = 0;
    int32_t sigInts = 0;
};
constexpr unsigned SIGNAL_RING = 32;
SignalRecord signalRing[SIGNAL_RING];
std::atomic<unsigned> signalHead{0};
unsigned signalTail = 0;
std::mutex signalServe;

void recordSignal(int signo)
{
    int32_t ints = signo == SIGINT ? sigInts.fetch_add(1) + 1 : sigInts.load();
    int32_t downs = (signo == SIGINT || signo == SIGTERM) ? shutdowns.fetch_add(1) + 1 : shutdowns.load();
    unsigned slot = signalHead.fetch_add(1) % SIGNAL_RING;
    SignalRecord &rec = signalRing[slot];
    if (rec.ready.load(std::memory_order_acquire))
        return; // ring full: the count still moved
    rec.signo = signo;
    rec.taskName = threadTaskName ? threadTaskName : "NoTask";
    rec.shutdowns = downs;
    rec.sigInts = ints;
    rec.ready.store(true, std::memory_order_release);
}

void onSignal(int signo, siginfo_t *info, void *context)
{
    // A fault raised by the kernel would return into the faulting
    // instruction forever: report it like any other crash.
    if ((signo == SIGFPE || signo == SIGBUS) && info && info->si_code > 0)
        dumpCrash(signo, info, context);
    int savedErrno = errno;
    recordSignal(signo);
    errno = savedErrno;
}

void installMainAltStack()
{
    constexpr size_t size = 64 * 1024;
    void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
}

int installHandler(int signo, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction sa{};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(signo, &sa, nullptr);
}

} // namespace

bool isWlanFamily(uint32_t compatId)
{
    return (compatId & COMPAT_WLAN_MASK) != 0;
}

void installSignalHandlers()
{
    installMainAltStack();
    static const struct { int signo; const char *failure; } crashSignals[] = {
        {SIGSEGV, "SIGSEGV fail to install"}, {SIGILL, "SIGILL fail to install"},
        {SIGABRT, "SIGABRT fail to install"}, {SIGFPE, "SIGFPE fail to install"},
        {SIGBUS, "SIGBUS fail to install"},   {SIGSYS, "SIGSYS fail to install"},
        {SIGXCPU, "SIGXCPU fail to install"}, {SIGXFSZ, "SIGXFSZ fail to install"},
    };
    for (const auto &s : crashSignals) {
        if (installHandler(s.signo, dumpCrash) != 0) {
            perror(s.failure);
            return;
        }
    }
    if (installHandler(SIGTERM, onSignal) != 0)
        perror("SIGTERM fail to install");
}

void routeSignalsToLogger()
{
    if (installHandler(SIGFPE, onSignal) != 0)
        fprintf(stderr, "####### install SIGFPE handler failed!\n########");
    for (int signo : {SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE})
        installHandler(signo, onSignal);
}

void serveSignalRecords()
{
    std::lock_guard lock(signalServe);
    while (signalTail != signalHead.load()) {
        SignalRecord &rec = signalRing[signalTail % SIGNAL_RING];
        if (!rec.ready.load(std::memory_order_acquire)) {
            // Either still being written or dropped on a full ring.
            if (signalHead.load() - signalTail > SIGNAL_RING) {
                ++signalTail;
                continue;
            }
            break;
        }
        if (rec.signo == SIGINT || rec.signo == SIGTERM)
            shutdownStamp.store(std::max<uint64_t>(getTicks(), 1)); // 0 means none
        fprintf(stderr, "sigXXX(%d) <%s> shutdowns:%d sigInts:%d\n", rec.signo, rec.taskName, rec.shutdowns,
                rec.sigInts);
        rec.ready.store(false, std::memory_order_release);
        ++signalTail;
    }
}

void ShutDownTask::run()
{
    uint8_t armed = 1;
    if (shutDownArmed.compare_exchange_strong(armed, 0)) {
        gpioDevice.statusDisplay->show("RS", DISPLAY_HOLD | DISPLAY_BLINK_SLOW);
        if (delay > 0)
            wait(int64_t(delay) * 100, -1);
        TaskMessage msg{0, MSG_TERMINATE, 0, 0};
        broadcastMessage(msg);
        sleep(1);
        killTasks(nullptr, SIGTERM);
    }
    ++shutdowns;
    exit();
}

void startShutDown(int32_t delaySeconds)
{
    auto *task = new ShutDownTask(delaySeconds);
    task->start(TASK_STACK_DEFAULT);
}

void superviseTasks()
{
    uint64_t periodStart = getTicks();
    int loadCountdown = 0;
    int displayCountdown = 0;
    const uint32_t allLinks = fullLinkMask();
    uint32_t lastLinkMask = allLinks;
    CardReaderWatch cardReader;
    uint32_t lastInputs = 0;
    bool shutDownStarted = false;

    for (;;) {
        serveSignalRecords();
        if (countRegisteredTasks() == 0)
            break;
        uint64_t stamp = shutdownStamp.load();
        if (stamp && getTicks() - stamp > 499)
            break;

        if (productParams.product_id == 337 && getTicks() - periodStart > 100)
            cardReader.poll();

        if (getTicks() - periodStart > 100) {
            if (--loadCountdown <= 0) {
                loadCountdown = params->cpuLoadPoll->get();
                if (loadCountdown != 0)
                    sampleLoad();
            }

            uint32_t mask = 0;
            bool link = ethInterface.linkUp(&mask) != 0;
            if (ethernetProbed && isWlanFamily(productParams.compat_id) && params->wifi->isOn() &&
                link != useEthernet)
                ++shutdowns;

            if (--displayCountdown <= 0) {
                displayCountdown = 2;
                gpioDevice.statusDisplay->refresh();
            }

            if (mask != lastLinkMask) {
                unwired::notifyLinkChange(mask);
                if (params->disp_lnk->isOn())
                    gpioDevice.statusDisplay->show("E5", mask == allLinks ? DISPLAY_REMOVE
                                                                            : DISPLAY_ADD | DISPLAY_BLINK_SLOW);
                unwired::evalRelayEvents(mask ? 4 : 2);
                lastLinkMask = mask;
            }
            if (mask != allLinks && params->beepLnk->isOn())
                gpioDevice.beep(0);

            uint32_t inputs = 0;
            if ((swFeatures() & FEAT_RELAY) && params->relay_ctrl->isValue("eve") &&
                gpioDevice.readPowerInputs(&inputs) && inputs != lastInputs) {
                uint32_t changed = inputs ^ lastInputs;
                if (changed & 1)
                    unwired::evalRelayEvents(inputs & 1 ? 0x40 : 0x10);
                if (changed & 2)
                    unwired::evalRelayEvents(inputs & 2 ? 0x80 : 0x20);
                lastInputs = inputs;
            }
            periodStart = getTicks();
        }

        if (shutdowns.load() > 0 && !shutDownStarted) {
            shutDownStarted = true;
            startShutDown(1);
        }
        portPowerTick();
        usleep(100 * 1000);
    }
}

int tearDown()
{
    // The stop line goes out while the interface still has its address.
    stopSysLog();
    releaseActiveInterface();
    if ((productParams.compat_id & COMPAT_IPV6) && params->ipv6->isOn())
        removeIpv6();
    gpioDevice.close();
    unwired::releaseCertInfo();
    if (packetFilterTouched())
        flushInputRules();
    if (swFeatures() & FEAT_ACCCTRL)
        activeInterface->removeAllAliases();
    unmountSoftwareImage();

    int status = restartMode.load();
    fflush(nullptr);
    // Shared objects go only when no task thread can still reach them; a
    // task that ignored MSG_TERMINATE must not keep the status from the
    // parent nor race the static destructors.
    if (countRegisteredTasks() != 0)
        _exit(status);
    ptable.destroyAll();
    clearenv();
    return status;
}
