#include "runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/epoll.h>
#include <future>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A task whose body is a test's lambda; records what its handler saw.
class FnTask : public Task {
public:
    FnTask(const char *name, std::function<void(FnTask &)> body, std::atomic<bool> *deleted = nullptr)
        : Task(name), body_(std::move(body)), deleted_(deleted)
    {
    }
    ~FnTask() override
    {
        if (deleted_)
            *deleted_ = true;
    }
    void run() override { body_(*this); }
    int32_t onMessage(const TaskMessage &msg) override
    {
        ++handled;
        return handler ? handler(msg) : Task::onMessage(msg);
    }
    std::atomic<int> handled{0};
    std::function<int32_t(const TaskMessage &)> handler;

private:
    std::function<void(FnTask &)> body_;
    std::atomic<bool> *deleted_;
};

// An idle task object, never started: its pipe and wait work from the
// test thread.
class IdleTask : public Task {
public:
    IdleTask() : Task("Idle") {}
    void run() override {}
    int32_t onMessage(const TaskMessage &msg) override { return handler ? handler(msg) : int32_t(msg.code); }
    std::function<int32_t(const TaskMessage &)> handler;
};

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int pending(const Task &task)
{
    int n = 0;
    ioctl(task.pipeRead, FIONREAD, &n);
    return n;
}

TaskMessage message(uint32_t code)
{
    return TaskMessage{0, code, 0, 0};
}

} // namespace

TEST(TaskRegistry, TaskBeyondSixtyFourRunsUnregistered)
{
    ASSERT_TRUE(eventually([] { return countRegisteredTasks() == 0; }));
    std::vector<std::unique_ptr<IdleTask>> tasks;
    for (int i = 0; i < TASK_REGISTRY_SIZE; ++i)
        tasks.push_back(std::make_unique<IdleTask>());
    EXPECT_EQ(countRegisteredTasks(), TASK_REGISTRY_SIZE);
    int overflows = taskRegistryOverflows;

    IdleTask extra;
    EXPECT_EQ(taskRegistryOverflows, overflows + 1);
    EXPECT_EQ(countRegisteredTasks(), TASK_REGISTRY_SIZE);

    TaskMessage msg = message(MSG_RECONFIGURE);
    EXPECT_EQ(broadcastMessage(msg), 0);
    EXPECT_EQ(pending(*tasks.front()), int(sizeof(TaskMessage)));
    EXPECT_EQ(pending(extra), 0) << "the unregistered task got a broadcast";

    tasks.clear();
    EXPECT_EQ(countRegisteredTasks(), 0);
}

TEST(TaskRegistry, LookupsOutsideAndInsideTasks)
{
    EXPECT_STREQ(currentTaskName(), "NoTask");
    EXPECT_EQ(currentTaskId(), -1);
    TaskMessage msg = message(MSG_EVENT);
    EXPECT_EQ(postToTask(999999, msg), -1);
    EXPECT_EQ(postToTasksNamed("NoSuchTask", msg), 0);

    std::promise<std::pair<std::string, int32_t>> seen;
    std::atomic<bool> deleted{false};
    auto *task = new FnTask("Probe", [&](FnTask &) { seen.set_value({currentTaskName(), currentTaskId()}); },
                            &deleted);
    int32_t tid = task->start(TASK_STACK_DEFAULT);
    ASSERT_GT(tid, 0);
    auto [name, id] = seen.get_future().get();
    EXPECT_EQ(name, "Probe");
    EXPECT_EQ(id, tid);
    // The thread returned from run: the object deletes and unregisters itself.
    EXPECT_TRUE(eventually([&] { return deleted.load(); }));
    EXPECT_TRUE(eventually([] { return countRegisteredTasks() == 0; }));
}

TEST(TaskRegistry, StackIsTheLargerOfRequestAndDefault)
{
    std::atomic<bool> smallGone{false}, largeGone{false};
    auto *small = new FnTask("Small", [](FnTask &) {}, &smallGone);
    auto *large = new FnTask("Large", [](FnTask &) {}, &largeGone);
    // Read the sizes before start: after it the objects belong to their threads.
    int32_t smallStack = 0, largeStack = 0;
    lockTLOCK(); // the threads cannot begin (and end) before we read
    ASSERT_GT(small->start(1024), 0);
    ASSERT_GT(large->start(64 * 1024 * 1024), 0);
    smallStack = small->stackSize;
    largeStack = large->stackSize;
    unlockTLOCK();
    EXPECT_GT(smallStack, 1024) << "the thread library's default is larger";
    EXPECT_EQ(largeStack, 64 * 1024 * 1024);
    EXPECT_TRUE(eventually([&] { return smallGone && largeGone; }));
}

// MSG_TERMINATE, alone or with other bits, ends the thread before the
// handler sees the message, wherever the task waits.
struct TerminateCase {
    const char *where;
    uint32_t code;
};

class TaskTerminate : public ::testing::TestWithParam<TerminateCase> {};

TEST_P(TaskTerminate, EndsThreadBeforeHandler)
{
    const TerminateCase &c = GetParam();
    std::atomic<bool> deleted{false}, waiting{false};
    const bool inWait = std::string(c.where) == "wait";
    auto *task = new FnTask(
        "Term",
        [&](FnTask &self) {
            waiting = true;
            for (;;) {
                if (inWait)
                    self.wait(-1, -1);
                else
                    self.dispatchEvents(-1);
            }
        },
        &deleted);
    std::atomic<int> *handled = &task->handled;
    int32_t tid = task->start(TASK_STACK_DEFAULT);
    ASSERT_GT(tid, 0);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    TaskMessage msg = message(c.code);
    ASSERT_EQ(postToTask(tid, msg), 0);
    EXPECT_EQ(msg.tid, tid) << "post stamps the target";
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
    (void)handled; // the object is gone; only the flag tells
    EXPECT_TRUE(eventually([] { return countRegisteredTasks() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Waits, TaskTerminate,
                         ::testing::Values(TerminateCase{"dispatchEvents", MSG_TERMINATE},
                                           TerminateCase{"dispatchEvents", MSG_TERMINATE | MSG_RECONFIGURE},
                                           TerminateCase{"wait", MSG_TERMINATE},
                                           TerminateCase{"wait", MSG_TERMINATE | MSG_EVENT | MSG_IP_CHANGED}),
                         [](const auto &info) {
                             return std::string(info.param.where) + "_" + std::to_string(info.index);
                         });

TEST(TaskTerminate, HandlerNeverSeesTerminate)
{
    std::atomic<bool> deleted{false};
    std::atomic<int> handledBefore{-1};
    std::atomic<bool> started{false};
    auto *task = new FnTask(
        "Term2",
        [&](FnTask &self) {
            started = true;
            for (;;) {
                self.dispatchEvents(-1);
                handledBefore = self.handled.load();
            }
        },
        &deleted);
    task->handler = [](const TaskMessage &m) { return int32_t(m.code & ~MSG_RECONFIGURE); };
    int32_t tid = task->start(TASK_STACK_DEFAULT);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    TaskMessage first = message(MSG_RECONFIGURE);
    TaskMessage last = message(MSG_TERMINATE | MSG_RECONFIGURE);
    ASSERT_EQ(postToTask(tid, first), 0);
    ASSERT_TRUE(eventually([&] { return handledBefore.load() == 1; }));
    ASSERT_EQ(postToTask(tid, last), 0);
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
    EXPECT_EQ(handledBefore.load(), 1) << "the terminate message reached the handler";
}

// Task::wait, called on an idle task from the test thread.
TEST(TaskWait, PollsTimesOutAndWakes)
{
    IdleTask task;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    // 0 ticks polls once.
    EXPECT_EQ(task.wait(0, -1), 1);
    // An extra descriptor of 0 or less is ignored, even when readable.
    EXPECT_EQ(task.wait(0, 0), 1);
    // Readable extra descriptor.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(task.wait(100, fds[0]), 3);
    // A wake message beats a readable descriptor.
    TaskMessage wake = message(MSG_EVENT);
    ASSERT_EQ(task.post(wake), 0);
    EXPECT_EQ(task.wait(100, fds[0]), 2);
    // Consumed wake bits do not end the wait.
    task.handler = [](const TaskMessage &m) { return int32_t(m.code & ~MSG_RECONFIGURE); };
    TaskMessage consumed = message(MSG_RECONFIGURE);
    ASSERT_EQ(task.post(consumed), 0);
    EXPECT_EQ(task.wait(0, -1), 1);
    EXPECT_EQ(pending(task), 0) << "the message was served";
    close(fds[0]);
    close(fds[1]);
}

TEST(TaskWait, NegativeWaitsForAWakeMessage)
{
    IdleTask task;
    std::thread poster([&] {
        std::this_thread::sleep_for(100ms);
        TaskMessage m = message(MSG_WLAN_CONNECTED);
        task.post(m);
    });
    EXPECT_EQ(task.wait(-1, -1), 2);
    poster.join();
}

TEST(TaskWait, TimeOutBoundsTheWholeWait)
{
    IdleTask task;
    std::atomic<bool> stop{false};
    // Messages that do not wake keep arriving faster than the time-out.
    std::thread poster([&] {
        while (!stop) {
            TaskMessage m = message(MSG_IP_CHANGED);
            task.post(m);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(task.wait(30, -1), 1);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    stop = true;
    poster.join();
    EXPECT_LT(elapsed, 3s) << "each served message restarted the time-out";
}

TEST(TaskWait, DefaultHandlerPrintsAndWakesOnWakeBits)
{
    struct Plain : Task {
        Plain() : Task("Plain") {}
        void run() override {}
    } plain;
    plain.tid = 7;
    TaskMessage m = message(MSG_EVENT | 0x1);
    ASSERT_EQ(plain.post(m), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(plain.wait(0, -1), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Task \"Plain\" Tid:7 has no Msg Handler for msg:00000011\n");
}

namespace {
std::atomic<int> usr1Hits{0};
std::atomic<const char *> usr1Last{nullptr};
void onUsr1(int)
{
    ++usr1Hits;
    usr1Last = threadTaskName;
}
} // namespace

TEST(TaskMessages, BroadcastReachesCallerKillSkipsIt)
{
    struct sigaction sa{}, old{};
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, &old);
    usr1Hits = 0;

    IdleTask neverStarted; // registered, no thread handle: must not be signalled
    std::atomic<bool> otherReady{false}, otherGone{false}, callerGone{false};
    std::promise<int> callerPending;
    auto *other = new FnTask(
        "Other",
        [&](FnTask &self) {
            otherReady = true;
            while (self.wait(-1, -1) != 2) {
            }
        },
        &otherGone);
    other->handler = [](const TaskMessage &m) { return int32_t(m.code); };
    other->start(TASK_STACK_DEFAULT);
    ASSERT_TRUE(eventually([&] { return otherReady.load(); }));

    auto *caller = new FnTask(
        "Caller",
        [&](FnTask &self) {
            killTasks(nullptr, SIGUSR1);
            TaskMessage m = message(MSG_EVENT);
            broadcastMessage(m);
            callerPending.set_value(pending(self));
        },
        &callerGone);
    caller->start(TASK_STACK_DEFAULT);
    EXPECT_EQ(callerPending.get_future().get(), int(sizeof(TaskMessage))) << "broadcast skipped the caller";
    ASSERT_TRUE(eventually([&] { return otherGone.load(); })) << "the broadcast woke the other task";
    EXPECT_TRUE(eventually([&] { return callerGone.load(); }));
    EXPECT_EQ(usr1Hits.load(), 1);
    EXPECT_STREQ(usr1Last.load(), "Other");
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(pending(neverStarted), int(sizeof(TaskMessage)));
}

// A handler that says its owner is done disowns the owner's later events
// of the same pass.
TEST(TaskEvents, NegativeCallbackDisownsLaterEventsOfTheOwner)
{
    IdleTask task;
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    static int calls;
    calls = 0;
    int owner;
    auto done = [](EpollHandler *, uint32_t) -> int32_t {
        ++calls;
        return -1;
    };
    EpollHandler ha{&owner, done, a[0]}, hb{&owner, done, b[0]};
    ASSERT_EQ(task.watchFd(&ha, EPOLLIN), 0);
    ASSERT_EQ(task.watchFd(&hb, EPOLLIN), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(task.dispatchEvents(100), 2);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ha.owner == nullptr || hb.owner == nullptr);
    // The disowned handler stays skipped in later passes.
    EXPECT_EQ(task.dispatchEvents(0), 2);
    EXPECT_EQ(calls, 2) << "only the still-owned handler ran";
    task.unwatchFd(a[0]);
    task.unwatchFd(b[0]);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

TEST(LazyHubWatcher, OnlyReconfigureMarksPending)
{
    LazyHubWatcherTask watcher;
    EXPECT_EQ(watcher.onMessage(message(MSG_IP_CHANGED)), int32_t(MSG_IP_CHANGED));
    EXPECT_EQ(watcher.pending, 0);
    EXPECT_EQ(watcher.onMessage(message(MSG_RECONFIGURE | MSG_EVENT)), int32_t(MSG_RECONFIGURE | MSG_EVENT));
    EXPECT_EQ(watcher.pending, 1);
    watcher.servePending();
    EXPECT_EQ(watcher.pending, 0);
}
