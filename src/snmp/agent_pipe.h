// The agent task's side of the task framework: its message pipe is read by
// the agent's own loop (never by Task::readMessage), and the library's
// process exit ends only the task.
#pragma once

#include <cstdint>

// The calling thread's task's pipe read end; -1 when the thread is no task.
int32_t currentTaskMsgFd();

// Calls the calling thread's task's onMessage with {0, code, 0, 0}; does
// nothing on a thread that is no task.
void dispatchToCurrentTask(uint32_t code);

// Stands in for the library's process exit: ends the calling task (the
// process goes on); on a thread that is no task it returns.
void finish(int status);

// What one message from the pipe asks of the agent loop.
enum AgentPipeResult {
    AGENT_PIPE_NOTHING,      // dropped (MSG_IP_CHANGED and every other code)
    AGENT_PIPE_TERMINATE,    // leave the loop
    AGENT_PIPE_RECONFIGURE,  // file rewritten; bind the sockets again, re-read it
    AGENT_PIPE_FAILED,       // no whole message could be read
};

// Reads one 16-byte message and acts on it: MSG_TERMINATE wins over
// MSG_RECONFIGURE; MSG_RECONFIGURE goes to the task's onMessage (which
// rewrites the configuration); bytes announced in `extra` are read and
// dropped.
AgentPipeResult readAgentPipeMessage(int fd);
