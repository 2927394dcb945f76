// Child processes for whole-process tests: started with a given
// environment, output captured to files, always reaped.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess(); // kills and reaps a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is the program path; env adds to (or, with empty value,
    // removes from) the test's own environment.
    bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
    bool signal(int signo);
    // Waits for the exit; false on time-out. status as from waitpid.
    bool waitExit(std::chrono::milliseconds limit, int *status);
    // Waits until the captured output holds text; false on time-out or exit.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds limit, bool fromStderr = true);

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string dir_;
};

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &rel) const { return path_ + "/" + rel; }
    void write(const std::string &rel, const std::string &content) const;
    std::string read(const std::string &rel) const;

private:
    std::string path_;
};

// Runs a shell command, returns its exit status and output.
int runCommand(const std::string &cmd, std::string *output = nullptr);
