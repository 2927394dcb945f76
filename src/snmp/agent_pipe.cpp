#include "snmp/agent_pipe.h"

#include "runtime/task.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int32_t currentTaskMsgFd()
{
    Task *task = currentTask();
    return task ? task->pipeRead : -1;
}

void dispatchToCurrentTask(uint32_t code)
{
    Task *task = currentTask();
    if (!task)
        return;
    TaskMessage msg{0, code, 0, 0};
    task->onMessage(msg);
}

void finish(int)
{
    if (Task *task = currentTask())
        task->exit();
}

namespace {

ssize_t readRetrying(int fd, void *buffer, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

AgentPipeResult readAgentPipeMessage(int fd)
{
    TaskMessage msg{};
    if (readRetrying(fd, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg))
        return AGENT_PIPE_FAILED;
    if (msg.code & MSG_TERMINATE)
        return AGENT_PIPE_TERMINATE;
    if (msg.code & MSG_RECONFIGURE) {
        dispatchToCurrentTask(MSG_RECONFIGURE);
        return AGENT_PIPE_RECONFIGURE;
    }
    uint32_t expected = msg.extra;
    while (expected > 0) {
        char scratch[256];
        size_t want = expected < sizeof scratch ? expected : sizeof scratch;
        ssize_t n = readRetrying(fd, scratch, want);
        if (n <= 0)
            break;
        fprintf(stderr, "read extra bytes:%d/%d\n", static_cast<int>(n), static_cast<int>(expected));
        expected -= static_cast<uint32_t>(n);
    }
    return AGENT_PIPE_NOTHING;
}
