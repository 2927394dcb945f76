// The agent loop's message pipe: what each message asks of the loop, the
// reconfiguration reaching the task's own handler, extra bytes dropped.
#include "runtime/task.h"
#include "snmp/agent_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the reader saw; outlives the task, which is freed when its thread ends.
struct Seen {
    std::mutex mutex;
    std::vector<AgentPipeResult> results;
    std::vector<uint32_t> handled;
    int fd = -2;
    int pipeRead = -1;
    bool done = false;
    bool pastFinish = false;
};

// Reads its pipe the way the agent loop does until it is told to stop.
class PipeReader : public Task {
public:
    explicit PipeReader(Seen &seen) : Task("PipeReader"), seen(seen) {}
    void run() override
    {
        {
            std::lock_guard lock(seen.mutex);
            seen.fd = currentTaskMsgFd();
        }
        for (;;) {
            AgentPipeResult r = readAgentPipeMessage(currentTaskMsgFd());
            std::lock_guard lock(seen.mutex);
            seen.results.push_back(r);
            if (r == AGENT_PIPE_TERMINATE || r == AGENT_PIPE_FAILED)
                break;
        }
        {
            std::lock_guard lock(seen.mutex);
            seen.done = true;
        }
        finish(0);
        std::lock_guard lock(seen.mutex);
        seen.pastFinish = true;
    }
    int32_t onMessage(const TaskMessage &msg) override
    {
        std::lock_guard lock(seen.mutex);
        seen.handled.push_back(msg.code);
        return int32_t(msg.code);
    }

    Seen &seen;
};

void send(Task &task, uint32_t code, uint32_t extra = 0, const std::string &payload = "")
{
    TaskMessage msg{0, code, 0, extra};
    ASSERT_EQ(write(task.pipeWrite, &msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
    if (!payload.empty()) {
        ASSERT_EQ(write(task.pipeWrite, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    }
}

} // namespace

TEST(AgentPipe, MessagesSteerTheLoop)
{
    static Seen seen;
    auto *task = new PipeReader(seen);
    seen.pipeRead = task->pipeRead;
    send(*task, MSG_IP_CHANGED);
    send(*task, 0x10, 300, std::string(300, 'x'));  // extra bytes, dropped
    send(*task, MSG_RECONFIGURE);
    send(*task, MSG_TERMINATE | MSG_RECONFIGURE);
    ASSERT_GE(task->start(TASK_STACK_DEFAULT), 0);
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(seen.mutex);
        done = seen.done;
    }
    ASSERT_TRUE(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(seen.mutex);
    EXPECT_FALSE(seen.pastFinish);
    EXPECT_EQ(seen.fd, seen.pipeRead);
    EXPECT_EQ(seen.results, (std::vector<AgentPipeResult>{AGENT_PIPE_NOTHING, AGENT_PIPE_NOTHING,
                                                          AGENT_PIPE_RECONFIGURE, AGENT_PIPE_TERMINATE}));
    // Only the lone reconfiguration reached the handler.
    EXPECT_EQ(seen.handled, std::vector<uint32_t>{MSG_RECONFIGURE});
}

TEST(AgentPipe, OutsideATaskNothingIsDispatched)
{
    EXPECT_EQ(currentTaskMsgFd(), -1);
    dispatchToCurrentTask(MSG_RECONFIGURE);
    finish(0);  // returns on a thread that is no task

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "short", 5), 5);
    close(fds[1]);
    EXPECT_EQ(readAgentPipeMessage(fds[0]), AGENT_PIPE_FAILED);
    close(fds[0]);
}
