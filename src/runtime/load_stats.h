// The device's load history (CPU and memory, 768 samples each) and the
// readers behind the statistics page.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LOAD_SAMPLES = 768;
// Sample values are in 1/LOAD_FULL: 0 none, 128 full.
constexpr unsigned LOAD_FULL = 128;

extern uint8_t cpuLoad[LOAD_SAMPLES];
extern uint8_t memUsed[LOAD_SAMPLES];
extern uint8_t memAvailUsed[LOAD_SAMPLES];
extern int32_t loadIndex; // the slot the next sample writes

// First line of /proc/stat: busy = user + nice + system, total = all seven
// counters. Outputs unchanged when the line cannot be read.
void readCpuStat(uint64_t *total, uint64_t *busy, const char *path = "/proc/stat");

// 1 with MemTotal, MemFree and MemAvailable in kB; without MemAvailable it
// is MemFree and the result 0; all 0 when the file cannot be opened.
int readMemInfo(uint64_t *memFree, uint64_t *available, uint64_t *total, const char *path = "/proc/meminfo");

// One sample into the rings; the first one only takes the CPU totals.
void sampleLoad();
void sampleLoadFrom(const char *statPath, const char *meminfoPath);
// Forgets the history (a fresh start: the next sample is a first one).
void resetLoadHistory();

// 1 with the total and free space of path's file system in KiB; 0 with
// both 0 when statfs fails.
int diskSpaceKb(const char *path, uint64_t *total, uint64_t *free);

// 1 when the appliance's "/proc/product_params" could be read: the name and
// the size in KiB of flash partition number (each left as it was when the
// file has no line for it).
int readMtdPartition(int number, uint32_t *sizeKb, char *name, size_t nameSize);
