// Small helpers of the network tests: tasks running a test's body, polling
// for a condition, and shell commands in a test network.
#pragma once

#include "netns_scope.h"
#include "runtime/task.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <poll.h>
#include <thread>
#include <vector>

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

// A datagram socket of the peer side, made in the peer namespace.
struct PeerSocket {
    PeerSocket(const std::string &peerNamespace, const char *address)
    {
        NetnsScope peer(peerNamespace);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
        const int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    }
    ~PeerSocket() { close(fd); }
    void sendTo(const char *address, int port, const std::string &text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &to.sin_addr);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
    // Every datagram until none came for the quiet time: "from|text".
    std::vector<std::string> receiveAll(int quietMs = 500)
    {
        std::vector<std::string> got;
        pollfd ready{fd, POLLIN, 0};
        while (poll(&ready, 1, quietMs) == 1) {
            char data[2048];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(fd, data, sizeof(data), 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                break;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            got.push_back(std::string(text) + "|" + std::string(data, size_t(n)));
        }
        return got;
    }
    // The next datagram within the limit ("from|text"), or "".
    std::string receiveOne(int limitMs)
    {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, limitMs) != 1)
            return "";
        char data[2048];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(fd, data, sizeof(data), 0, reinterpret_cast<sockaddr *>(&from), &length);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        return n < 0 ? "" : std::string(text) + "|" + std::string(data, size_t(n));
    }
    int port() const
    {
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
        return ntohs(bound.sin_port);
    }
    int fd = -1;
};
