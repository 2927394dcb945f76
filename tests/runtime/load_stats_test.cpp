#include "runtime/load_image.h"
#include "runtime/load_stats.h"

#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class LoadSamples : public ::testing::Test {
protected:
    void SetUp() override { resetLoadHistory(); }
    void TearDown() override { resetLoadHistory(); }

    // user nice system idle iowait irq softirq
    void cpu(uint64_t busy, uint64_t idle)
    {
        dir.write("stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3\n");
    }
    void mem(uint64_t total, uint64_t memFree, uint64_t available)
    {
        dir.write("meminfo", "MemTotal: " + std::to_string(total) + " kB\nMemFree: " + std::to_string(memFree) +
                                 " kB\nMemAvailable: " + std::to_string(available) + " kB\nBuffers: 1 kB\n");
    }
    void sample() { sampleLoadFrom(dir.file("stat").c_str(), dir.file("meminfo").c_str()); }

    TempDir dir;
};

bool pixelAt(const std::vector<uint8_t> &file, int x, int row)
{
    const size_t rowBytes = LOAD_IMAGE_WIDTH / 8;
    return file[BMP_PIXEL_OFFSET + size_t(row) * rowBytes + size_t(x) / 8] & (0x80 >> (x % 8));
}

uint32_t le32(const std::vector<uint8_t> &f, size_t o)
{
    return uint32_t(f[o]) | uint32_t(f[o + 1]) << 8 | uint32_t(f[o + 2]) << 16 | uint32_t(f[o + 3]) << 24;
}

} // namespace

TEST_F(LoadSamples, SharesOfCpuAndMemory)
{
    cpu(100, 900);
    mem(1000, 250, 500);
    sample(); // the first one only takes the totals
    EXPECT_EQ(loadIndex, 0);
    EXPECT_EQ(cpuLoad[0], 0);

    struct Step {
        uint64_t busy, idle, total, memFree, available;
        uint8_t cpu, used, availUsed;
    };
    const Step steps[] = {
        {125, 975, 1000, 250, 500, 32, 96, 64},  // 25 of 100 jiffies busy
        {225, 975, 1000, 0, 0, 128, 128, 128},   // all busy, no memory left
        {225, 1075, 1000, 1000, 1000, 0, 0, 0},  // idle
        {225, 1075, 1000, 500, 500, 0, 64, 64},  // counters did not move: 0, no trap
        {325, 1075, 0, 500, 500, 128, 0, 0},     // MemTotal 0: memory samples 0
    };
    int index = 0;
    for (const Step &s : steps) {
        cpu(s.busy, s.idle);
        mem(s.total, s.memFree, s.available);
        sample();
        EXPECT_EQ(cpuLoad[index], s.cpu) << index;
        EXPECT_EQ(memUsed[index], s.used) << index;
        EXPECT_EQ(memAvailUsed[index], s.availUsed) << index;
        EXPECT_EQ(loadIndex, ++index);
    }
}

TEST_F(LoadSamples, RingWrapsAfter768)
{
    cpu(0, 1);
    mem(1000, 500, 500);
    sample();
    for (int i = 1; i <= LOAD_SAMPLES; ++i) {
        cpu(uint64_t(i), uint64_t(i) + 1); // one busy jiffy of two each time
        sample();
    }
    EXPECT_EQ(loadIndex, 0);
    cpu(LOAD_SAMPLES + 100, LOAD_SAMPLES + 1);
    sample();
    EXPECT_EQ(loadIndex, 1);
    EXPECT_EQ(cpuLoad[0], 128); // the oldest overwritten
    EXPECT_EQ(cpuLoad[1], 64);
}

TEST_F(LoadSamples, ProcReaders)
{
    uint64_t total = 7, busy = 8;
    dir.write("stat", "intr 1 2 3\n");
    readCpuStat(&total, &busy, dir.file("stat").c_str());
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(busy, 8u);
    dir.write("stat", "cpu  1 2 3 4 5 6 7\n");
    readCpuStat(&total, &busy, dir.file("stat").c_str());
    EXPECT_EQ(total, 28u);
    EXPECT_EQ(busy, 6u);

    uint64_t memFree, available, memTotal;
    dir.write("meminfo", "MemTotal: 1000 kB\nMemFree: 300 kB\nBuffers: 5 kB\n");
    EXPECT_EQ(readMemInfo(&memFree, &available, &memTotal, dir.file("meminfo").c_str()), 0);
    EXPECT_EQ(available, 300u); // MemFree stands in
    EXPECT_EQ(readMemInfo(&memFree, &available, &memTotal, dir.file("none").c_str()), 0);
    EXPECT_EQ(memFree + available + memTotal, 0u);
    EXPECT_EQ(readMemInfo(&memFree, &available, &memTotal), 1); // the running kernel's
    EXPECT_GT(memTotal, 0u);

    uint64_t diskTotal = 1, diskFree = 1;
    EXPECT_EQ(diskSpaceKb(dir.file("none").c_str(), &diskTotal, &diskFree), 0);
    EXPECT_EQ(diskTotal + diskFree, 0u);
    ASSERT_EQ(diskSpaceKb(dir.path().c_str(), &diskTotal, &diskFree), 1);
    std::string ref;
    runCommand("stat -f -c '%b %f %s' " + dir.path(), &ref);
    uint64_t blocks = 0, freeBlocks = 0, blockSize = 0;
    sscanf(ref.c_str(), "%lu %lu %lu", &blocks, &freeBlocks, &blockSize);
    EXPECT_EQ(diskTotal, blocks * (blockSize / 1024));
    EXPECT_NEAR(double(diskFree), double(freeBlocks * (blockSize / 1024)), 1024.0 * 64);
}

TEST(FlashPartitions, ReadFromTheApplianceFile)
{
    TempDir dir;
    ScopedAppRoot root(dir.path());
    uint32_t size = 99;
    char name[33] = "unchanged";
    EXPECT_EQ(readMtdPartition(1, &size, name, sizeof name), 0);

    dir.write("proc/product_params", "mtd0_part1_name=kernel\n"
                                     "mtd0_part1_size=00200000\n"
                                     "mtd0_part12_name=other\n"
                                     "mtd0_part2_name=a very long partition name beyond thirty-two\n"
                                     "mtd0_part2_size=00600000\n"
                                     "product_name=" + std::string(60, 'x') + "mtd0_part3_size=00001000\n"
                                     "mtd0_part3_name=tail");
    struct Case {
        int number;
        uint32_t sizeKb;
        const char *name;
    };
    const Case cases[] = {
        {1, 2048, "kernel"},
        {2, 6144, "a very long partition name beyon"}, // cut to the buffer
        {3, 99, "tail"},                               // a line's tail is no line of its own
        {7, 99, "unchanged"},
    };
    for (const Case &c : cases) {
        size = 99;
        snprintf(name, sizeof name, "unchanged");
        EXPECT_EQ(readMtdPartition(c.number, &size, name, sizeof name), 1);
        EXPECT_EQ(size, c.sizeKb) << c.number;
        EXPECT_STREQ(name, c.name) << c.number;
    }
}

TEST(LoadImage, BitmapFileAndDrawing)
{
    uint8_t cpu[LOAD_SAMPLES], mem1[LOAD_SAMPLES], mem2[LOAD_SAMPLES];
    for (int i = 0; i < LOAD_SAMPLES; ++i) {
        cpu[i] = uint8_t(i % 130); // 128 and 129 lie outside the image
        mem1[i] = 100;
        mem2[i] = 100; // the same point twice: inverted back
    }
    mem1[5] = 60;
    const int start = 700;
    BmpImage image(LOAD_IMAGE_WIDTH, LOAD_IMAGE_HEIGHT);
    const std::vector<uint8_t> f = image.render(cpu, mem1, mem2, LOAD_SAMPLES, start);

    ASSERT_EQ(f.size(), 118u + 768 * 128 / 8);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    const std::pair<size_t, uint32_t> fields[] = {{2, uint32_t(f.size())}, {10, 118}, {14, 40}, {18, 768},
                                                  {22, 128},              {30, 0},   {38, 3780}, {42, 3780}};
    for (auto [offset, value] : fields)
        EXPECT_EQ(le32(f, offset), value) << offset;
    EXPECT_EQ(f[26] | f[27] << 8, 1);
    EXPECT_EQ(f[28] | f[29] << 8, 1);
    const uint8_t colours[8] = {250, 8, 2, 0, 8, 255, 244, 0};
    EXPECT_EQ(memcmp(f.data() + 54, colours, 8), 0);

    for (int x : {0, 1, 67, 68, 69, 73, 100, 196, 197, 767}) {
        const int p = (start + x) % LOAD_SAMPLES; // the oldest sample on the left
        const int v = cpu[p];
        for (int row = 0; row < LOAD_IMAGE_HEIGHT; ++row) {
            bool dashed = (row == 32 || row == 64 || row == 96) && (x % 8) < 4;
            bool bar = v < LOAD_IMAGE_HEIGHT && row <= v;
            bool point = p == 5 && (row == 60 || row == 100);
            EXPECT_EQ(pixelAt(f, x, row), (dashed || bar) != point) << "x " << x << " row " << row;
        }
    }

    // Written as a file that `file` knows, mode 0744 whatever the mask.
    TempDir dir;
    mkdir(dir.file("tmp").c_str(), 0700);
    ScopedAppRoot root(dir.path());
    mode_t old = umask(077);
    EXPECT_EQ(image.writeFile(cpu, mem1, mem2, LOAD_SAMPLES, start), 1);
    EXPECT_EQ(umask(old), 077u);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("tmp/tmp.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
    std::string kind;
    runCommand("file -b " + dir.file("tmp/tmp.bmp"), &kind);
    EXPECT_NE(kind.find("768 x 128 x 1"), std::string::npos) << kind;
    std::string listing;
    runCommand("ls -A " + dir.file("tmp"), &listing);
    EXPECT_EQ(listing, "tmp.bmp\n"); // no temporary left behind

    EXPECT_EQ(image.render(cpu, mem1, mem2, 0, 0).size(), f.size()); // no samples: only the grid
}
