// The software image: install of a waiting image, loop mount on "/romfs"
// in a private mount namespace, the entry's retry and the tear-down.
#include "runtime/loop_device.h"
#include "runtime/romfs_backend.h"
#include "runtime/software_image.h"
#include "support/app_root.h"
#include "support/mount_ns.h"
#include "support/process.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr long SQUASHFS_MAGIC_WORD = 0x73717368;
const std::string builtImage = std::string(ZEPD_BUILD_DIR) + "/romfs.squashfs";
const std::string builtTree = std::string(ZEPD_BUILD_DIR) + "/romfs";

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long fsTypeOf(const std::string &path)
{
    struct statfs st;
    return ::statfs(path.c_str(), &st) == 0 ? static_cast<long>(st.f_type) : -1;
}

// Loop devices that still hold the file (losetup -j), "" when none.
std::string loopsHolding(const std::string &image)
{
    std::string out;
    runCommand("losetup -j '" + image + "'", &out);
    return out;
}

void detachLoopsHolding(const std::string &image)
{
    runCommand("losetup -j '" + image + "' | cut -d: -f1 | xargs -r -n1 losetup -d");
}

class SoftwareImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *dir : {"flash", "tmp", "romfs"})
            fs::create_directories(root.file(dir));
        setenv("ZEPD_ROMFS_TYPE", "squashfs", 1);
        unsetenv("ZEPD_ROMFS_DIR");
    }
    void TearDown() override
    {
        // A failed test must not leave loop devices behind on the host.
        detachLoopsHolding(image());
        unsetenv("ZEPD_ROMFS_TYPE");
    }

    std::string image() const { return root.file("flash/tpz.cramfs"); }
    std::string waiting() const { return root.file("tmp/tmp.cramfs"); }

    // A squashfs image holding one file "marker" with the given text.
    std::string makeImage(const std::string &name, const std::string &marker)
    {
        std::string tree = scratch.file(name + ".d");
        fs::create_directories(tree);
        scratch.write(name + ".d/marker", marker);
        std::string path = scratch.file(name + ".img");
        EXPECT_EQ(runCommand("mksquashfs '" + tree + "' '" + path + "' -noappend -all-root -quiet -no-progress"), 0);
        return path;
    }

    TempDir root;
    TempDir scratch;
    ScopedAppRoot appRoot{root.path()};
};

TEST_F(SoftwareImage, InstallOfWaitingImage)
{
    struct Case {
        const char *what;
        bool waitingExists;
        std::string waitingContent;
        int result;
        std::string imageAfter;
        bool waitingRemains;
    };
    const std::string fresh(100000, 'n');
    const Case cases[] = {
        {"nothing waiting", false, "", 0, "old", false},
        {"empty file is not installed", true, "", 0, "old", true},
        {"new image replaces the old", true, fresh, 1, fresh, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root.write("flash/tpz.cramfs", "old");
        root.write("flash/live.cramfs", "live");
        fs::remove(waiting());
        if (c.waitingExists)
            root.write("tmp/tmp.cramfs", c.waitingContent);
        EXPECT_EQ(installWaitingImage(), c.result);
        EXPECT_EQ(readFile(image()), c.imageAfter);
        EXPECT_EQ(fs::exists(waiting()), c.waitingRemains);
        EXPECT_FALSE(fs::exists(image() + ".new"));
        EXPECT_EQ(fs::exists(root.file("flash/live.cramfs")), c.result == 0);
    }
}

TEST_F(SoftwareImage, InstallAfterAnInterruptedOneStartsClean)
{
    root.write("flash/tpz.cramfs", "old");
    root.write("flash/tpz.cramfs.new", "half of an earlier cop");
    root.write("tmp/tmp.cramfs", "complete");
    EXPECT_EQ(installWaitingImage(), 1);
    EXPECT_EQ(readFile(image()), "complete");
    EXPECT_FALSE(fs::exists(image() + ".new"));
}

TEST_F(SoftwareImage, BuiltImageMountsReadOnlyAndUnmountsClean)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    fs::copy_file(builtImage, image());
    std::string result = inPrivateMountNamespace([&]() -> std::string {
        if (mountSoftwareImage() != 1)
            return "mount failed";
        if (fsTypeOf(root.file("romfs")) != SQUASHFS_MAGIC_WORD)
            return "no squashfs on romfs";
        if (loopsHolding(image()).find(std::string(loopDevicePath) + ":") != 0)
            return std::string("the image is not on ") + loopDevicePath + ": " + loopsHolding(image());
        std::string diff;
        // The stage is also CMake's build folder for romfs/.
        if (runCommand("diff -r -x CMakeFiles -x Makefile -x '*.cmake' -x '*.ninja' '" + builtTree + "' '" +
                           root.file("romfs") + "'",
                       &diff) != 0)
            return "mounted tree differs from the build's: " + diff;
        if (::access(root.file("romfs").c_str(), W_OK) == 0 || errno != EROFS)
            return "romfs is writable";
        unmountSoftwareImage();
        if (fsTypeOf(root.file("romfs")) == SQUASHFS_MAGIC_WORD)
            return "still mounted";
        return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(loopsHolding(image()), "");
}

TEST_F(SoftwareImage, FailedMountIsRetriedOnALaterDevice)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    root.write("flash/tpz.cramfs", std::string(8192, 'x')); // not a file system
    std::string good = makeImage("good", "fixed");
    std::string result = inPrivateMountNamespace([&]() -> std::string {
        if (mountSoftwareImage() != 0)
            return "a broken image mounted";
        std::string first = loopDevicePath;
        if (!loopsHolding(image()).empty())
            return "the failed attempt left " + loopsHolding(image());
        unmountSoftwareImage();
        fs::copy_file(good, image(), fs::copy_options::overwrite_existing);
        if (mountSoftwareImage() != 1)
            return "retry failed";
        std::string second = loopDevicePath;
        if (atoi(second.c_str() + 9) <= atoi(first.c_str() + 9))
            return "retry used " + second + " after " + first;
        if (readFile(root.file("romfs/marker")) != "fixed")
            return "wrong content";
        unmountSoftwareImage();
        return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(loopsHolding(image()), "");
}

TEST_F(SoftwareImage, UnmountAfterFailureLeavesTheDeviceToItsNewOwner)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    root.write("flash/tpz.cramfs", std::string(8192, 'x'));
    std::string other = makeImage("other", "other");
    auto attempt = [&]() -> std::string {
        if (mountSoftwareImage() != 0)
            return "a broken image mounted";
        // Another process takes the device the failed attempt gave back.
        if (runCommand(std::string("losetup ") + loopDevicePath + " '" + other + "'") != 0)
            return "taken"; // by a parallel test first
        unmountSoftwareImage();
        std::string holder = loopsHolding(other);
        runCommand(std::string("losetup -d ") + loopDevicePath);
        if (holder.find(std::string(loopDevicePath) + ":") != 0)
            return "the other process lost its device";
        return "";
    };
    std::string result = "taken";
    for (int i = 0; i < 5 && result == "taken"; ++i)
        result = inPrivateMountNamespace(attempt);
    EXPECT_EQ(result, "");
}

TEST_F(SoftwareImage, NewImageIsMountedAtTheNextStart)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    fs::copy_file(makeImage("old", "old"), image());
    std::string fresh = makeImage("new", "new");
    std::string result = inPrivateMountNamespace([&]() -> std::string {
        if (mountSoftwareImage() != 1 || readFile(root.file("romfs/marker")) != "old")
            return "old image not mounted";
        // An update arrives while the old image is in use.
        fs::copy_file(fresh, waiting());
        unmountSoftwareImage();
        if (fs::exists(waiting()) || readFile(image()) != readFile(fresh))
            return "not installed at the unmount";
        if (mountSoftwareImage() != 1 || readFile(root.file("romfs/marker")) != "new")
            return "new image not mounted";
        unmountSoftwareImage();
        return "";
    });
    EXPECT_EQ(result, "");
}

TEST_F(SoftwareImage, FullFlashKeepsTheOldImageMountable)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    std::string old = makeImage("old", "old");
    std::string result = inPrivateMountNamespace([&]() -> std::string {
        // Room for the old image only.
        if (runCommand("mount -t tmpfs -o size=256k tmpfs '" + root.file("flash") + "'") != 0)
            return "no tmpfs";
        fs::copy_file(old, image());
        runCommand("head -c 1000000 /dev/urandom > '" + waiting() + "'");
        if (mountSoftwareImage() != 1)
            return "the old image did not mount after the failed install";
        if (readFile(root.file("romfs/marker")) != "old")
            return "wrong image mounted";
        if (readFile(image()) != readFile(old))
            return "the old image was touched";
        if (fs::exists(image() + ".new"))
            return "the partial copy was left";
        if (!fs::exists(waiting()))
            return "the waiting image was dropped";
        unmountSoftwareImage();
        return "";
    });
    EXPECT_EQ(result, "");
}

// The development stand-in: "/romfs" becomes a link to an unpacked tree.
TEST(DirectoryRomfs, LinksTheTreeAndRemovesTheLink)
{
    TempDir dir;
    fs::create_directories(dir.file("tree"));
    const std::string tree = dir.file("tree");
    const std::string mountPoint = dir.file("romfs");
    struct Case {
        const char *what;
        std::function<void()> before;
        int result;
    };
    const Case cases[] = {
        {"nothing there", [] {}, 1},
        {"empty directory", [&] { fs::create_directory(mountPoint); }, 1},
        {"old link", [&] { fs::create_directory_symlink("/nonexistent", mountPoint); }, 1},
        {"directory with files", [&] { dir.write("romfs/keep", "x"); }, 0},
    };
    std::unique_ptr<RomfsBackend> backend(newDirectoryRomfs(tree));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mountPoint);
        c.before();
        EXPECT_EQ(backend->mount("", mountPoint), c.result);
        if (c.result) {
            EXPECT_EQ(fs::read_symlink(mountPoint), tree);
            backend->unmount("", mountPoint);
            EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint)));
        } else {
            EXPECT_EQ(readFile(mountPoint + "/keep"), "x");
        }
    }
}

// zepd itself: the image is mounted at start and released at the stop; a
// broken one is tried twice and the process runs on without it.
class ZepdImage : public SoftwareImage {
protected:
    // zepd waits for "eth0" and its link: it runs in a network of its own
    // (a veth without PHY registers or 802.1Q, hence the stand-ins).
    void startZepd()
    {
        if (!TestNetwork::available())
            GTEST_SKIP() << "needs root and network namespaces";
        net = std::make_unique<TestNetwork>("", "192.0.2.1/24");
        ASSERT_TRUE(net->ok());
        root.write("proc/sys/vm/dirty_expire_centisecs", "0");
        root.write("proc/sys/vm/dirty_writeback_centisecs", "0");
        ASSERT_TRUE(zepd.start({"/usr/sbin/ip", "netns", "exec", net->name(), "/usr/bin/unshare", "-m",
                                "--propagation", "private", std::string(ZEPD_BINARY)},
                               {{"ZEPD_ROOT", root.path()},
                                {"ZEPD_ROMFS_TYPE", "squashfs"},
                                {"ZEPD_PHY", "carrier"},
                                {"ZEPD_VLAN", "veth"},
                                {"KickOff", "1"}}));
        ASSERT_TRUE(zepd.waitForOutput("Master running", 20s)) << zepd.err();
    }
    bool mountedInZepd()
    {
        std::string info = readFile("/proc/" + std::to_string(zepd.pid()) + "/mountinfo");
        return info.find(" " + root.file("romfs") + " ") != std::string::npos;
    }
    void stopZepd()
    {
        ASSERT_TRUE(zepd.signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(zepd.waitExit(15s, &status)) << zepd.err();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::unique_ptr<TestNetwork> net;
    ChildProcess zepd; // declared last: ends before its network goes
};

TEST_F(ZepdImage, MountsAtStartAndReleasesAtStop)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    fs::copy_file(builtImage, image());
    startZepd();
    if (HasFatalFailure() || IsSkipped())
        return;
    bool mounted = false;
    for (int i = 0; i < 100 && !(mounted = mountedInZepd()); ++i)
        usleep(50 * 1000);
    EXPECT_TRUE(mounted) << zepd.err();
    stopZepd();
    EXPECT_EQ(loopsHolding(image()), "");
}

TEST_F(ZepdImage, BrokenImageIsTriedTwiceAndStartUpGoesOn)
{
    if (!privateMountsAvailable())
        GTEST_SKIP() << "needs root and private mount namespaces";
    root.write("flash/tpz.cramfs", std::string(8192, 'x'));
    startZepd();
    if (HasFatalFailure() || IsSkipped())
        return;
    // The devices named by the failure lines, in order.
    std::vector<std::string> devices;
    for (int i = 0; i < 100 && devices.size() < 2; ++i) {
        usleep(50 * 1000);
        devices.clear();
        std::string err = zepd.err();
        for (size_t at = 0; (at = err.find("ROMFS mount /dev/loop", at)) != std::string::npos; ++at)
            devices.push_back(err.substr(at + 12, err.find(' ', at + 12) - (at + 12)));
    }
    ASSERT_EQ(devices.size(), 2u) << zepd.err();
    EXPECT_NE(devices[0], devices[1]) << "the retry used the same device";
    EXPECT_FALSE(mountedInZepd());
    stopZepd();
    EXPECT_EQ(loopsHolding(image()), "");
}

} // namespace
