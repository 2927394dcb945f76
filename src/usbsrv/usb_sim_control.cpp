// The simulated host's control socket: one text command per line, answered
// by one or more lines, the last one "ok" or "error ...".
#include "usbsrv/usb_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool parseHex(const std::string &text, std::vector<uint8_t> &out)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long v = strtoul(pair.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

bool parseEndpoint(const std::string &text, uint8_t &out)
{
    char *end = nullptr;
    const unsigned long v = strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end || v > 0xff)
        return false;
    out = uint8_t(v);
    return true;
}

void serveClient(SimUsbHost &host, int fd)
{
    std::string pending;
    char buffer[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        pending.append(buffer, size_t(n));
        if (pending.size() > 1 << 20)
            return;
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string reply = host.command(pending.substr(0, eol)) + "\n";
            pending.erase(0, eol + 1);
            if (write(fd, reply.data(), reply.size()) != ssize_t(reply.size()))
                return;
        }
    }
}

} // namespace

std::string SimUsbHost::command(const std::string &line)
{
    std::istringstream in(line);
    std::string verb, name, arg, data;
    in >> verb >> name >> arg >> data;
    if (verb == "plug") {
        SimDeviceModel model;
        if (!simDeviceModel(name, model))
            return "error unknown device kind";
        const int devnum = plug(model, arg);
        return devnum < 0 ? "error cannot plug at " + arg : "ok " + std::to_string(devnum);
    }
    if (verb == "unplug")
        return unplug(name) ? "ok" : "error no device at " + name;
    if (verb == "feed" || verb == "stall") {
        uint8_t endpoint = 0;
        std::vector<uint8_t> bytes;
        if (!parseEndpoint(arg, endpoint) || (verb == "feed" && !parseHex(data, bytes)))
            return "error bad arguments";
        const bool done = verb == "feed" ? feed(name, endpoint, bytes) : stall(name, endpoint);
        return done ? "ok" : "error no such device or endpoint";
    }
    if (verb == "isofault" || verb == "stick" || verb == "unstick") {
        // "isofault <bus>-<path> <endpoint> <packet> <status>"
        uint8_t endpoint = 0;
        if (!parseEndpoint(arg, endpoint))
            return "error bad arguments";
        bool done;
        if (verb == "isofault") {
            std::istringstream all(line);
            std::string skip;
            int packet = 0, status = 0;
            if (!(all >> skip >> skip >> skip >> packet >> status))
                return "error bad arguments";
            done = isoFault(name, endpoint, packet, status);
        } else {
            done = stick(name, endpoint, verb == "stick");
        }
        return done ? "ok" : "error no such device";
    }
    if (verb == "list")
        return list() + "ok";
    if (verb == "log") {
        std::string out;
        for (const auto &entry : takeLog())
            out += entry + "\n";
        return out + "ok";
    }
    return "error unknown command";
}

bool SimUsbHost::startControl(const std::string &socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ec);
    unlink(socketPath.c_str());
    strcpy(address.sun_path, socketPath.c_str());
    controlFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (controlFd_ < 0)
        return false;
    if (bind(controlFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(controlFd_, 4) != 0 ||
        pipe2(controlStop_, O_CLOEXEC) != 0) {
        fprintf(stderr, "usb sim: control socket %s: %s\n", socketPath.c_str(), strerror(errno));
        ::close(controlFd_);
        controlFd_ = -1;
        return false;
    }
    controlThread_ = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{controlFd_, POLLIN, 0}, {controlStop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            if (p[1].revents)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            const int client = accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            serveClient(*this, client);
            ::close(client);
        }
    });
    return true;
}

void SimUsbHost::stopControl()
{
    if (controlFd_ < 0)
        return;
    const char stop = 1;
    ssize_t ignored = ::write(controlStop_[1], &stop, 1);
    (void)ignored;
    if (controlThread_.joinable())
        controlThread_.join();
    ::close(controlFd_);
    ::close(controlStop_[0]);
    ::close(controlStop_[1]);
    controlFd_ = -1;
}
