#include "runtime/loop_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

char loopDevicePath[32] = "";

namespace {

int loopCounter = 0;

// A device without a backing file answers ENXIO to the status query.
bool loopIsFree(int number)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/loop%d", number);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    loop_info64 info{};
    bool free = ::ioctl(fd, LOOP_GET_STATUS64, &info) < 0 && errno == ENXIO;
    ::close(fd);
    return free;
}

} // namespace

bool takeNextLoopDevice()
{
    int number = loopCounter;
    bool reportedFree = false;
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control >= 0) {
        int firstFree = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (firstFree >= number) {
            number = firstFree;
            reportedFree = true;
        } else if (firstFree >= 0) {
            // The lowest free one lies below the counter: a retry must not
            // reuse the device that just failed, so look further up.
            for (int candidate = number; candidate < number + 64; ++candidate) {
                ::ioctl(control, LOOP_CTL_ADD, candidate); // EEXIST is fine
                if (loopIsFree(candidate)) {
                    number = candidate;
                    reportedFree = true;
                    break;
                }
            }
        }
        ::close(control);
    }
    loopCounter = number + 1;
    snprintf(loopDevicePath, sizeof(loopDevicePath), "/dev/loop%d", number);
    return reportedFree;
}

int loopAttach(const char *loopDevice, const char *imageFile, uint32_t offset)
{
    int image = ::open(imageFile, O_RDONLY | O_CLOEXEC);
    if (image < 0)
        return 0;
    int loop = ::open(loopDevice, O_RDONLY | O_CLOEXEC);
    if (loop < 0) {
        int saved = errno;
        ::close(image);
        errno = saved;
        return 0;
    }
    int result = 0;
    int saved = 0;
    if (::ioctl(loop, LOOP_SET_FD, image) < 0) {
        saved = errno;
    } else {
        loop_info info{};
        snprintf(info.lo_name, sizeof(info.lo_name), "%s", imageFile);
        info.lo_offset = static_cast<int>(offset);
        if (::ioctl(loop, LOOP_SET_STATUS, &info) < 0) {
            saved = errno;
            ::ioctl(loop, LOOP_CLR_FD, 0);
        } else {
            result = 1;
        }
    }
    ::close(loop);
    ::close(image);
    errno = saved;
    return result;
}

int loopDetach(const char *loopDevice)
{
    int loop = ::open(loopDevice, O_RDONLY | O_CLOEXEC);
    if (loop < 0)
        return 0;
    int result = ::ioctl(loop, LOOP_CLR_FD, 0) == 0 ? 1 : 0;
    int saved = errno;
    ::close(loop);
    errno = saved;
    return result;
}

bool loopBackedBy(const char *loopDevice, const char *imageFile)
{
    int loop = ::open(loopDevice, O_RDONLY | O_CLOEXEC);
    if (loop < 0)
        return false;
    loop_info64 info{};
    bool attached = ::ioctl(loop, LOOP_GET_STATUS64, &info) == 0;
    ::close(loop);
    if (!attached)
        return false;
    char name[sizeof(info.lo_file_name)];
    snprintf(name, sizeof(name), "%s", imageFile);
    if (strncmp(reinterpret_cast<const char *>(info.lo_file_name), name, sizeof(name)) == 0)
        return true;
    struct stat st;
    return ::stat(imageFile, &st) == 0 && info.lo_inode == st.st_ino && info.lo_device == st.st_dev;
}
