#include "runtime/file_utils.h"

#include "runtime/crc32.h"
#include "runtime/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ssize_t readSome(int fd, void *buf, size_t length)
{
    ssize_t n;
    do
        n = ::read(fd, buf, length);
    while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

bool writeAll(int fd, const void *data, size_t length)
{
    const auto *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

int openTempFile()
{
    std::string name = appPath("/tmp/temp.XXXXXX");
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        perror("mkstemp");
        return -1;
    }
    if (unlink(name.c_str()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t fileInfo(const char *path, char *date, size_t dateSize, int *archive)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    if (date && dateSize > 0) {
        struct tm local;
        localtime_r(&st.st_mtime, &local);
        if (strftime(date, dateSize, "%Y-%m-%d %H:%M", &local) == 0)
            date[0] = '\0';
    }
    if (archive) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        uint32_t attrs = 0;
        if (fd < 0 || ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs) != 0)
            perror("fileSize");
        else
            *archive = (attrs & FAT_ATTR_ARCHIVE) ? 1 : 0;
        if (fd >= 0)
            close(fd);
    }
    if (S_ISDIR(st.st_mode))
        return 1;
    return int64_t(st.st_size);
}

int isSymlinkTo(const char *path, const char *target)
{
    struct stat link, linked, wanted;
    if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode))
        return 0;
    if (stat(path, &linked) != 0 || stat(target, &wanted) != 0)
        return 0;
    return linked.st_ino == wanted.st_ino && linked.st_dev == wanted.st_dev ? 1 : 0;
}

int copyFile(const char *source, const char *destination, uint32_t *crc)
{
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 0;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return 0;
    }
    // The mode is set on the descriptor: the process-wide file-creation
    // mask is never touched while other tasks create files.
    const mode_t mode = (st.st_mode & S_IROTH) ? 0644 : 0600;
    bool created = true;
    int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno == EEXIST) {
        created = false;
        out = open(destination, O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (out < 0) {
        close(in);
        return 0;
    }
    bool ok = !created || fchmod(out, mode) == 0;
    uint32_t sum = 0;
    char block[4096];
    while (ok) {
        ssize_t n = readSome(in, block, sizeof block);
        if (n == 0)
            break;
        if (n < 0 || !writeAll(out, block, size_t(n))) {
            ok = false;
            break;
        }
        if (crc)
            sum = crc32Update(sum, block, size_t(n));
    }
    close(in);
    if (close(out) != 0)
        ok = false;
    if (!ok) {
        if (created)
            unlink(destination);
        return 0;
    }
    if (crc)
        *crc = sum;
    return 1;
}

int isBlockingFd(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK) ? 1 : 0;
}

int setNonBlocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted == flags)
        return 1;
    return fcntl(fd, F_SETFL, wanted) == 0 ? 1 : 0;
}

int writeProcFile(const char *path, const char *text)
{
    FILE *f = fopen(path, "we");
    if (!f) {
        perror(path);
        return 0;
    }
    // Errors of a /proc write show at the flush.
    bool ok = fputs(text, f) >= 0;
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        perror(path);
        return 0;
    }
    return 1;
}

int readLastLine(int fd, char *buffer, size_t size)
{
    if (fd < 0 || !buffer || size < 2)
        return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return 0;
    off_t start = end > off_t(size) ? end - off_t(size) : 0;
    if (lseek(fd, start, SEEK_SET) < 0)
        return 0;
    size_t got = 0;
    while (got < size) {
        ssize_t n = readSome(fd, buffer + got, size - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < size) {
        buffer[0] = '\0';
        return 0;
    }
    // The last byte may be the line's own break: search before it.
    for (size_t i = size - 1; i-- > 0;) {
        if (buffer[i] != '\n')
            continue;
        size_t lineStart = i + 1;
        if (lineStart >= size - 1)
            return 0;
        size_t length = size - lineStart;
        memmove(buffer, buffer + lineStart, length);
        // The text of the line, without its own line break.
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
            --length;
        buffer[length] = '\0';
        return 1;
    }
    return 0;
}
