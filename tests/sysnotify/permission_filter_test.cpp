// Who may receive a notification, who wants it, and which web interface
// module defines a class.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "settings_fixture.h"

namespace brax::test {
namespace {

// Both roots are paths as the configured system sees them. P() turns them into real paths for
// direct system calls, while the expected jsFile values keep them unmapped.
constexpr const char *kWebman = "/usr/brax/braxman/webman/webman";
constexpr const char *kThirdParty = "/usr/brax/braxman/webman/3rdparty";

TEST_F(SysNotifySettingsTest, AllowToWriteFollowsAdminRightsCategoriesAndApplications)
{
    // The rows lean on the fixture's data. NoText has a category entry but no block in the English
    // strings, so alice gets 0. UPSOnBattery has two entries: the first asks for PhotoApp, the
    // second has an empty appid. Alice is still refused, so the second entry must not rescue a tag
    // that the first one denies. A tag with a colon, such as section:key, is accepted without a
    // category or a text.
    struct Case {
        const char *name, *user, *tag;
        int want;
    } cases[] = {
        {"admin, known tag", "admin", "TestMail", 1},
        {"admin, unknown tag", "admin", "NoSuchTag", 0},
        {"admin, text reference", "admin", "NoSuch:key", 1},
        {"user, text reference", "alice", "section:key", 1},
        {"user, tag not in the categories", "alice", "TestMail", 0},
        {"user, system tag", "alice", "DiskStatusWarning", 1},
        {"user, tag without text", "alice", "NoText", 0},
        {"user without the application", "alice", "UPSOnBattery", 0},
        {"user with the application", "bob", "UPSOnBattery", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BRAXSysNotifyIsAllowToWrite(c.user, c.tag), c.want);
    }
    // Admin with TestMail gives 1 in the table above, so a 0 here can come only from the null
    // argument.
    EXPECT_EQ(BRAXSysNotifyIsAllowToWrite(nullptr, "TestMail"), 0);
    EXPECT_EQ(BRAXSysNotifyIsAllowToWrite("admin", nullptr), 0);
}

TEST_F(SysNotifySettingsTest, UnreadableCategoriesFallBackToTheTagExisting)
{
    // TestMail has a text but no category entry, so alice is refused while the file can be read.
    // Without the file the same call must turn to 1, and a tag without a text stays refused.
    Remove(kCategory);
    EXPECT_EQ(BRAXSysNotifyIsAllowToWrite("alice", "TestMail"), 1);
    EXPECT_EQ(BRAXSysNotifyIsAllowToWrite("alice", "NoSuchTag"), 0);
}

TEST_F(SysNotifySettingsTest, MalformedCategoryFiles)
{
    // A file that is no JSON object cannot be read: the tag's existence
    // answers. One that is read but holds no usable entry refuses a user,
    // and answers "wanted" for an allowed administrator.
    struct Case {
        // A null json marks the deep nesting row, whose text is too long for a literal and is
        // built in the loop.
        const char *name, *json;
        // The expected answer for alice from both functions, since no row leaves a usable link
        // between the tag and her switched-off category.
        int userWrite;
    } cases[] = {
        {"empty", "", 1},
        {"not JSON", "{\"All\": [", 1},
        {"array at the top", "[{\"name\": \"DiskStatusWarning\"}]", 1},
        {"deep nesting", nullptr, 1},
        {"All is an object", "{\"All\": {\"name\": \"DiskStatusWarning\"}}", 0},
        {"entries of the wrong type", "{\"All\": [5, \"DiskStatusWarning\", [1]]}", 0},
        {"name is a number", "{\"All\": [{\"name\": 5}]}", 0},
        {"appid is a number", "{\"All\": [{\"name\": \"DiskStatusWarning\", \"appid\": 7}]}", 0},
        {"group is a number", "{\"All\": [{\"name\": \"DiskStatusWarning\", \"group\": 7}]}", 1},
    };
    // Alice has Disk switched off, yet rows with userWrite 1 still expect the tag to be wanted. An
    // unreadable file gives no group to compare with her setting, and a numeric group does not
    // match the name Disk.
    UserSettings("alice", CategoryOff("Disk"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The deep nesting text is 100000 opening and 100000 closing brackets. It is well-formed,
        // so it tests the parser's depth handling rather than its syntax errors.
        WriteFile(kCategory, c.json ? c.json : std::string(100000, '[') + std::string(100000, ']'));
        EXPECT_EQ(BRAXSysNotifyIsAllowToWrite("alice", "DiskStatusWarning"), c.userWrite);
        EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "DiskStatusWarning"), c.userWrite);
        EXPECT_EQ(BRAXSysNotifyIsAllow("admin", "DiskStatusWarning"), 1);
    }
}

TEST_F(SysNotifySettingsTest, SwitchedOffCategoryIsNotWanted)
{
    UserSettings("alice", CategoryOff("Disk"));
    // The permission check ignores the user's own switches; only BRAXSysNotifyIsAllow combines
    // both questions. That is why the same user and tag give 1 here and 0 in the next check.
    EXPECT_EQ(BRAXSysNotifyIsAllowToWrite("alice", "DiskStatusWarning"), 1);
    EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "DiskStatusWarning"), 0);
    EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "NoText"), 0);

    // The first entry of the tag counts: UPSOnBattery is in group "Power".
    UserSettings("bob", CategoryOff("Power"));
    EXPECT_EQ(BRAXSysNotifyIsAllow("bob", "UPSOnBattery"), 0);
    // CategoryOff keeps Other off while it turns Power on. The second UPSOnBattery entry is in
    // Other, so the expected 1 shows that its group is not consulted.
    UserSettings("bob", CategoryOff("Power", "on"));
    EXPECT_EQ(BRAXSysNotifyIsAllow("bob", "UPSOnBattery"), 1);
    EXPECT_EQ(BRAXSysNotifyIsAllow("bob", "DiskStatusWarning"), 1);

    UserSettings("admin", CategoryOff("Disk"));
    // Administrators skip the application check but not their own settings, so a switched-off Disk
    // silences the tag for them too.
    EXPECT_EQ(BRAXSysNotifyIsAllow("admin", "DiskStatusWarning"), 0);
    // TestMail belongs to no category, so there is no switch that could turn it off.
    EXPECT_EQ(BRAXSysNotifyIsAllow("admin", "TestMail"), 1);
    // The part before the colon is not taken as a category name, although it equals the one that
    // is off.
    EXPECT_EQ(BRAXSysNotifyIsAllow("admin", "Disk:key"), 1);
    // Alice has not switched Power off. The 0 comes from the missing PhotoApp privilege, which is
    // decided apart from her settings.
    EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "UPSOnBattery"), 0);
    EXPECT_EQ(BRAXSysNotifyIsAllow(nullptr, "TestMail"), 0);
}

TEST_F(SysNotifySettingsTest, MissingOrMalformedUserSettingsLeaveNotificationsWanted)
{
    EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "DiskStatusWarning"), 1);
    // The first check ran without a preference directory; this one has the directory but no
    // usersettings file in it.
    MakeDir("/usr/brax/var/preference/alice");
    EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "DiskStatusWarning"), 1);
    // Each string fails at a different depth: no JSON, the wrong top type, a wrong type under the
    // application key, a list that is an object, bad list items, and a foreign application key.
    // The two neighbouring literals without a comma between them form one entry. Its hxmnotify of
    // 0 is a number, not the text "off", so it switches nothing off.
    const char *settings[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"BRAX.BHX.HXMNotify.Setting.Application": [1]})",
        R"({"BRAX.BHX.HXMNotify.Setting.Application": {"notifcationSettings": {"category_enu": "Disk"}}})",
        R"({"BRAX.BHX.HXMNotify.Setting.Application": {"notifcationSettings": [5, "off", )"
        R"({"category_enu": 1, "hxmnotify": "off"}, {"category_enu": "Disk", "hxmnotify": 0}]}})",
        R"({"Other": {"notifcationSettings": [{"category_enu": "Disk", "hxmnotify": "off"}]}})",
    };
    for (const char *json : settings) {
        SCOPED_TRACE(json);
        UserSettings("alice", json);
        EXPECT_EQ(BRAXSysNotifyIsAllow("alice", "DiskStatusWarning"), 1);
    }
}

TEST_F(SysNotifySettingsTest, FindsTheDefiningScriptInMemberNameOrder)
{
    // z.js stands first in the text, but a.js must win, so the order is that of the sorted member
    // names and not of the file. The number and the array under the other names must be passed
    // over without an error.
    Module(kWebman, "files", R"({"z.js": {"Files.Main": {"from": "z"}}, "a.js": {"Files.Main": {"from": "a"}},
                                 "other.js": 5, "list.js": ["Files.Main"]})");
    Module(kThirdParty, "files3", R"({"x.js": {"Files.Main": {"from": "3rdparty"}}})");
    Json::Value got = GetJSConfigByFn("Files.Main");
    EXPECT_EQ(got["config"]["from"].asString(), "a");
    EXPECT_EQ(got["jsFile"].asString(), std::string(kWebman) + "/files/a.js");
    // The answer holds config and jsFile and nothing else.
    EXPECT_EQ(got.size(), 2u);

    // No match can end this search early, so it also has to cope with the malformed members. The
    // result is an empty object rather than a null value, which lets callers test it with empty().
    Json::Value none = GetJSConfigByFn("No.Such.Class");
    EXPECT_TRUE(none.isObject());
    EXPECT_TRUE(none.empty());
}

TEST_F(SysNotifySettingsTest, ThirdPartyIsSearchedOnlyWhenWebmanLacksTheClass)
{
    Module(kWebman, "a", R"({"a.js": {"A": 1}})");
    Module(kThirdParty, "linked-target", R"({"b.js": {"B": {"n": 2}}})");
    // The link points to a sibling directory, so the same config file can be reached under two
    // names.
    ASSERT_EQ(::symlink(P(std::string(kThirdParty) + "/linked-target").c_str(),
                        P(std::string(kThirdParty) + "/linked").c_str()),
              0);
    Json::Value got = GetJSConfigByFn("B");
    EXPECT_EQ(got["config"]["n"].asInt(), 2);
    // Both the directory and the link to it define B: the last one in
    // directory order is the answer.
    std::string last;
    DIR *d = ::opendir(P(kThirdParty).c_str());
    ASSERT_NE(d, nullptr);
    // Directory order is up to the file system, so the test reads it itself instead of assuming
    // that names are sorted. Names with a leading dot are left out, which drops "." and "..".
    while (const dirent *de = ::readdir(d))
        if (de->d_name[0] != '.')
            last = de->d_name;
    ::closedir(d);
    EXPECT_EQ(got["jsFile"].asString(), std::string(kThirdParty) + "/" + last + "/b.js");
    EXPECT_EQ(GetJSConfigByFn("A")["jsFile"].asString(), std::string(kWebman) + "/a/a.js");
}

TEST_F(SysNotifySettingsTest, BadEntriesAreSkipped)
{
    const std::string good = R"({"good.js": {"Wanted": {"ok": true}}})";
    Module(kWebman, "zgood", good);
    Module(kWebman, "empty", "");
    Module(kWebman, "notjson", "{\"a.js\": ");
    Module(kWebman, "array", "[{\"Wanted\": 1}]");
    // 200000 opening braces fail to parse, and a parser that recursed without a limit could
    // exhaust the stack on them.
    Module(kWebman, "deep", std::string(200000, '{'));
    // This file is valid JSON with a string of 8 MiB. It does not define Wanted, so its size must
    // not end the search.
    Module(kWebman, "huge", "{\"big.js\": {\"x\": \"" + std::string(8 << 20, 'h') + "\"}}");
    MakeDir(std::string(kWebman) + "/configdir/config");
    MakeDir(std::string(kWebman) + "/nodesc");
    MakeDir(std::string(kWebman) + "/fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A lookup that opened it in the plain way would hang the test.
    ASSERT_EQ(::mkfifo(P(std::string(kWebman) + "/fifo/config").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/no/such/dir", P(std::string(kWebman) + "/dangling").c_str()), 0);
    WriteFile(std::string(kWebman) + "/plainfile", good);
    // Mode 0 keeps an ordinary user out but not root, so whether this copy is found depends on who
    // runs the test. The last check therefore accepts either path.
    WriteFile(std::string(kWebman) + "/unreadable/config", good, 0);

    Json::Value got = GetJSConfigByFn("Wanted");
    EXPECT_TRUE(got["config"]["ok"].asBool());
    const std::string js = got["jsFile"].asString();
    EXPECT_TRUE(js == std::string(kWebman) + "/zgood/good.js" || js == std::string(kWebman) + "/unreadable/good.js")
        << js;
}

}  // namespace
}  // namespace brax::test
