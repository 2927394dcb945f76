// Directory listings for the web pages and the mail task, and the process
// listing of the threads page.
#pragma once

#include <atomic>
#include <cstdint>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// scandir filter: leaves out names that begin with ".".
int skipHiddenEntries(const struct dirent *entry);

class DirList {
public:
    using Comparison = int (*)(const struct dirent **, const struct dirent **);

    DirList() = default;
    ~DirList();
    DirList(const DirList &) = delete;
    DirList &operator=(const DirList &) = delete;

    // Lists path (hidden entries left out) in the given order and holds the
    // list's mutex until release; returns the number of entries (0 when the
    // directory cannot be read). While another thread holds this list it
    // waits in steps of 50 ticks, serving the calling task's messages.
    int scan(const char *path, Comparison comparison);
    // Directories first, each group in alphabetical order.
    int scanDirsFirst(const char *path);
    void release();

    // The name of entry index; null outside the list.
    const char *entryName(int index) const;

    struct dirent **entriesList = nullptr;
    int count = -1;
    int (*filter)(const struct dirent *) = skipHiddenEntries;
    std::mutex mutex;
    std::atomic<uint8_t> locked{0};
    std::atomic<std::thread::id> owner; // the thread that holds the list
};

struct ProcessRecord {
    int32_t pid = 0;
    int32_t ppid = -1;
    int32_t sleepAvg = -1;
    int32_t threads = -1;
    std::string cmdline; // empty: none
    std::string name;    // empty: none
};

// One record per process of /proc; returns the number of records.
int listThreads(std::vector<ProcessRecord> &out);

// The value of a "/proc/<pid>/status" line for key: the text after the first
// blank or tab following the key, blanks and tabs skipped, without the line
// break. Null when the line does not hold key.
const char *statusValue(const char *line, const char *key, std::string &value);
