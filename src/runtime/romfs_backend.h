// How the software image's files reach "/romfs". The appliance loop-mounts
// the image read-only; a development run without a mountable image may link
// a directory there instead (ZEPD_ROMFS_DIR). Chosen once, at the first use.
#pragma once

#include <string>

class RomfsBackend {
public:
    virtual ~RomfsBackend() = default;
    // 1 when the files are in place at mountPoint.
    virtual int mount(const std::string &image, const std::string &mountPoint) = 0;
    virtual void unmount(const std::string &image, const std::string &mountPoint) = 0;
};

// Loop device and read-only mount of the file-system type in ZEPD_ROMFS_TYPE
// ("cramfs" unless set).
RomfsBackend *newLoopRomfs();
// A symbolic link from the mount point to an unpacked tree.
RomfsBackend *newDirectoryRomfs(const std::string &directory);

RomfsBackend &romfsBackend();
