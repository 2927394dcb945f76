// Tasks: every service is an object with its own thread, a message pipe and
// an epoll set, entered into a registry of 64 slots under TLOCK.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>

struct TaskMessage {
    int32_t tid;    // the target, stamped by Task::post
    uint32_t code;  // MSG_* bits
    uint32_t value;
    uint32_t extra;
};
static_assert(sizeof(TaskMessage) == 16);

enum : uint32_t {
    MSG_TERMINATE = 0x2,
    MSG_EVENT = 0x10,
    MSG_IP_CHANGED = 0x1000,
    MSG_RECONFIGURE = 0x4000,
    MSG_WLAN_CONNECTED = 0x8000,
};

// Unconsumed bits of an onMessage result that end Task::wait.
constexpr uint32_t WAIT_WAKE_MASK = 0xc010;

struct EpollHandler;
using EpollCallback = int32_t (*)(EpollHandler *handler, uint32_t events);

struct EpollHandler {
    void *owner = nullptr; // null: disowned, skipped
    EpollCallback callback = nullptr;
    int fd = -1;
};

constexpr int TASK_REGISTRY_SIZE = 64;
constexpr int TASK_STACK_DEFAULT = 20480;

class Task {
public:
    explicit Task(const char *name);
    virtual ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    virtual void run() = 0;
    [[noreturn]] virtual void exit();
    virtual int32_t onMessage(const TaskMessage &msg);
    virtual int32_t post(TaskMessage &msg);

    int32_t start(int32_t requestedStack);

    int32_t readMessage();
    int32_t watchFd(EpollHandler *handler, uint32_t events);
    int32_t unwatchFd(int fd);
    int32_t dispatchEvents(int timeoutMs);
    int32_t wait(int64_t timeoutTicks, int extraFd);
    int32_t pollMessage();

    static int32_t onPipeEvent(EpollHandler *handler, uint32_t events);

    int32_t stackSize = 0;
    uint64_t startTick = 0;
    pthread_t thread{};
    bool threadSet = false; // thread holds a real handle
    int32_t pid = 0;
    int32_t tid = 0;
    const char *name;
    int epollFd = -1;
    std::mutex pipeMutex;
    int pipeRead = -1;
    int pipeWrite = -1;
    EpollHandler pipeHandler;

private:
    friend void *taskThreadMain(void *arg);
};

// Registry, guarded by TLOCK (recursive).
extern Task *taskRegistry[TASK_REGISTRY_SIZE];
extern std::atomic<int32_t> taskRegistryOverflows;
int lockTLOCK();
void unlockTLOCK();

int32_t postToTask(int32_t tid, TaskMessage &msg);
int32_t postToTasksNamed(const char *name, TaskMessage &msg);
int32_t broadcastMessage(TaskMessage &msg);
void killTasks(const char *name, int signal);
void shiftTaskStartTicks(int64_t delta);
int countRegisteredTasks();

Task *currentTask();
int32_t currentTaskId();
const char *currentTaskName();

// Set for task threads, readable from a signal handler.
extern thread_local const char *threadTaskName;

// Watches MSG_RECONFIGURE: rewrites the resolver file and restarts
// "Bonjour" when it is wanted but not running.
class LazyHubWatcherTask : public Task {
public:
    LazyHubWatcherTask() : Task("LazyHubWatcher") {}
    void run() override;
    int32_t onMessage(const TaskMessage &msg) override;

    uint8_t pending = 0;
    // One pass of the watcher's work, for tests.
    void servePending();
};
