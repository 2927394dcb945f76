#include "runtime/card_mirror.h"

#include "params/param_table.h"
#include "params/variants.h"
#include "runtime/boot_log.h"
#include "runtime/file_utils.h"
#include "runtime/paths.h"
#include "runtime/unwired.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <glob.h>
#include <string>
#include <unistd.h>

namespace {

constexpr char FLASH_DIR[] = "/flash";
constexpr char CARD_DIR[] = "/var/slot1";
constexpr int CARD_READY = 3;

bool mirroring()
{
    return (swFeatures() & FEAT_SDCARD) && params->autoSync->isOn();
}

int onGlobError(const char *path, int error)
{
    errno = error;
    printf("% 4d %s(%s,%d) %m\n", 482, "globErr", path, error);
    return 0; // go on with the rest
}

} // namespace

int mirrorToCard(const char *path)
{
    const size_t prefix = sizeof(FLASH_DIR) - 1;
    if (!path || strncmp(path, FLASH_DIR, prefix) != 0 || path[prefix] != '/' || strstr(path, "/../"))
        return 0;
    if (!mirroring() || unwired::cardSlotState() != CARD_READY)
        return 0;
    const std::string target = std::string(CARD_DIR) + (path + prefix);
    if (!copyFile(appPath(path).c_str(), appPath(target.c_str()).c_str(), nullptr))
        return 0;
    writeBootLog(appPath(CARD_DIR).c_str());
    return 1;
}

int mirrorCertsToCard()
{
    if (!mirroring())
        return 1;
    // The imported key, the request key, the imported and the CA-signed
    // certificate, the request, the S/MIME and the root certificate; the
    // device's own key and certificate stay on the device.
    for (int kind : {1, 2, 4, 5, 6, 7, 8}) {
        const char *file = unwired::certFilePath(kind);
        if (file && fileInfo(appPath(file).c_str(), nullptr, 0, nullptr) >= 0 && !mirrorToCard(file))
            return 0;
    }
    const std::string flash = appPath(FLASH_DIR);
    const size_t rootLength = flash.size() - (sizeof(FLASH_DIR) - 1);
    char pattern[600];
    snprintf(pattern, sizeof(pattern), "%s/????????.0", flash.c_str());
    glob_t found{};
    int result = 1;
    if (glob(pattern, 0, onGlobError, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && result; ++i)
            result = mirrorToCard(found.gl_pathv[i] + rootLength);
    }
    globfree(&found);
    sync();
    return result;
}
