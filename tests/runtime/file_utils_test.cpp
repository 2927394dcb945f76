#include "runtime/crc32.h"
#include "runtime/dir_list.h"
#include "runtime/file_utils.h"

#include "support/app_root.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

mode_t modeOf(const std::string &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Keeps the test's file-creation mask as zepd runs it and proves that
// nothing changed it.
class UmaskGuard {
public:
    UmaskGuard() { old_ = umask(077); }
    ~UmaskGuard() { umask(old_); }
    static mode_t current()
    {
        mode_t m = umask(0);
        umask(m);
        return m;
    }

private:
    mode_t old_;
};

} // namespace

TEST(FileUtils, TempFileIsAnonymous)
{
    TempDir dir;
    ScopedAppRoot root(dir.path());
    EXPECT_EQ(openTempFile(), -1); // no "/tmp" below the root

    mkdir(dir.file("tmp").c_str(), 0700);
    int fd = openTempFile();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "data", 4), 4);
    std::string listing;
    runCommand("ls -A " + dir.file("tmp"), &listing);
    EXPECT_EQ(listing, "");
    close(fd);
}

TEST(FileUtils, FileInfoSizesDatesAndLinks)
{
    TempDir dir;
    dir.write("empty", "");
    dir.write("five", "12345");
    mkdir(dir.file("sub").c_str(), 0700);
    EXPECT_EQ(fileInfo(dir.file("missing").c_str(), nullptr, 0, nullptr), -1);
    EXPECT_EQ(fileInfo(dir.file("sub").c_str(), nullptr, 0, nullptr), 1);
    EXPECT_EQ(fileInfo(dir.file("empty").c_str(), nullptr, 0, nullptr), 0);

    char date[32];
    int archive = 7;
    EXPECT_EQ(fileInfo(dir.file("five").c_str(), date, sizeof date, &archive), 5);
    std::string expected;
    runCommand("date -r " + dir.file("five") + " '+%Y-%m-%d %H:%M' | tr -d '\\n'", &expected);
    EXPECT_EQ(std::string(date), expected);
    EXPECT_EQ(archive, 7); // not a FAT file system: left as it was

    ASSERT_EQ(symlink(dir.file("five").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_EQ(isSymlinkTo(dir.file("link").c_str(), dir.file("five").c_str()), 1);
    EXPECT_EQ(isSymlinkTo(dir.file("five").c_str(), dir.file("five").c_str()), 0); // not a link
    EXPECT_EQ(isSymlinkTo(dir.file("link").c_str(), dir.file("empty").c_str()), 0);
    EXPECT_EQ(isSymlinkTo(dir.file("dangling").c_str(), dir.file("gone").c_str()), 0);
}

TEST(FileUtils, CopyFileWholeWithCrcAndMode)
{
    UmaskGuard mask;
    TempDir dir;
    std::mt19937 gen(1);
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 100000};
    std::vector<uint32_t> crcs;
    std::string sources;
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (char &c : data)
            c = char(gen());
        const std::string src = "src" + std::to_string(size);
        dir.write(src, data);
        chmod(dir.file(src).c_str(), 0644);
        sources += " " + dir.file(src);
        dir.write("dst", std::string(size + 5000, 'z')); // longer old content
        uint32_t crc = 1;
        ASSERT_EQ(copyFile(dir.file(src).c_str(), dir.file("dst").c_str(), &crc), 1) << size;
        EXPECT_EQ(dir.read("dst"), data) << size;
        crcs.push_back(crc);
    }
    // zlib's CRC-32 with its start value and final inversion undone.
    std::string ref;
    ASSERT_EQ(runCommand("python3 -c 'import sys,zlib\nfor f in sys.argv[1:]: print(0xFFFFFFFF ^ "
                         "zlib.crc32(open(f,\"rb\").read(), 0xFFFFFFFF))'" +
                             sources,
                         &ref),
              0)
        << ref;
    std::istringstream refs(ref);
    for (size_t i = 0; i < crcs.size(); ++i) {
        uint32_t expected = 0;
        refs >> expected;
        EXPECT_EQ(crcs[i], expected) << sizes[i];
    }
    dir.write("src", "abc");

    // A new destination: readable by others when the source is, despite
    // the mask, and the mask left alone.
    chmod(dir.file("src").c_str(), 0644);
    ASSERT_EQ(copyFile(dir.file("src").c_str(), dir.file("new644").c_str(), nullptr), 1);
    EXPECT_EQ(modeOf(dir.file("new644")), 0644u);
    chmod(dir.file("src").c_str(), 0640);
    ASSERT_EQ(copyFile(dir.file("src").c_str(), dir.file("new600").c_str(), nullptr), 1);
    EXPECT_EQ(modeOf(dir.file("new600")), 0600u);
    EXPECT_EQ(UmaskGuard::current(), 077u);
}

TEST(FileUtils, CopyFileFailuresAreReported)
{
    TempDir dir;
    dir.write("src", "abc");
    mkdir(dir.file("adir").c_str(), 0700);
    struct Case {
        std::string source, destination;
    };
    const Case cases[] = {
        {dir.file("missing"), dir.file("out1")},
        {dir.file("src"), dir.file("nodir/out2")},
        {dir.file("adir"), dir.file("out3")}, // opens, but reading fails
    };
    for (const Case &c : cases) {
        EXPECT_EQ(copyFile(c.source.c_str(), c.destination.c_str(), nullptr), 0) << c.source;
        EXPECT_EQ(access(c.destination.c_str(), F_OK), -1) << c.destination; // no partial file left
    }
}

TEST(FileUtils, DescriptorModesAndProcWrites)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(isBlockingFd(p[0]), 1);
    EXPECT_EQ(setNonBlocking(p[0], true), 1);
    EXPECT_EQ(setNonBlocking(p[0], true), 1); // nothing to change
    EXPECT_EQ(isBlockingFd(p[0]), 0);
    EXPECT_EQ(setNonBlocking(p[0], false), 1);
    EXPECT_EQ(isBlockingFd(p[0]), 1);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(isBlockingFd(p[0]), 0);
    EXPECT_EQ(setNonBlocking(p[0], true), 0);

    TempDir dir;
    dir.write("proc/sys/vm/dirty_expire_centisecs", "3000\n");
    EXPECT_EQ(writeProcFile(dir.file("proc/sys/vm/dirty_expire_centisecs").c_str(), "100"), 1);
    EXPECT_EQ(dir.read("proc/sys/vm/dirty_expire_centisecs"), "100");
    EXPECT_EQ(writeProcFile(dir.file("proc/none/x").c_str(), "100"), 0);
    // A write the kernel refuses shows only when it is flushed.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(writeProcFile("/dev/full", "100"), 0);
    }
}

TEST(FileUtils, ReadLastLine)
{
    struct Case {
        std::string content;
        size_t size;
        int expected;
        std::string line;
    };
    const std::string p12(300, '\x01');
    const Case cases[] = {
        {"first\nsecond\nthird\n", 10, 1, "third"},
        {"first\nsecond\nthird", 10, 1, "third"},
        {p12 + "\nsecret pass\n", 64, 1, "secret pass"},
        {p12 + "\nsecret pass\r\n", 64, 1, "secret pass"},
        {"first\nsecond\n", 64, 0, ""},      // file shorter than the buffer
        {std::string(100, 'a'), 16, 0, ""},  // no line break
        {"abcdefghijklmn\nX", 9, 0, ""},     // the line would start at size - 1
        {"x\nabcdefgh", 9, 1, "abcdefgh"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        dir.write("f", c.content);
        int fd = open(dir.file("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string buf(c.size, '#');
        EXPECT_EQ(readLastLine(fd, buf.data(), c.size), c.expected) << c.content.substr(c.content.size() / 2);
        if (c.expected) {
            EXPECT_EQ(std::string(buf.c_str()), c.line);
        }
        close(fd);
    }
}

TEST(DirList, ScansHiddenLeftOutDirectoriesFirst)
{
    TempDir dir;
    for (const char *f : {".hidden", "b", "A", "c"})
        dir.write(f, "x");
    mkdir(dir.file("zdir").c_str(), 0700);
    mkdir(dir.file("adir").c_str(), 0700);

    DirList list;
    ASSERT_EQ(list.scanDirsFirst(dir.path().c_str()), 5);
    std::vector<std::string> names;
    for (int i = 0; i < list.count; ++i)
        names.push_back(list.entryName(i));
    EXPECT_EQ(names, (std::vector<std::string>{"adir", "zdir", "A", "b", "c"}));
    EXPECT_EQ(list.entryName(-1), nullptr);
    EXPECT_EQ(list.entryName(5), nullptr);

    // A second scan replaces the first without waiting for itself.
    ASSERT_EQ(list.scan(dir.path().c_str(), alphasort), 5);
    EXPECT_STREQ(list.entryName(0), "A");
    list.release();
    EXPECT_EQ(list.count, -1);
    EXPECT_EQ(list.entryName(0), nullptr);

    EXPECT_EQ(list.scanDirsFirst(dir.file("missing").c_str()), 0);
    EXPECT_EQ(list.count, -1);
}

TEST(DirList, SecondUserWaitsForRelease)
{
    TempDir dir;
    dir.write("one", "x");
    DirList list;
    ASSERT_EQ(list.scanDirsFirst(dir.path().c_str()), 1);
    std::atomic<bool> done{false};
    std::atomic<int> found{-1};
    std::thread other([&] {
        // Another thread scanning the same list waits until it is released.
        found = list.scan(dir.path().c_str(), alphasort);
        done = true;
        list.release();
    });
    usleep(200 * 1000);
    EXPECT_FALSE(done.load());
    EXPECT_STREQ(list.entryName(0), "one"); // still this thread's result
    list.release();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(found.load(), 1);
}

TEST(ProcessListing, ListsThisProcessWithItsThreads)
{
    std::atomic<bool> stop{false};
    std::thread extra([&] {
        while (!stop)
            usleep(1000);
    });
    std::vector<ProcessRecord> records;
    int n = listThreads(records);
    stop = true;
    extra.join();

    ASSERT_EQ(n, int(records.size()));
    ASSERT_GT(n, 1);
    const ProcessRecord *self = nullptr;
    for (const ProcessRecord &r : records) {
        EXPECT_GT(r.pid, 0); // "self" and other names are skipped
        if (r.pid == getpid())
            self = &r;
    }
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->ppid, getppid());
    EXPECT_GE(self->threads, 2);
    EXPECT_EQ(self->name, std::string("test_runtime").substr(0, 15));
    EXPECT_NE(self->cmdline.find("test_runtime"), std::string::npos) << self->cmdline;

    struct Case {
        const char *line, *key, *value;
    };
    const Case cases[] = {
        {"Name:\tzepd\n", "Name:", "zepd"},
        {"PPid:\t  12\n", "PPid:", "12"},
        {"Threads:\t3", "Threads:", "3"},
        {"TracerPid:\t0\n", "PPid:", nullptr},
    };
    for (const Case &c : cases) {
        std::string value;
        const char *v = statusValue(c.line, c.key, value);
        if (c.value)
            EXPECT_STREQ(v, c.value) << c.line;
        else
            EXPECT_EQ(v, nullptr) << c.line;
    }
}
