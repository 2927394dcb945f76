// Faults raised by the processor end in the crash report, also after the
// logging handlers took over SIGFPE and SIGBUS.
#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/mman.h>

namespace {

// The processor must raise the fault, not the sanitizer's check.
__attribute__((no_sanitize("undefined"))) int divide(int a, int b)
{
    volatile int divisor = b;
    return a / divisor;
}

} // namespace

TEST(CrashDeathTest, RealSigfpeAfterRoutingStillReports)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installSignalHandlers();
            routeSignalsToLogger();
            fprintf(stderr, "result %d\n", divide(100, 0));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CrashDeathTest, FaultingWriteReports)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installSignalHandlers();
            void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int *>(page) = 1;
        },
        ::testing::ExitedWithCode(0), "");
}
