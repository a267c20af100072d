// What the databases leave behind for other local users: directories 0755
// whatever the caller's umask, and no planted link at a database's name is
// followed to create, open or chmod another file.
#include <string>

#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "storage_fixture.h"

namespace brax::test {
namespace {

// Pushes events and opens the desktop database under chosen umasks and with symbolic links placed
// in the root, then checks the modes, links and log lines that result. The umask and BRAX_ROOT
// belong to the whole process, so what a test changes has to be put back before the next one.
// Cases remove what the previous one created, because the modes under test are those given at
// creation.
class LinkGuardTest : public StorageTest {
protected:
    // Also covers a failed ASSERT, which leaves the test body while a mask such as 0077 is still
    // set.
    void TearDown() override
    {
        ::umask(savedUmask_);
        StorageTest::TearDown();
    }

    unsigned Mode(const std::string &appliancePath) const
    {
        // lstat reports on a link itself, not its target. The mask 07777 keeps the set-id and
        // sticky bits, so a stray one fails the comparison too.
        struct stat st;
        EXPECT_EQ(::lstat(P(appliancePath).c_str(), &st), 0) << appliancePath;
        return st.st_mode & 07777;
    }
    bool IsLink(const std::string &appliancePath) const
    {
        struct stat st;
        return ::lstat(P(appliancePath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    void PlantLink(const std::string &appliancePath, const std::string &targetAppliancePath)
    {
        // Both paths go through P, so the link points to a victim inside the test root and not to
        // one on the host. The target need not exist.
        ASSERT_EQ(::symlink(P(targetAppliancePath).c_str(), P(appliancePath).c_str()), 0);
    }

    // umask returns the old mask while setting the new one, so this both saves the caller's mask
    // and starts the test at 022.
    mode_t savedUmask_ = ::umask(022);
};

TEST_F(LinkGuardTest, DatabaseDirectoriesAre0755WhateverTheUmask)
{
    // A plain mkdir with 0755 would come out as 0700 under 0077, and one with 0777 would stay 0777
    // under 0000. Only a mode set regardless of the mask passes all three.
    for (mode_t mask : {0000, 0002, 0077}) {
        SCOPED_TRACE(mask);
        Remove("/usr");
        ::umask(mask);
        ASSERT_EQ(BRAXNeventPush(Event("DiskFull").get()), 0);
        ::umask(022);
        for (const char *dir : {"/usr", "/usr/brax", "/usr/brax/etc", "/usr/brax/etc/notification"})
            EXPECT_EQ(Mode(dir), 0755u) << dir;
    }
}

TEST_F(LinkGuardTest, ExistingDirectoriesKeepTheirMode)
{
    // Only the missing notification directory below it may get 0755; a directory already there
    // keeps the mode it was given.
    MakeDir("/usr/brax/etc", 0750);
    ::umask(0);
    ASSERT_EQ(BRAXNeventPush(Event("DiskFull").get()), 0);
    EXPECT_EQ(Mode("/usr/brax/etc"), 0750u);
    EXPECT_EQ(Mode("/usr/brax/etc/notification"), 0755u);
}

TEST_F(LinkGuardTest, PlantedLinkAtTheNotificationDatabaseIsNotFollowed)
{
    struct Case {
        const char *name;
        bool targetExists;
    } cases[] = {{"link to a missing file", false}, {"link to an existing file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied so that the error found at the end comes from this case and not the
        // one before.
        ClearLog();
        Remove("/usr");
        Remove("/victim");
        MakeDir("/usr/brax/etc/notification");
        // SQLite takes an empty file for a new database, so a followed link would fill it. The
        // unusual mode 0604 makes a chmod through the link show as well.
        if (c.targetExists)
            WriteFile("/victim", "", 0604);
        PlantLink(kNotifyDb, "/victim");

        EXPECT_EQ(BRAXNeventPush(Event("DiskFull").get()), -1);
        EXPECT_TRUE(IsLink(kNotifyDb));
        // For the missing target this catches a file created through the link.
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
        // The open reports failure as 1, where the tests below expect 0 for success.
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

// Only a link at a store's own name is refused: a root given through a link,
// or /usr/brax/etc as a link, keeps every store working.
TEST_F(LinkGuardTest, LinksAboveTheStoresAreFollowed)
{
    struct Case {
        const char *name;
        bool rootThroughLink;
    } cases[] = {{"the root given through a link", true}, {"/usr/brax/etc a link", false}};
    const std::string savedRoot = Root();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/usr");
        MakeDir("/usr/brax");
        // The link lies beside the root, not in it, so PlantLink and Remove, which take paths
        // within the root, do not serve here.
        const std::string viaLink = Root() + ".link";
        if (c.rootThroughLink) {
            MakeDir("/usr/brax/etc");
            ASSERT_EQ(::symlink(Root().c_str(), viaLink.c_str()), 0);
            ::setenv("BRAX_ROOT", viaLink.c_str(), 1);
        } else {
            // Only /usr/brax was made above, which leaves the name etc free for the link.
            MakeDir("/srv/etc");
            PlantLink("/usr/brax/etc", "/srv/etc");
        }
        ASSERT_EQ(BRAXNeventPush(Event("DiskFull").get()), 0);
        NEvent *raw = nullptr;
        ASSERT_EQ(BRAXNeventPop(&raw), 1);
        EventPtr popped(raw);
        EXPECT_STREQ(popped->tag, "DiskFull");
        sqlite3 *db = nullptr;
        EXPECT_EQ(hxmnotifyDbOpen(&db), 0);
        hxmnotifyDbClose(db);
        char why[128] = "";
        // The silence list is the third store tried after the event queue and the desktop
        // database; a result above 0 means the entry was added.
        EXPECT_GT(BRAXNotifySilenceAdd("Disk*", nullptr, ::time(nullptr) + 600, "maintenance", "root", why,
                                       sizeof(why)),
                  0)
            << why;
        ::setenv("BRAX_ROOT", savedRoot.c_str(), 1);
        ::unlink(viaLink.c_str());
        Remove("/srv");
    }
}

TEST_F(LinkGuardTest, DesktopDatabaseIsMade0640WhateverTheUmask)
{
    MakeDir("/usr/brax/etc");
    // SQLite's usual 0644 would stay 0644 under 0000 and shrink to 0600 under 0077, so neither
    // pass gives 0640 by chance.
    for (mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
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
