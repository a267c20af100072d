// Root resolution, logging and the per-thread error state.
#include <cstdlib>
#include <string>
#include <thread>

#include "brax_test.h"
#include "braxplatform.h"
#include "common/log.h"
#include "common/path.h"

namespace {

// Checks how paths are placed under BRAX_ROOT, how log lines are built and that each thread keeps
// its own error state. The path tests change the environment variable between calls, which works
// because it is read anew every time.
class RootLogTest : public brax::test::RootTest {};

TEST_F(RootLogTest, AbsolutePathsGoUnderTheRoot)
{
    EXPECT_EQ(brax::Path("/etc/braxinfo.conf"), Root() + "/etc/braxinfo.conf");
    EXPECT_EQ(brax::Path("relative/file"), "relative/file");
}

TEST_F(RootLogTest, DotDotStaysInsideTheRoot)
{
    // A ".." at the top is dropped: "/usr/brax/../../../etc/x" climbs two levels, ignores the
    // third and leaves "/etc/x". Names such as "..b" are ordinary, and a trailing slash stays.
    struct Case {
        const char *path, *under;
    } cases[] = {
        {"/../outside", "/outside"},
        {"/usr/brax/../../../etc/x", "/etc/x"},
        {"/a/./b/../c/", "/a/c/"},
        {"/..", "/"},
        {"/a/..b/c..", "/a/..b/c.."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(brax::Path(c.path), Root() + c.under);
    }
    ::unsetenv("BRAX_ROOT");
    // With no root set, the path comes back unchanged, ".." included.
    EXPECT_EQ(brax::Path("/../x"), "/../x");
}

TEST(RootDefault, UnsetOrEmptyRootIsSlash)
{
    ::unsetenv("BRAX_ROOT");
    EXPECT_EQ(brax::Path("/etc/braxinfo.conf"), "/etc/braxinfo.conf");
    ::setenv("BRAX_ROOT", "", 1);
    EXPECT_EQ(brax::Path("/etc/braxinfo.conf"), "/etc/braxinfo.conf");
    ::unsetenv("BRAX_ROOT");
}

TEST_F(RootLogTest, RootIsReadAtEachCall)
{
    ::setenv("BRAX_ROOT", "/somewhere/else/", 1);
    EXPECT_EQ(brax::Path("/x"), "/somewhere/else/x");
    ::setenv("BRAX_ROOT", Root().c_str(), 1);
    EXPECT_EQ(brax::Path("/x"), Root() + "/x");
}

TEST_F(RootLogTest, RootPathReportsTooSmallBuffer)
{
    char buf[4];
    EXPECT_EQ(BLIBCRootPath("/etc/braxinfo.conf", buf, sizeof(buf)), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(RootLogTest, LogLinesCarrySourceNameLineAndLevel)
{
    int line = __LINE__ + 1;
    // The macro fills the first %s and %d with source name and line, so "thing" goes to the last
    // %s.
    BRAX_LOG(LOG_ERR, "%s:%d Failed to get %s", "thing");
    BRAX_LOG(LOG_AUTH | LOG_DEBUG, "%s (%d) chatty");
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "err root_log_test:" + std::to_string(line) + " Failed to get thing");
    EXPECT_EQ(lines[1], "debug root_log_test (" + std::to_string(line + 1) + ") chatty");
}

TEST_F(RootLogTest, ErrorStateIsPerThread)
{
    BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
    int line = __LINE__ - 1;
    // The new thread starts at 0, and the error it sets must not replace this thread's.
    std::thread([] { EXPECT_EQ(BLIBCErrGet(), 0); BLIBCErrSetEx(1, "x", 1); }).join();
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_KEY_MISSING);
    EXPECT_STREQ(BLIBCErrorGetFile(), "root_log_test");
    EXPECT_EQ(BLIBCErrorGetLine(), line);
}

}  // namespace
