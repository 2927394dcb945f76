#include "runtime/load_stats.h"

#include "runtime/paths.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/statfs.h>

uint8_t cpuLoad[LOAD_SAMPLES];
uint8_t memUsed[LOAD_SAMPLES];
uint8_t memAvailUsed[LOAD_SAMPLES];
int32_t loadIndex = 0;

namespace {

uint64_t previousTotal = 0;
uint64_t previousBusy = 0;

// Share of part in whole, in 1/LOAD_FULL; 0 when whole is 0.
uint8_t share(uint64_t part, uint64_t whole)
{
    if (whole == 0)
        return 0;
    uint64_t v = part * LOAD_FULL / whole;
    return uint8_t(v > LOAD_FULL ? LOAD_FULL : v);
}

} // namespace

void readCpuStat(uint64_t *total, uint64_t *busy, const char *path)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    uint64_t user, nice, system, idle, iowait, irq, softirq;
    int n = fscanf(f, "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &user,
                   &nice, &system, &idle, &iowait, &irq, &softirq);
    fclose(f);
    if (n != 7)
        return;
    *busy = user + nice + system;
    *total = user + nice + system + idle + iowait + irq + softirq;
}

int readMemInfo(uint64_t *memFree, uint64_t *available, uint64_t *total, const char *path)
{
    *memFree = *available = *total = 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    int result = 0;
    if (fscanf(f, "MemTotal: %" SCNu64 " kB\n", total) == 1 && fscanf(f, "MemFree: %" SCNu64 " kB\n", memFree) == 1) {
        if (fscanf(f, "MemAvailable: %" SCNu64 " kB\n", available) == 1)
            result = 1;
        else
            *available = *memFree;
    }
    fclose(f);
    return result;
}

void sampleLoadFrom(const char *statPath, const char *meminfoPath)
{
    uint64_t total = previousTotal, busy = previousBusy;
    readCpuStat(&total, &busy, statPath);
    if (previousTotal == 0) {
        loadIndex = 0;
        memset(cpuLoad, 0, sizeof cpuLoad);
    } else {
        // Counters that did not move (or went back) give a 0 sample.
        const uint64_t dTotal = total > previousTotal ? total - previousTotal : 0;
        const uint64_t dBusy = busy > previousBusy ? busy - previousBusy : 0;
        cpuLoad[loadIndex] = share(dBusy, dTotal);
        uint64_t memFree = 0, available = 0, memTotal = 0;
        readMemInfo(&memFree, &available, &memTotal, meminfoPath);
        memUsed[loadIndex] = memTotal ? uint8_t(LOAD_FULL - share(memFree, memTotal)) : 0;
        memAvailUsed[loadIndex] = memTotal ? uint8_t(LOAD_FULL - share(available, memTotal)) : 0;
        loadIndex = (loadIndex + 1) % LOAD_SAMPLES;
    }
    previousTotal = total;
    previousBusy = busy;
}

void sampleLoad() { sampleLoadFrom("/proc/stat", "/proc/meminfo"); }

void resetLoadHistory()
{
    previousTotal = previousBusy = 0;
    loadIndex = 0;
    memset(cpuLoad, 0, sizeof cpuLoad);
    memset(memUsed, 0, sizeof memUsed);
    memset(memAvailUsed, 0, sizeof memAvailUsed);
}

int diskSpaceKb(const char *path, uint64_t *total, uint64_t *free)
{
    struct statfs st;
    if (statfs(path, &st) != 0) {
        *total = *free = 0;
        return 0;
    }
    const uint64_t blockKb = uint64_t(st.f_bsize) / 1024;
    *total = uint64_t(st.f_blocks) * blockKb;
    *free = uint64_t(st.f_bfree) * blockKb;
    return 1;
}

int readMtdPartition(int number, uint32_t *sizeKb, char *name, size_t nameSize)
{
    FILE *f = fopen(appPath("/proc/product_params").c_str(), "re");
    if (!f)
        return 0;
    char line[64];
    char nameKey[32], sizeKey[32];
    snprintf(nameKey, sizeof nameKey, "mtd0_part%d_name=", number);
    snprintf(sizeKey, sizeof sizeKey, "mtd0_part%d_size=", number);
    bool midLine = false; // the rest of a line longer than the buffer
    while (fgets(line, sizeof line, f)) {
        const bool continuation = midLine;
        size_t length = strlen(line);
        midLine = length > 0 && line[length - 1] != '\n' && !feof(f);
        if (continuation)
            continue;
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        if (strncmp(line, nameKey, strlen(nameKey)) == 0) {
            if (name && nameSize > 0)
                snprintf(name, nameSize, "%s", line + strlen(nameKey));
        } else if (strncmp(line, sizeKey, strlen(sizeKey)) == 0) {
            unsigned size = 0;
            if (sscanf(line + strlen(sizeKey), "%8x", &size) == 1 && sizeKb)
                *sizeKb = size / 1024;
        }
    }
    fclose(f);
    return 1;
}
