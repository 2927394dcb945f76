// zep-bench: measures a running zepd (simulated USB host, loopback devices)
// against a plain TCP echo on the same machine, and prints figures next to
// their targets. Usage: zep-bench HOST PORT ZEPD_PID. The first loopback
// device measures round trips and throughput; the others stream at once,
// the last one for a client that stops reading.
#include "zep_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

long privateDirtyKiB(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    while (f >> key) {
        if (key == "Private_Dirty:" && f >> value >> unit)
            return value;
        f.ignore(1 << 16, '\n');
    }
    return -1;
}

// A TCP echo server on loopback: the baseline for the same message sizes.
struct Echo {
    int listener = -1;
    int port = 0;
    std::thread thread;

    Echo()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            for (;;) {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::thread([fd] {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    std::vector<char> b(1 << 20);
                    for (;;) {
                        const ssize_t r = read(fd, b.data(), b.size());
                        if (r <= 0 || write(fd, b.data(), size_t(r)) != r)
                            break;
                    }
                    close(fd);
                }).detach();
            }
        });
    }
    ~Echo()
    {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
    int connect() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
};

// The echo answers with what it got: the larger of request and reply goes
// both ways.
bool exchange(int fd, size_t out, size_t in)
{
    out = in = std::max(out, in);
    static std::vector<char> b(1 << 20);
    if (write(fd, b.data(), out) != ssize_t(out))
        return false;
    size_t got = 0;
    while (got < in) {
        const ssize_t r = read(fd, b.data(), std::min(b.size(), in - got));
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

void line(const char *what, double value, const char *unit, const char *target, bool ok)
{
    printf("%-46s %12.3f %-6s target %-18s %s\n", what, value, unit, target, ok ? "ok" : "MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: zep-bench HOST PORT ZEPD_PID\n");
        return 2;
    }
    const std::string host = argv[1];
    const int port = atoi(argv[2]);
    const int pid = atoi(argv[3]);
    const int samples = 2000;
    bool allOk = true;
    Echo echo;

    const long idle = privateDirtyKiB(pid);
    ZepClient c;
    if (!c.connect(host, port, false))
        return fprintf(stderr, "zep-bench: %s\n", c.error().c_str()), 1;
    ZepMessage m;
    std::vector<ZepListedDevice> listed;
    std::vector<int> rows, ports;
    c.list(nullptr, listed);
    for (const auto &d : listed)
        if (d.vendor() == 0x0525 && d.product() == 0xa4a0) {
            rows.push_back(d.row);
            ports.push_back(d.port);
        }
    if (rows.empty())
        return fprintf(stderr, "zep-bench: no loopback device\n"), 1;
    const int row = rows[0];
    if (!c.open(row, ports[0], "bench", m) || m.reply.statusClass != 0)
        return fprintf(stderr, "zep-bench: cannot open row %d\n", row), 1;
    const long perSession = privateDirtyKiB(pid) - idle;

    // Round trips: a cached GET_DESCRIPTOR (26 bytes out, 42 back) and a
    // 512-byte bulk OUT (536 out, 24 back) against echoes of the same sizes.
    std::vector<double> descriptor, bulk, echoSmall, echoBulk;
    const ZepSetupPacket get{0x80, 6, 0x0100, 0, 18};
    const std::vector<uint8_t> block(512, 0x5a);
    const int ef = echo.connect();
    for (int i = 0; i < samples; ++i) {
        auto t = Clock::now();
        c.control(row, ports[0], get, {}, m);
        descriptor.push_back(msSince(t));
        t = Clock::now();
        c.transfer(row, ports[0], 0x01, 3, 0, block, m);
        bulk.push_back(msSince(t));
        t = Clock::now();
        exchange(ef, 16 + 12 + 8, 24 + 18);
        echoSmall.push_back(msSince(t));
        t = Clock::now();
        exchange(ef, 16 + 12 + 512, 24);
        echoBulk.push_back(msSince(t));
    }
    // Drain the loopback so the reads below see only their own data.
    std::vector<uint8_t> sink;
    c.bulkRead(row, ports[0], 0x81, uint64_t(samples) * 512, 1 << 20, sink);

    const Stats d = stats(descriptor), b = stats(bulk), es = stats(echoSmall), eb = stats(echoBulk);
    printf("round trips (ms): descriptor p50 %.3f p99 %.3f max %.3f | echo p50 %.3f p99 %.3f\n", d.p50, d.p99,
           d.max, es.p50, es.p99);
    printf("                  bulk OUT 512 p50 %.3f p99 %.3f max %.3f | echo p50 %.3f p99 %.3f\n", b.p50, b.p99,
           b.max, eb.p50, eb.p99);
    const double r1 = d.p50 / std::max(es.p50, 1e-6), r2 = b.p50 / std::max(eb.p50, 1e-6);
    line("descriptor p50 / echo p50", r1, "x", "<= 1.5", r1 <= 1.5);
    line("bulk OUT p50 / echo p50", r2, "x", "<= 1.5", r2 <= 1.5);
    line("slowest round trip", std::max(d.max, b.max), "ms", "< 40", std::max(d.max, b.max) < 40);
    allOk = allOk && r1 <= 1.5 && r2 <= 1.5 && std::max(d.max, b.max) < 40;

    // Throughput with 1 MiB URBs against a raw TCP stream of the same bytes.
    const size_t total = 64u << 20;
    std::vector<uint8_t> data(total, 0xa5);
    // In turns of 1 MiB, so the loopback never holds more than one URB.
    double outMs = 0, inMs = 0;
    long peak = 0;
    std::vector<uint8_t> back;
    const std::vector<uint8_t> mib(data.begin(), data.begin() + (1 << 20));
    for (size_t at = 0; at < total; at += mib.size()) {
        auto t = Clock::now();
        c.bulkWrite(row, ports[0], 0x01, mib, 1 << 20);
        outMs += msSince(t);
        back.clear();
        t = Clock::now();
        c.bulkRead(row, ports[0], 0x81, mib.size(), 1 << 20, back);
        inMs += msSince(t);
        if (at == total / 2)
            peak = privateDirtyKiB(pid) - idle;
    }
    const double outMBs = double(total) / outMs / 1e3;
    const double inMBs = double(total) / inMs / 1e3;
    auto t = Clock::now();
    for (size_t at = 0; at < total; at += 1 << 20)
        exchange(ef, 1 << 20, 1 << 20);
    const double rawMBs = double(total) / msSince(t) / 1e3; // each byte goes out and back
    printf("throughput (MB/s): bulk OUT %.1f, bulk IN %.1f, TCP echo %.1f\n", outMBs, inMBs, rawMBs);
    line("bulk OUT / raw TCP", outMBs / rawMBs, "", ">= 0.6", outMBs / rawMBs >= 0.6);
    line("bulk IN / raw TCP", inMBs / rawMBs, "", ">= 0.6", inMBs / rawMBs >= 0.6);
    allOk = allOk && outMBs / rawMBs >= 0.6 && inMBs / rawMBs >= 0.6;
    close(ef);

    // Sessions streaming at once, one per device: their shares, while one
    // more client that never reads holds a stream of its own.
    std::vector<double> shares(rows.size());
    {
        // The last device's client submits and never reads its completions.
        ZepClient stalled;
        const size_t last = rows.size() - 1;
        if (rows.size() > 2 && stalled.connect(host, port, false) && stalled.open(rows[last], ports[last], "x", m)) {
            const std::vector<uint8_t> chunk(1 << 20, 2);
            // Written and read back: the read completions pile up unread.
            ZepUrbHeader out{uint8_t(rows[last]), uint8_t(ports[last]), 0x01, 3, 0, uint32_t(chunk.size())};
            ZepUrbHeader in{uint8_t(rows[last]), uint8_t(ports[last]), 0x81, 3, uint32_t(chunk.size()), 0};
            for (int k = 0; k < 8; ++k) {
                stalled.submit(1, stalled.newTag(), out, chunk);
                stalled.submit(1, stalled.newTag(), in, {});
            }
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> streams;
        for (size_t k = 1; k + 1 < std::max<size_t>(rows.size(), 2); ++k)
            streams.emplace_back([&, k] {
                ZepClient s;
                ZepMessage r;
                if (!s.connect(host, port, false) || !s.open(rows[k], ports[k], "bench", r))
                    return;
                const std::vector<uint8_t> chunk(256 << 10, 1);
                std::vector<uint8_t> in;
                const auto start = Clock::now();
                size_t moved = 0;
                while (!stop) {
                    in.clear();
                    if (!s.bulkWrite(rows[k], ports[k], 0x01, chunk, 256 << 10) ||
                        !s.bulkRead(rows[k], ports[k], 0x81, chunk.size(), 256 << 10, in))
                        break;
                    moved += chunk.size() + in.size();
                }
                shares[k] = double(moved) / msSince(start) / 1e3;
            });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        peak = std::max(peak, privateDirtyKiB(pid) - idle);
        stop = true;
        for (auto &s : streams)
            s.join();
    }
    if (rows.size() > 3) {
        const auto [lo, hi] = std::minmax_element(shares.begin() + 1, shares.end() - 1);
        const double spread = *hi > 0 ? (*hi - *lo) / *hi : 1;
        printf("streaming sessions: %zu beside one that stopped reading, shares (MB/s):", rows.size() - 2);
        for (size_t k = 1; k + 1 < shares.size(); ++k)
            printf(" %.1f", shares[k]);
        printf("\n");
        line("largest share gap", spread * 100, "%", "<= 30", spread <= 0.3);
        allOk = allOk && spread <= 0.3;
    }

    c.close();
    // The session that stopped reading ends with its 10-second send time-out.
    long after = privateDirtyKiB(pid);
    for (int k = 0; k < 30 && after - idle > 1024; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        after = privateDirtyKiB(pid);
    }
    printf("private memory (KiB): idle %ld, per session %ld, peak above idle %ld, after close %ld\n", idle, perSession,
           peak, after);
    line("idle private memory", double(idle) / 1024, "MiB", "<= 8", idle <= 8 * 1024);
    line("after close minus idle", double(after - idle) / 1024, "MiB", "<= 1", after - idle <= 1024);
    allOk = allOk && idle <= 8 * 1024 && after - idle <= 1024;
    return allOk ? 0 : 3;
}
