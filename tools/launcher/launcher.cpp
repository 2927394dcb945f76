// Plays the appliance's parent process: starts zepd with "KickOff" and
// starts it again after every exit, as the device never stays down.
//   0  plain stop          -> restart, KickOff + 1
//   1  software installed  -> restart, KickOff + 1
//   2  cold start          -> restart, KickOff 0
//   else / signal          -> reported, restart after a back-off
// SIGINT and SIGTERM are passed on to zepd; the launcher then waits for it
// and stops.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopSignal = 0;
volatile pid_t childPid = -1;

void onStop(int signo)
{
    stopSignal = signo;
    if (childPid > 0)
        kill(childPid, signo);
}

int usage()
{
    fprintf(stderr, "usage: zepd-launcher [--backoff-ms N] [--max-starts N] [--] PROGRAM [ARG...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long backoffMs = 2000;
    long maxStarts = -1; // for tests: stop after this many starts
    int i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--backoff-ms") && i + 1 < argc)
            backoffMs = atol(argv[++i]);
        else if (!strcmp(argv[i], "--max-starts") && i + 1 < argc)
            maxStarts = atol(argv[++i]);
        else if (!strcmp(argv[i], "--")) {
            ++i;
            break;
        } else if (argv[i][0] == '-')
            return usage();
        else
            break;
    }
    if (i >= argc)
        return usage();
    char **program = argv + i;

    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    long kickOff = 0;
    for (long starts = 0; maxStarts < 0 || starts < maxStarts; ++starts) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("zepd-launcher: fork");
            return 1;
        }
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            setenv("KickOff", std::to_string(kickOff).c_str(), 1);
            execv(program[0], program);
            perror("zepd-launcher: exec");
            _exit(127);
        }
        childPid = pid;
        if (stopSignal) // arrived between fork and publishing the pid
            kill(pid, stopSignal);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        childPid = -1;
        if (stopSignal) {
            fprintf(stderr, "zepd-launcher: stopped\n");
            return 0;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) <= 2) {
            int code = WEXITSTATUS(status);
            kickOff = code == 2 ? 0 : kickOff + 1;
            fprintf(stderr, "zepd-launcher: exit status %d, restarting with KickOff %ld\n", code, kickOff);
            continue;
        }
        if (WIFSIGNALED(status))
            fprintf(stderr, "zepd-launcher: killed by signal %d\n", WTERMSIG(status));
        else
            fprintf(stderr, "zepd-launcher: unexpected exit status %d\n", WEXITSTATUS(status));
        ++kickOff;
        for (long waited = 0; waited < backoffMs && !stopSignal; waited += 50)
            usleep(50 * 1000);
        if (stopSignal)
            return 0;
        fprintf(stderr, "zepd-launcher: restarting with KickOff %ld\n", kickOff);
    }
    return 0;
}
