// Every test program runs rooted in a directory of its own: a test that
// reaches an appliance path without setting a root must never write the
// host's files ("/etc/resolv.conf", "/etc/params.dat", ...).
#include "runtime/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char **argv)
{
    std::string root;
    if (!std::getenv("ZEPD_ROOT")) {
        char tmpl[] = "/tmp/zepd-root-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("test root");
            return 1;
        }
        root = tmpl;
        // The directories every appliance has.
        for (const char *dir : {"/var", "/tmp", "/etc"})
            std::filesystem::create_directories(root + dir);
        setenv("ZEPD_ROOT", root.c_str(), 1);
        reloadAppRoot();
    }
    ::testing::InitGoogleMock(&argc, argv);
    int status = RUN_ALL_TESTS();
    if (!root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return status;
}
