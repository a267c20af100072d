#include "common/fs.h"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "brax_test.h"

namespace brax::test {
namespace {

class FsTest : public RootTest {};

// The directory asked for is made or found as a directory of its own; a link
// at its own name is refused, whatever it points to, while links above it
// (the way to the root) are followed.
TEST_F(FsTest, MakeDirsRefusesALinkAtItsOwnName)
{
    MakeDir("/elsewhere");
    MakeDir("/usr/brax/etc");
    struct Case {
        const char *name;
        const char *target;  // of a link planted at the directory's name; nullptr: none
        bool made;
    } cases[] = {
        {"missing", nullptr, true},
        {"link to a directory", "/elsewhere", false},
        {"dangling link", "/nowhere", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/usr/brax/etc/notification");
        if (c.target) {
            ASSERT_EQ(::symlink(P(c.target).c_str(), P("/usr/brax/etc/notification").c_str()), 0);
        }
        EXPECT_EQ(brax::MakeDirs("/usr/brax/etc/notification"), c.made);
        EXPECT_EQ(brax::MakeDirs("/usr/brax/etc/notification/"), c.made);
        struct stat st;
        ASSERT_EQ(::lstat(P("/usr/brax/etc/notification").c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.made);
        EXPECT_FALSE(Exists("/nowhere"));
    }
    // A link above the directory is followed.
    Remove("/usr/brax/etc/notification");
    ASSERT_EQ(::rename(P("/usr/brax/etc").c_str(), P("/elsewhere/etc").c_str()), 0);
    ASSERT_EQ(::symlink(P("/elsewhere/etc").c_str(), P("/usr/brax/etc").c_str()), 0);
    EXPECT_TRUE(brax::MakeDirs("/usr/brax/etc/notification"));
    EXPECT_TRUE(Exists("/elsewhere/etc/notification"));
}

}  // namespace
}  // namespace brax::test
