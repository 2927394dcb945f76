// Small helpers of the network tests: tasks running a test's body, polling
// for a condition, and shell commands in a test network.
#pragma once

#include "runtime/task.h"
#include "support/process.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

// A started task whose body is a test's lambda; its handler counts messages.
class FnTask : public Task {
public:
    FnTask(const char *name, std::function<void(FnTask &)> body) : Task(name), body_(std::move(body)) {}
    void run() override { body_(*this); }
    int32_t onMessage(const TaskMessage &msg) override
    {
        if (seen)
            seen->fetch_add(1);
        if (codes)
            codes->fetch_or(msg.code);
        return handler ? handler(msg) : int32_t(msg.code);
    }
    std::atomic<int> *seen = nullptr;      // outlives the task
    std::atomic<uint32_t> *codes = nullptr;
    std::function<int32_t(const TaskMessage &)> handler;

private:
    std::function<void(FnTask &)> body_;
};

// Runs body in a new task and waits for its result.
template <typename T>
T runInTask(const char *name, std::function<T(FnTask &)> body, std::function<void(FnTask &)> setup = {})
{
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto *task = new FnTask(name, [body, promise](FnTask &self) {
        promise->set_value(body(self));
    });
    if (setup)
        setup(*task);
    task->start(TASK_STACK_DEFAULT);
    return future.get();
}

inline bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string commandOutput(const std::string &cmd)
{
    std::string out;
    runCommand(cmd + " 2>&1", &out);
    return out;
}
