#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty())
        fs::remove_all(dir_);
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
{
    char tmpl[] = "/tmp/zepd-child-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        setpgid(0, 0);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nul = ::open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &[k, v] : env) {
            if (v.empty())
                unsetenv(k.c_str());
            else
                setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

bool ChildProcess::signal(int signo)
{
    return pid_ > 0 && !reaped_ && kill(pid_, signo) == 0;
}

bool ChildProcess::waitExit(std::chrono::milliseconds limit, int *status)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (status)
                *status = st;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string &text, std::chrono::milliseconds limit, bool fromStderr)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if ((fromStderr ? err() : out()).find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!reaped_ && waitpid(pid_, nullptr, WNOHANG | WNOWAIT) != 0 && kill(pid_, 0) != 0)
            return (fromStderr ? err() : out()).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ChildProcess::out() const { return slurp(dir_ + "/out"); }
std::string ChildProcess::err() const { return slurp(dir_ + "/err"); }

TempDir::TempDir()
{
    char tmpl[] = "/tmp/zepd-test-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
}

TempDir::~TempDir()
{
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

void TempDir::write(const std::string &rel, const std::string &content) const
{
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string TempDir::read(const std::string &rel) const
{
    return slurp(path_ + "/" + rel);
}

int runCommand(const std::string &cmd, std::string *output)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
