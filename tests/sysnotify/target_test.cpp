// Channel targets: checks against the standard and a caller's filter file,
// and setting a tag's targets.
#include "braxsysnotify.h"
#include "settings_fixture.h"

namespace brax::test {
namespace {

// Records each run, then builds the filter file like the real program.
std::string RecordingSync()
{
    std::string standin = SourceDir() + "/tools/standins/notification_utils";
    return "echo \"$@\" >> \"$BRAX_ROOT/sync.args\"\nexec \"" + standin + "\" \"$@\"";
}

// The check is a case-sensitive search for the word anywhere in the tag's value, not a comparison
// of list items: "email" turns "mail" on, while "Mail" is not found in "mail,sms".
TEST_F(SysNotifySettingsTest, TargetIsOnWhenItsWordOccursInTheValue)
{
    WriteFile("/x/filter", "TestMail=\"mail,sms\"\nOther=\"email\"\nEmpty=\"\"\nCms=\"cms\"\n");
    struct Case {
        const char *name, *tag, *target;
        int want;
    } cases[] = {
        {"mail listed", "TestMail", "mail", 1},
        {"sms listed", "TestMail", "sms", 1},
        {"mobile not listed", "TestMail", "mobile", 0},
        {"substring counts", "Other", "mail", 1},
        {"case matters", "TestMail", "Mail", 0},
        {"empty value", "Empty", "mail", 0},
        {"missing tag", "Missing", "mail", 0},
        {"cms", "Cms", "cms", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BRAXSysNotifyCheckNotificationTargetCustomized(c.tag, c.target, "/x/filter"), c.want);
    }
    // A null tag, target or file gives 0, the same answer as a target that is off.
    EXPECT_EQ(BRAXSysNotifyCheckNotificationTargetCustomized(nullptr, "mail", "/x/filter"), 0);
    EXPECT_EQ(BRAXSysNotifyCheckNotificationTargetCustomized("TestMail", nullptr, "/x/filter"), 0);
    EXPECT_EQ(BRAXSysNotifyCheckNotificationTargetCustomized("TestMail", "mail", nullptr), 0);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget(nullptr, "mail"), 0);
}

TEST_F(SysNotifySettingsTest, MissingStandardFilterFileIsSyncedFirst)
{
    InstallProgram("/usr/brax/bin/notification_utils", RecordingSync());
    // The fixture writes no filter file, so this first query has to run the sync program, and the
    // answer comes from the file it built.
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("UPSOnBattery", "mobile"), 1);
    EXPECT_EQ(ReadFile("/sync.args"), "--sync_setting\n");
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("UPSOnBattery", "sms"), 0);
    // Still a single line: the file exists by now, so the second query reads it without another
    // run.
    EXPECT_EQ(ReadFile("/sync.args"), "--sync_setting\n");
}

TEST_F(SysNotifySettingsTest, MissingCallerFilterFileIsNotSynced)
{
    InstallProgram("/usr/brax/bin/notification_utils", RecordingSync());
    // The path is the caller's own, and the sync program fills the standard file, so a missing
    // file here just means 0.
    EXPECT_EQ(BRAXSysNotifyCheckNotificationTargetCustomized("TestMail", "mail", "/tmp/other_filter"), 0);
    EXPECT_FALSE(Exists("/sync.args"));
    // A failing or absent sync program leaves the answer 0.
    Remove("/usr/brax/bin/notification_utils");
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("TestMail", "mail"), 0);
}

TEST_F(SysNotifySettingsTest, SetTargetStoresTheValueAndKeepsOtherTags)
{
    WriteFile(kFilter, "TestMail=\"mail\"\nUPSOnBattery=\"sms\"\n");
    // The setter returns 1 for success and 0 for failure, unlike the calls in the neighbouring
    // tests that return 0 when they succeed.
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", "mobile,cms"), 1);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("TestMail", "mobile"), 1);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("TestMail", "mail"), 0);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("UPSOnBattery", "sms"), 1);
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("NewTag", "mail"), 1);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("NewTag", "mail"), 1);
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget(nullptr, "mail"), 0);
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", nullptr), 0);
    // The file: the changed value in its place, the others kept, the new tag appended.
    EXPECT_EQ(ReadFile(kFilter), "TestMail=\"mobile,cms\"\nUPSOnBattery=\"sms\"\nNewTag=\"mail\"\n");
}

TEST_F(SysNotifySettingsTest, SetTargetSyncsAMissingFilterFileFirst)
{
    InstallProgram("/usr/brax/bin/notification_utils", RecordingSync());
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", "sms"), 1);
    EXPECT_EQ(ReadFile("/sync.args"), "--sync_setting\n");
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("TestMail", "sms"), 1);
    // This tag was not set here. Its entry comes from the sync that ran before the write; without
    // that step the new file would hold TestMail alone.
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("DiskStatusWarning", "mail"), 1);
}

TEST_F(SysNotifySettingsTest, SetTargetFailures)
{
    // A sync that ends with a status other than 0 stops the setter before it writes, so no filter
    // file with a single tag is left behind.
    InstallProgram("/usr/brax/bin/notification_utils", "exit 3");
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", "sms"), 0);
    EXPECT_TRUE(LogHas("sysnotify_set_notification_target:", "err"));
    EXPECT_TRUE(LogHas(" Failed to execute notification_utils --sync_setting", "err"));
    EXPECT_FALSE(Exists(kFilter));

    // A directory at the filter's path counts as present, so the setter gets past the sync, and
    // this time it is the saving that fails.
    MakeDir(kFilter);
    ClearLog();
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", "sms"), 0);
    EXPECT_TRUE(LogHas(std::string(" Failed to save TestMail in ") + kFilter, "err"));
}

TEST_F(SysNotifySettingsTest, SetTargetNeverAddsLinesOfItsOwn)
{
    WriteFile(kFilter, "TestMail=\"mail\"\n");
    // A line break, an equals sign or a closing bracket in a tag would change how its line is
    // read, so such tags are refused before the file is touched.
    for (const char *tag : {"Evil\nUPSOnBattery", "Evil=UPSOnBattery", "Evil]"}) {
        SCOPED_TRACE(tag);
        ClearLog();
        EXPECT_EQ(BRAXSysNotifySetNotificatonTarget(tag, "sms"), 0);
        EXPECT_TRUE(LogHas(" Failed to save Evil", "err"));
    }
    // A value is treated differently from a tag: it is accepted and escaped. Written as it stands,
    // this one would close its quote after sms and begin a second line that sets UPSOnBattery to
    // cms.
    EXPECT_EQ(BRAXSysNotifySetNotificatonTarget("TestMail", "sms\"\nUPSOnBattery=\"cms"), 1);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("TestMail", "sms"), 1);
    EXPECT_EQ(BRAXSysNotifyCheckNotificatonTarget("UPSOnBattery", "cms"), 0);
    // Refused tags left the file alone; the value is escaped on its one line.
    EXPECT_EQ(ReadFile(kFilter), "TestMail=\"sms\\\"\\nUPSOnBattery=\\\"cms\"\n");
}

}  // namespace
}  // namespace brax::test
