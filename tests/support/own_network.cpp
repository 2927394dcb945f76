#include "support/own_network.h"

#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

bool ownNetworkAvailable()
{
    return geteuid() == 0;
}

std::string runInOwnNetwork(const std::function<std::string()> &body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        close(pipeFds[0]);
        std::string result;
        if (unshare(CLONE_NEWNET) != 0)
            result = "unshare failed";
        else if (system("ip link set lo up") != 0)
            result = "lo not up";
        else {
            signal(SIGPIPE, SIG_IGN);
            result = body();
        }
        if (!result.empty() && write(pipeFds[1], result.data(), result.size()) < 0)
            _exit(2);
        _exit(result.empty() ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
        message.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return message.empty() ? "child ended with status " + std::to_string(status) : message;
}
