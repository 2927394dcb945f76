#include "runtime/task.h"

#include "net/net_interface.h"
#include "runtime/gpio_device.h"
#include "runtime/unwired.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

Task *taskRegistry[TASK_REGISTRY_SIZE];
std::atomic<int32_t> taskRegistryOverflows{0};
thread_local const char *threadTaskName = nullptr;

namespace {

pthread_mutex_t TLOCK = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int32_t tidCounter = 0;
pthread_key_t taskKey;
pthread_once_t taskKeyOnce = PTHREAD_ONCE_INIT;
bool taskKeyReady = false;

// Each task thread gets its own signal stack so that a crash report can
// still be written after a stack overflow.
constexpr size_t ALT_STACK_SIZE = 64 * 1024;
thread_local void *altStack = nullptr;

void taskKeyDestructor(void *value)
{
    delete static_cast<Task *>(value);
    if (altStack) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(altStack, ALT_STACK_SIZE);
        altStack = nullptr;
    }
}

void createTaskKey()
{
    int rc = pthread_key_create(&taskKey, taskKeyDestructor);
    if (rc != 0) {
        fprintf(stderr, "could not create task context key !! %s\n", strerror(rc));
        ::exit(-1);
    }
    pthread_setspecific(taskKey, nullptr);
    taskKeyReady = true;
}

void installAltStack()
{
    void *mem = mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = ALT_STACK_SIZE;
    if (sigaltstack(&ss, nullptr) == 0)
        altStack = mem;
    else
        munmap(mem, ALT_STACK_SIZE);
}

int64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int lockTLOCK()
{
    if (pthread_mutex_lock(&TLOCK) == 0)
        return 1;
    fprintf(stderr, "TLOCK[%d] failed!\n", currentTaskId());
    return 0;
}

void unlockTLOCK()
{
    pthread_mutex_unlock(&TLOCK);
}

void *taskThreadMain(void *arg)
{
    Task *task = static_cast<Task *>(arg);
    pthread_setspecific(taskKey, task);
    threadTaskName = task->name;
    prctl(PR_SET_NAME, task->name, 0, 0, 0);
    installAltStack();
    // Start holds TLOCK until it is done with the object; the handle is
    // published under the same lock so killTasks never sees a half-set one.
    if (!lockTLOCK()) {
        fprintf(stderr, "**** thread start synchronisation failed %p *****\n", static_cast<void *>(task));
        return nullptr;
    }
    task->pid = getpid();
    task->thread = pthread_self();
    task->threadSet = true;
    unlockTLOCK();
    task->run();
    return nullptr;
}

Task::Task(const char *taskName) : name(taskName)
{
    startTick = getTicks();
    pthread_once(&taskKeyOnce, createTaskKey);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "%s:%d: could not create message pipe:\n", "task.cpp", 97);
        ::exit(-1);
    }
    pipeRead = fds[0];
    pipeWrite = fds[1];
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        fprintf(stderr, "%s:%d: epoll error: %s !!\n", "task.cpp", 118, strerror(errno));
        ::exit(-1);
    }
    pipeHandler.owner = this;
    pipeHandler.callback = &Task::onPipeEvent;
    pipeHandler.fd = pipeRead;
    watchFd(&pipeHandler, EPOLLIN | EPOLLHUP);

    bool registered = false;
    if (lockTLOCK()) {
        for (auto &slot : taskRegistry) {
            if (!slot) {
                slot = this;
                registered = true;
                break;
            }
        }
        unlockTLOCK();
    }
    if (!registered)
        ++taskRegistryOverflows;
}

Task::~Task()
{
    if (epollFd >= 0 && pipeHandler.fd >= 0) {
        unwatchFd(pipeHandler.fd);
        pipeHandler = EpollHandler{};
    }
    if (lockTLOCK()) {
        for (auto &slot : taskRegistry) {
            if (slot == this) {
                slot = nullptr;
                break;
            }
        }
        unlockTLOCK();
    }
    for (int *fd : {&epollFd, &pipeRead, &pipeWrite}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int32_t Task::start(int32_t requestedStack)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    size_t defaultStack = 0;
    if (pthread_attr_getstacksize(&attr, &defaultStack) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    size_t stack = std::max<size_t>(defaultStack, requestedStack > 0 ? size_t(requestedStack) : 0);
    stackSize = stack > INT32_MAX ? INT32_MAX : int32_t(stack);
    pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    lockTLOCK();
    if (tidCounter == INT32_MAX)
        tidCounter = 0;
    tid = ++tidCounter;
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, taskThreadMain, this);
    int32_t result = tid;
    if (rc != 0) {
        tid = -1;
        result = -1;
    }
    unlockTLOCK();
    pthread_attr_destroy(&attr);
    return result;
}

void Task::exit()
{
    pthread_exit(nullptr);
}

int32_t Task::onMessage(const TaskMessage &msg)
{
    printf("Task \"%s\" Tid:%d has no Msg Handler for msg:%08x\n", name, tid, msg.code);
    return int32_t(msg.code);
}

int32_t Task::post(TaskMessage &msg)
{
    msg.tid = tid;
    std::lock_guard lock(pipeMutex);
    if (pipeWrite < 0)
        return -1;
    ssize_t n;
    do {
        n = ::write(pipeWrite, &msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof msg) ? 0 : -1;
}

int32_t Task::readMessage()
{
    TaskMessage msg{};
    ssize_t n;
    do {
        n = ::read(pipeRead, &msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof msg) || (msg.code & MSG_TERMINATE))
        exit();
    return onMessage(msg);
}

int32_t Task::onPipeEvent(EpollHandler *handler, uint32_t)
{
    if (!handler || !handler->owner)
        return 0;
    return static_cast<Task *>(handler->owner)->readMessage();
}

int32_t Task::watchFd(EpollHandler *handler, uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, handler->fd, &ev);
}

int32_t Task::unwatchFd(int fd)
{
    return epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

int32_t Task::dispatchEvents(int timeoutMs)
{
    epoll_event events[4];
    int n = epoll_wait(epollFd, events, 4, timeoutMs < 0 ? -1 : timeoutMs);
    for (int i = 0; i < n; ++i) {
        auto *handler = static_cast<EpollHandler *>(events[i].data.ptr);
        if (!handler || !handler->owner)
            continue;
        if (handler->callback(handler, events[i].events) >= 0)
            continue;
        // The owner is done with its descriptors: skip its stale events.
        for (int j = i + 1; j < n; ++j) {
            auto *later = static_cast<EpollHandler *>(events[j].data.ptr);
            if (later && later->owner == handler->owner)
                later->owner = nullptr;
        }
    }
    return n;
}

int32_t Task::wait(int64_t timeoutTicks, int extraFd)
{
    // The time-out bounds the whole wait, across served messages.
    const bool unlimited = timeoutTicks < 0;
    const int64_t deadline = unlimited ? 0 : monotonicMs() + timeoutTicks * 10;
    pollfd fds[2] = {{pipeRead, POLLIN, 0}, {extraFd, POLLIN, 0}};
    const nfds_t count = extraFd > 0 ? 2 : 1;
    for (;;) {
        int timeoutMs = -1;
        if (!unlimited) {
            int64_t left = deadline - monotonicMs();
            timeoutMs = left <= 0 ? 0 : int(std::min<int64_t>(left, INT_MAX));
        }
        int rc = poll(fds, count, timeoutMs);
        if (rc < 0)
            return 0;
        if (rc == 0)
            return 1;
        if (fds[0].revents) {
            int32_t result = readMessage();
            if (uint32_t(result) & WAIT_WAKE_MASK)
                return 2;
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return 3;
    }
}

int32_t Task::pollMessage()
{
    int waiting = 0;
    if (pipeRead < 0 || ioctl(pipeRead, FIONREAD, &waiting) != 0 || waiting < 1)
        return 0;
    readMessage();
    return 1;
}

int32_t postToTask(int32_t tid, TaskMessage &msg)
{
    if (!lockTLOCK())
        return -1;
    int32_t result = -1;
    for (Task *task : taskRegistry) {
        if (task && task->tid == tid) {
            result = task->post(msg);
            break;
        }
    }
    unlockTLOCK();
    return result;
}

int32_t postToTasksNamed(const char *name, TaskMessage &msg)
{
    if (!lockTLOCK())
        return 0;
    int32_t count = 0;
    for (Task *task : taskRegistry) {
        if (task && strcmp(task->name, name) == 0) {
            task->post(msg);
            ++count;
        }
    }
    unlockTLOCK();
    return count;
}

int32_t broadcastMessage(TaskMessage &msg)
{
    if (!lockTLOCK())
        return 0;
    int32_t result = 0;
    for (Task *task : taskRegistry) {
        if (task)
            result |= task->post(msg);
    }
    unlockTLOCK();
    return result;
}

void killTasks(const char *name, int signal)
{
    if (!lockTLOCK())
        return;
    Task *self = currentTask();
    for (Task *task : taskRegistry) {
        // A task whose thread never began has no handle to signal.
        if (!task || task == self || !task->threadSet)
            continue;
        if (!name || strcmp(task->name, name) == 0)
            pthread_kill(task->thread, signal);
    }
    unlockTLOCK();
}

void shiftTaskStartTicks(int64_t delta)
{
    if (!lockTLOCK())
        return;
    for (Task *task : taskRegistry) {
        if (task)
            task->startTick += uint64_t(delta);
    }
    unlockTLOCK();
}

int countRegisteredTasks()
{
    bool locked = lockTLOCK();
    int count = 0;
    for (Task *task : taskRegistry)
        count += task != nullptr;
    if (locked)
        unlockTLOCK();
    return count;
}

Task *currentTask()
{
    pthread_once(&taskKeyOnce, createTaskKey);
    return static_cast<Task *>(pthread_getspecific(taskKey));
}

int32_t currentTaskId()
{
    Task *task = currentTask();
    return task ? task->tid : -1;
}

const char *currentTaskName()
{
    Task *task = currentTask();
    return task ? task->name : "NoTask";
}

int32_t LazyHubWatcherTask::onMessage(const TaskMessage &msg)
{
    if (msg.code & MSG_RECONFIGURE)
        pending = 1;
    return int32_t(msg.code);
}

void LazyHubWatcherTask::servePending()
{
    if (!pending)
        return;
    pending = 0;
    writeResolvConf();
    if (unwired::bonjourTaskId() < 0 && unwired::bonjourWanted())
        unwired::startBonjourTask();
}

void LazyHubWatcherTask::run()
{
    for (;;) {
        dispatchEvents(6000);
        servePending();
    }
}
