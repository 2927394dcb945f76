#include "runtime/romfs_backend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class DirectoryRomfs : public RomfsBackend {
public:
    explicit DirectoryRomfs(const std::string &dir) : directory(dir) {}

    int mount(const std::string &, const std::string &mountPoint) override
    {
        struct stat st;
        if (::lstat(mountPoint.c_str(), &st) == 0) {
            // Replace an old link or an empty mount-point directory, nothing else.
            int gone = S_ISLNK(st.st_mode) ? ::unlink(mountPoint.c_str())
                       : S_ISDIR(st.st_mode) ? ::rmdir(mountPoint.c_str())
                                             : -1;
            if (gone != 0) {
                fprintf(stderr, "ROMFS %s is in the way of the link to %s\n", mountPoint.c_str(), directory.c_str());
                return 0;
            }
        }
        if (::symlink(directory.c_str(), mountPoint.c_str()) != 0) {
            fprintf(stderr, "ROMFS link %s -> %s failed: %s\n", mountPoint.c_str(), directory.c_str(),
                    strerror(errno));
            return 0;
        }
        return 1;
    }

    void unmount(const std::string &, const std::string &mountPoint) override
    {
        char target[PATH_MAX];
        ssize_t n = ::readlink(mountPoint.c_str(), target, sizeof(target) - 1);
        if (n < 0)
            return;
        target[n] = '\0';
        if (directory == target)
            ::unlink(mountPoint.c_str());
    }

private:
    std::string directory;
};

} // namespace

RomfsBackend *newDirectoryRomfs(const std::string &directory)
{
    return new DirectoryRomfs(directory);
}
