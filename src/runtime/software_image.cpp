#include "runtime/software_image.h"

#include "runtime/paths.h"
#include "runtime/romfs_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readFull(int fd, char *buffer, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

class Fd {
public:
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// Copies source to a new file and reads both back: true only when the new
// file holds exactly the source's bytes and is on the medium.
bool copyVerified(const std::string &source, const std::string &destination)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (in.fd < 0 || out.fd < 0)
        return false;
    // Static: installs run on the main thread only, and stacks are small.
    static char block[65536];
    static char again[65536];
    for (;;) {
        ssize_t n = readFull(in.fd, block, sizeof(block));
        if (n < 0 || !writeAll(out.fd, block, static_cast<size_t>(n)))
            return false;
        if (n == 0)
            break;
    }
    if (::fsync(out.fd) != 0)
        return false;
    if (::lseek(in.fd, 0, SEEK_SET) != 0 || ::lseek(out.fd, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        ssize_t a = readFull(in.fd, block, sizeof(block));
        ssize_t b = readFull(out.fd, again, sizeof(again));
        if (a < 0 || b < 0)
            return false;
        if (a != b || memcmp(block, again, static_cast<size_t>(a)) != 0) {
            errno = EIO;
            return false;
        }
        if (a == 0)
            return true;
    }
}

void syncDirectoryOf(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    Fd fd(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd >= 0)
        ::fsync(fd.fd);
}

} // namespace

RomfsBackend &romfsBackend()
{
    static std::unique_ptr<RomfsBackend> backend([] {
        const char *dir = getenv("ZEPD_ROMFS_DIR");
        return dir && *dir ? newDirectoryRomfs(dir) : newLoopRomfs();
    }());
    return *backend;
}

int installWaitingImage()
{
    const std::string waiting = appPath("/tmp/tmp.cramfs");
    struct stat st;
    if (::stat(waiting.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return 0;
    const std::string image = appPath("/flash/tpz.cramfs");
    const std::string fresh = image + ".new";
    ::unlink(appPath("/flash/live.cramfs").c_str());
    ::unlink(fresh.c_str()); // left by an interrupted install
    if (!copyVerified(waiting, fresh) || ::rename(fresh.c_str(), image.c_str()) != 0) {
        fprintf(stderr, "ROMFS install of %s failed: %s; the old image stays\n", waiting.c_str(), strerror(errno));
        ::unlink(fresh.c_str());
        return -1;
    }
    syncDirectoryOf(image);
    ::unlink(waiting.c_str());
    return 1;
}

int mountSoftwareImage()
{
    installWaitingImage();
    return romfsBackend().mount(appPath("/flash/tpz.cramfs"), appPath("/romfs"));
}

void unmountSoftwareImage()
{
    romfsBackend().unmount(appPath("/flash/tpz.cramfs"), appPath("/romfs"));
    installWaitingImage();
}
