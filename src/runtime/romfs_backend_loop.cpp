#include "runtime/loop_device.h"
#include "runtime/romfs_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

class LoopRomfs : public RomfsBackend {
public:
    explicit LoopRomfs(const char *fsType) : type(fsType && *fsType ? fsType : "cramfs") {}

    int mount(const std::string &image, const std::string &mountPoint) override
    {
        // Another process may take a device the kernel just reported free;
        // then the next free one is taken.
        bool attached = false;
        for (int race = 0; race < 4 && !attached; ++race) {
            bool reportedFree = takeNextLoopDevice();
            attached = loopAttach(loopDevicePath, image.c_str(), 0);
            if (!attached && !(reportedFree && errno == EBUSY))
                break;
        }
        if (!attached) {
            fprintf(stderr, "ROMFS attach %s to %s failed: %s\n", image.c_str(), loopDevicePath, strerror(errno));
            return 0;
        }
        ::mkdir(mountPoint.c_str(), 0755);
        if (::mount(loopDevicePath, mountPoint.c_str(), type.c_str(), MS_RDONLY, nullptr) != 0) {
            fprintf(stderr, "ROMFS mount %s (%s) on %s failed: %s\n", loopDevicePath, type.c_str(),
                    mountPoint.c_str(), strerror(errno));
            loopDetach(loopDevicePath);
            return 0;
        }
        return 1;
    }

    void unmount(const std::string &image, const std::string &mountPoint) override
    {
        ::umount(mountPoint.c_str());
        // After a failed attempt the device went back to the kernel and may
        // already serve another process: let go of it only while it still
        // holds our image.
        if (loopDevicePath[0] && loopBackedBy(loopDevicePath, image.c_str()))
            loopDetach(loopDevicePath);
    }

private:
    std::string type;
};

} // namespace

RomfsBackend *newLoopRomfs()
{
    return new LoopRomfs(getenv("ZEPD_ROMFS_TYPE"));
}
