// The crash report. Runs in a signal handler: only write(2) and friends,
// no stdio, no locks, no allocation.
#include "runtime/crash.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

struct Out {
    char buf[512];
    size_t len = 0;

    void flush()
    {
        size_t off = 0;
        while (off < len) {
            ssize_t n = ::write(STDOUT_FILENO, buf + off, len - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            off += size_t(n);
        }
        len = 0;
    }
    void put(const char *s)
    {
        while (*s) {
            if (len == sizeof buf)
                flush();
            buf[len++] = *s++;
        }
    }
    void hex(unsigned long long v, int width)
    {
        char tmp[17];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v && n < 16);
        while (n < width && n < 16)
            tmp[n++] = '0';
        char out[18];
        int k = 0;
        while (n)
            out[k++] = tmp[--n];
        out[k] = 0;
        put(out);
    }
    void dec(long long v)
    {
        char tmp[24];
        int n = 0;
        bool neg = v < 0;
        unsigned long long u = neg ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            tmp[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg)
            tmp[n++] = '-';
        char out[25];
        int k = 0;
        while (n)
            out[k++] = tmp[--n];
        out[k] = 0;
        put(out);
    }
    void reg(const char *label, unsigned long long v, int width)
    {
        put(label);
        put("=");
        hex(v, width);
        put("\n");
    }
};

// Reads memory that may not be mapped without faulting again.
size_t readOwnMemory(const void *addr, void *to, size_t len)
{
    iovec local{to, len};
    iovec remote{const_cast<void *>(addr), len};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n > 0 ? size_t(n) : 0;
}

void dumpRegisters(Out &out, const ucontext_t *uc, uintptr_t &sp)
{
    sp = 0;
    if (!uc)
        return;
#if defined(__arm__)
    const auto &m = uc->uc_mcontext;
    out.reg("trap_no   ", m.trap_no, 8);
    out.reg("error_code", m.error_code, 8);
    out.reg("oldmask   ", m.oldmask, 8);
    const unsigned long r[] = {m.arm_r0, m.arm_r1, m.arm_r2, m.arm_r3, m.arm_r4, m.arm_r5,
                               m.arm_r6, m.arm_r7, m.arm_r8, m.arm_r9, m.arm_r10};
    static const char *const names[] = {"arm_r0    ", "arm_r1    ", "arm_r2    ", "arm_r3    ",
                                        "arm_r4    ", "arm_r5    ", "arm_r6    ", "arm_r7    ",
                                        "arm_r8    ", "arm_r9    ", "arm_r10   "};
    for (int i = 0; i < 11; ++i)
        out.reg(names[i], r[i], 8);
    out.reg("arm_fp    ", m.arm_fp, 8);
    out.reg("arm_ip    ", m.arm_ip, 8);
    out.reg("arm_sp    ", m.arm_sp, 8);
    out.reg("arm_lr    ", m.arm_lr, 8);
    out.reg("arm_pc    ", m.arm_pc, 8);
    out.reg("arm_cpsr  ", m.arm_cpsr, 8);
    out.reg("fault_addr", m.fault_address, 8);
    sp = m.arm_sp;
#elif defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    out.reg("trap_no   ", (unsigned long long)g[REG_TRAPNO], 8);
    out.reg("error_code", (unsigned long long)g[REG_ERR], 8);
    out.reg("oldmask   ", uc->uc_sigmask.__val[0], 8);
    static const struct { const char *label; int index; } regs[] = {
        {"rax       ", REG_RAX}, {"rbx       ", REG_RBX}, {"rcx       ", REG_RCX},
        {"rdx       ", REG_RDX}, {"rsi       ", REG_RSI}, {"rdi       ", REG_RDI},
        {"r8        ", REG_R8},  {"r9        ", REG_R9},  {"r10       ", REG_R10},
        {"r11       ", REG_R11}, {"r12       ", REG_R12}, {"r13       ", REG_R13},
        {"r14       ", REG_R14}, {"r15       ", REG_R15}, {"rbp       ", REG_RBP},
        {"rsp       ", REG_RSP}, {"rip       ", REG_RIP}, {"eflags    ", REG_EFL},
        {"fault_addr", REG_CR2},
    };
    for (const auto &r : regs)
        out.reg(r.label, (unsigned long long)g[r.index], 16);
    sp = uintptr_t(g[REG_RSP]);
#elif defined(__aarch64__)
    const auto &m = uc->uc_mcontext;
    out.reg("fault_addr", m.fault_address, 16);
    for (int i = 0; i < 31; ++i) {
        char label[11] = "x         ";
        label[1] = char('0' + i / 10);
        label[2] = char('0' + i % 10);
        out.reg(label, m.regs[i], 16);
    }
    out.reg("sp        ", m.sp, 16);
    out.reg("pc        ", m.pc, 16);
    out.reg("pstate    ", m.pstate, 16);
    sp = m.sp;
#endif
}

} // namespace

[[noreturn]] void dumpCrash(int signo, siginfo_t *info, void *context)
{
    Out out;
    out.put("Signal ");
    out.dec(signo);
    out.put(", errno ");
    out.dec(info ? info->si_errno : 0);
    out.put(", code ");
    out.dec(info ? info->si_code : 0);
    out.put(", addr ");
    out.hex(info ? (uintptr_t)info->si_addr : 0, 8);
    out.put("\n");

    uintptr_t sp = 0;
    dumpRegisters(out, static_cast<const ucontext_t *>(context), sp);

    out.put("\nStack: \n");
    uint32_t words[128];
    size_t got = sp ? readOwnMemory(reinterpret_cast<const void *>(sp), words, sizeof words) / 4 : 0;
    for (size_t i = 0; i < got; ++i) {
        if (i % 4 == 0) {
            out.put("\n");
            out.hex(sp + i * 4, 8);
            out.put(": ");
        }
        out.hex(words[i], 8);
        out.put(" ");
    }
    out.put("\n");
    out.flush();

    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char piece[256];
        ssize_t n;
        while ((n = ::read(fd, piece, 255)) > 0) {
            piece[n] = 0;
            out.put(piece);
            out.flush();
        }
        ::close(fd);
    }
    out.flush();
    _exit(0);
}
