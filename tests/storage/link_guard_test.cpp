// What the databases leave behind for other local users: directories 0755
// whatever the caller's umask, and no planted link at a database's name is
// followed to create, open or chmod another file.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "storage_fixture.h"

namespace brax::test {
namespace {

class LinkGuardTest : public StorageTest {
protected:
    // Puts back the umask found at construction. The umask belongs to the whole process, and a
    // failed ASSERT can leave a test body before its own reset, so without this the next test
    // could start with a foreign mask.
    void TearDown() override
    {
        ::umask(savedUmask_);
        StorageTest::TearDown();
    }

    // Uses lstat, so a link reports itself rather than its target. The mask 07777 keeps the
    // setuid, setgid and sticky bits, so a comparison with 0755 also fails when one of them is
    // set.
    unsigned Mode(const std::string &appliancePath) const
    {
        struct stat st;
        EXPECT_EQ(::lstat(P(appliancePath).c_str(), &st), 0) << appliancePath;
        return st.st_mode & 07777;
    }
    bool IsLink(const std::string &appliancePath) const
    {
        struct stat st;
        return ::lstat(P(appliancePath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // A failed ASSERT here leaves only this helper; the calling test runs on with the failure
    // recorded.
    void PlantLink(const std::string &appliancePath, const std::string &targetAppliancePath)
    {
        ASSERT_EQ(::symlink(P(targetAppliancePath).c_str(), P(appliancePath).c_str()), 0);
    }

    // umask sets the new mask and returns the old one, so this one initializer both saves the
    // caller's value and starts each test from 022.
    mode_t savedUmask_ = ::umask(022);
};

TEST_F(LinkGuardTest, DatabaseDirectoriesAre0755WhateverTheUmask)
{
    for (mode_t mask : {0000, 0002, 0077}) {
        SCOPED_TRACE(mask);
        // Directories that exist keep their mode, so the tree must go before each round or the
        // later masks would test nothing.
        Remove("/usr");
        ::umask(mask);
        // With mask 0077 a plain mkdir with 0755 would give 0700.
        ASSERT_EQ(BRAXNeventPush(Event("DiskFull").get()), 0);
        ::umask(022);
        for (const char *dir : {"/usr", "/usr/brax", "/usr/brax/etc", "/usr/brax/etc/notification"})
            EXPECT_EQ(Mode(dir), 0755u) << dir;
    }
}

TEST_F(LinkGuardTest, ExistingDirectoriesKeepTheirMode)
{
    // 0750 differs from the 0755 of new directories, so a chmod of the existing one would show.
    MakeDir("/usr/brax/etc", 0750);
    ::umask(0);
    ASSERT_EQ(BRAXNeventPush(Event("DiskFull").get()), 0);
    EXPECT_EQ(Mode("/usr/brax/etc"), 0750u);
    EXPECT_EQ(Mode("/usr/brax/etc/notification"), 0755u);
}

TEST_F(LinkGuardTest, PlantedLinkAtTheNotificationDatabaseIsNotFollowed)
{
    // A missing target shows whether the file is created through the link, an existing one whether
    // it is opened or its mode changed.
    struct Case {
        const char *name;
        bool targetExists;
    } cases[] = {{"link to a missing file", false}, {"link to an existing file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Remove("/usr");
        Remove("/victim");
        MakeDir("/usr/brax/etc/notification");
        // 0604 is an unusual mode, so a chmod to something like 0640 or 0644 would be seen below.
        if (c.targetExists)
            WriteFile("/victim", "", 0604);
        PlantLink(kNotifyDb, "/victim");

        EXPECT_EQ(BRAXNeventPush(Event("DiskFull").get()), -1);
        EXPECT_TRUE(IsLink(kNotifyDb));
        EXPECT_EQ(Exists("/victim"), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(ReadFile("/victim"), "");
            EXPECT_EQ(Mode("/victim"), 0604u);
        }
        EXPECT_TRUE(LogHas("Can't open database", "err"));
    }
}

TEST_F(LinkGuardTest, PlantedLinkAtTheDesktopDatabaseIsNotFollowed)
{
    struct Case {
        const char *name;
        bool targetExists;
    } cases[] = {{"link to a missing file", false}, {"link to an existing file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Remove("/usr");
        Remove("/victim");
        MakeDir("/usr/brax/etc");
        if (c.targetExists)
            WriteFile("/victim", "", 0604);
        PlantLink(kDesktopDb, "/victim");

        sqlite3 *db = nullptr;
        // This interface reports failure as 1, where the push above returns -1.
        EXPECT_EQ(hxmnotifyDbOpen(&db), 1);
        hxmnotifyDbClose(db);
        EXPECT_TRUE(IsLink(kDesktopDb));
        EXPECT_EQ(Exists("/victim"), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(ReadFile("/victim"), "");
            EXPECT_EQ(Mode("/victim"), 0604u);
        }
        EXPECT_TRUE(LogHas("hxmnotify.db", "err"));
    }
}

TEST_F(LinkGuardTest, DesktopDatabaseIsMade0640WhateverTheUmask)
{
    MakeDir("/usr/brax/etc");
    for (mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        // Each mask needs a new file: under 0077 a creation mode of 0640 alone would end as 0600.
        Remove(kDesktopDb);
        ::umask(mask);
        sqlite3 *db = nullptr;
        EXPECT_EQ(hxmnotifyDbOpen(&db), 0);
        hxmnotifyDbClose(db);
        ::umask(022);
        EXPECT_EQ(Mode(kDesktopDb), 0640u);
    }
}

}  // namespace
}  // namespace brax::test
