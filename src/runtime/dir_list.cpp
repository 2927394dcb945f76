#include "runtime/dir_list.h"

#include "runtime/task.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int64_t SCAN_RETRY_TICKS = 50;

bool isDirectoryEntry(const struct dirent *entry) { return entry->d_type == DT_DIR; }

int dirsFirstThenAlpha(const struct dirent **a, const struct dirent **b)
{
    const bool da = isDirectoryEntry(*a), db = isDirectoryEntry(*b);
    if (da != db)
        return da ? -1 : 1;
    return alphasort(a, b);
}

bool isDecimalName(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return true;
}

void waitBeforeRetry()
{
    if (Task *task = currentTask())
        task->wait(SCAN_RETRY_TICKS, -1);
    else
        usleep(SCAN_RETRY_TICKS * 10 * 1000);
}

} // namespace

int skipHiddenEntries(const struct dirent *entry) { return entry->d_name[0] != '.'; }

DirList::~DirList()
{
    release();
    // A result another thread left behind goes with the object.
    if (entriesList) {
        for (int i = 0; i < count; ++i)
            free(entriesList[i]);
        free(entriesList);
    }
}

int DirList::scan(const char *path, Comparison comparison)
{
    release();
    while (!mutex.try_lock()) {
        errno = EBUSY;
        perror("Param lock Mutex:");
        waitBeforeRetry();
    }
    locked = 1;
    owner = std::this_thread::get_id();
    int n = scandir(path, &entriesList, filter, comparison);
    if (n < 0) {
        entriesList = nullptr;
        count = -1;
        return 0;
    }
    count = n;
    return n;
}

int DirList::scanDirsFirst(const char *path) { return scan(path, dirsFirstThenAlpha); }

void DirList::release()
{
    // Only the holder releases: another thread's scan must wait, not take
    // the result away.
    if (locked && owner != std::this_thread::get_id())
        return;
    if (entriesList) {
        for (int i = 0; i < count; ++i)
            free(entriesList[i]);
        free(entriesList);
        entriesList = nullptr;
    }
    count = -1;
    if (locked) {
        locked = 0;
        owner = std::thread::id();
        mutex.unlock();
    }
}

const char *DirList::entryName(int index) const
{
    if (!entriesList || index < 0 || index >= count)
        return nullptr;
    return entriesList[index]->d_name;
}

const char *statusValue(const char *line, const char *key, std::string &value)
{
    const char *p = strstr(line, key);
    if (!p)
        return nullptr;
    p += strlen(key);
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t length = strlen(p);
    if (length > 0 && p[length - 1] == '\n')
        --length;
    value.assign(p, length);
    return value.c_str();
}

int listThreads(std::vector<ProcessRecord> &out)
{
    out.clear();
    DirList list;
    list.scanDirsFirst("/proc/");
    for (int i = 0; i < list.count; ++i) {
        const char *entry = list.entryName(i);
        if (!isDecimalName(entry))
            continue;
        ProcessRecord record;
        record.pid = atoi(entry);
        const std::string dir = std::string("/proc/") + entry;

        if (FILE *f = fopen((dir + "/cmdline").c_str(), "re")) {
            char cmd[128];
            size_t n = fread(cmd, 1, sizeof cmd - 1, f);
            cmd[n] = '\0';
            record.cmdline = cmd; // up to the first NUL
            fclose(f);
        }
        if (FILE *f = fopen((dir + "/status").c_str(), "re")) {
            char line[128];
            std::string value;
            while (fgets(line, sizeof line, f)) {
                if (statusValue(line, "Name:", value))
                    record.name = value;
                else if (statusValue(line, "SleepAVG:", value))
                    record.sleepAvg = atoi(value.c_str());
                else if (statusValue(line, "PPid:", value))
                    record.ppid = atoi(value.c_str());
                if (statusValue(line, "Threads:", value))
                    record.threads = atoi(value.c_str());
            }
            fclose(f);
        }
        out.push_back(std::move(record));
    }
    return int(out.size());
}
