// The plug-in hook: the owning package from the package map, the system
// version for the operating system's tags, and the five report arguments.
#include "common/nstring.h"
#include "dispatch_fixture.h"
#include "sysnotify/sysnotify_sdk_plugin.h"

namespace brax::test {
namespace {

constexpr const char *kPackageMap = "/usr/local/share/notification/config";

// Report() drives the hook and returns the arguments the plug-in received, and Expect() builds the
// list they must equal. The lock timeout is shared by the process, so TearDown puts it back to 15
// for the tests that follow.
class SdkHookTest : public DispatchTest {
protected:
    void TearDown() override
    {
        brax::sysnotify::SetPackageMapLockTimeoutForTest(15);
        DispatchTest::TearDown();
    }
    // A record as the dispatcher hands it over.
    static NStringPtr Record(const char *tag, const char *id)
    {
        // The texts are heap copies, so the record never points at the caller's literals. A null
        // argument leaves the field null, which is how a missing id is tested.
        NStringPtr rec(BRAXNotifyStringNew());
        rec->tag = tag ? strdup(tag) : nullptr;
        rec->id = id ? strdup(id) : nullptr;
        return rec;
    }
    std::vector<std::string> Report(const char *tag, const char *id, const char *json)
    {
        // The report file is removed first, so the count below covers this one call.
        Remove(kPluginReport);
        NStringPtr rec = Record(tag, id);
        BRAXSysNotifySDKHook(rec.get(), json);
        auto reports = Reports();
        EXPECT_EQ(reports.size(), 1u);
        // The expectation above does not stop the test, so an empty list is returned when no
        // report came. The caller's comparison then fails instead of reading past the end.
        return reports.empty() ? std::vector<std::string>{} : reports[0];
    }
    // The result is compared as a whole vector, so the order of the arguments matters as much as
    // their text.
    static std::vector<std::string> Expect(const std::string &id, const std::string &tag, const std::string &pkg,
                                           const std::string &version, const std::string &params)
    {
        return {"notification", "notification", "5", "ID=" + id, "KEY=" + tag, "PACKAGE=" + pkg,
                "VERSION=" + version, "PARAMETERS=" + params};
    }
};

TEST_F(SdkHookTest, ThePackageAndVersionOfTheTag)
{
    // PhotoDone is listed by two packages, and PhotoStation must win because it comes first in the
    // file, although PhotoMirror sorts before it by name. Broken comes even earlier, but its
    // keyArray is a string and must not match. The 7 inside PhotoStation's array must not spoil
    // the entries around it.
    WriteFile(kPackageMap, R"({
        "Broken": {"keyArray": "PhotoDone"},
        "PhotoStation": {"keyArray": ["PhotoDone", 7, "PhotoFull"], "version": "3.1-0042"},
        "PhotoMirror": {"keyArray": ["PhotoDone", "MirrorOnly"], "version": "9.9"},
        "NoVersion": {"keyArray": ["Bare"]},
        "OddVersion": {"keyArray": ["Odd"], "version": 12},
        "LongVersion": {"keyArray": ["Long"], "version": "0123456789012345678901234567890123456789"}
    })");
    struct Case {
        const char *name;
        const char *tag;
        const char *pkg;
        const char *version;
    };
    // A package that matches but has no usable version reports an empty one; it does not borrow
    // the system's. LongVersion has 40 characters, of which the first 31 are kept, ending in the
    // fourth 0.
    const Case cases[] = {
        {"first package in the file wins", "PhotoDone", "PhotoStation", "3.1-0042"},
        {"a later package's own tag", "MirrorOnly", "PhotoMirror", "9.9"},
        {"a package without version", "Bare", "NoVersion", ""},
        {"a version that is no string", "Odd", "OddVersion", ""},
        {"a version cut to 31 characters", "Long", "LongVersion", "0123456789012345678901234567890"},
        {"a tag of no package is the system's", "DiskStatusWarning", "hxm", "7.2-64570-3"},
        {"tags match exactly", "photodone", "hxm", "7.2-64570-3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Report(c.tag, "27", "{ }"), Expect("27", c.tag, c.pkg, c.version, "{ }"));
    }
}

TEST_F(SdkHookTest, MissingIdJsonAndMap)
{
    // A null id or JSON text keeps its argument, with nothing after the equals sign, so the
    // plug-in still gets the full list.
    EXPECT_EQ(Report("TestMail", nullptr, nullptr), Expect("", "TestMail", "hxm", "7.2-64570-3", ""));
    WriteFile(kPackageMap, "not json");
    EXPECT_EQ(Report("TestMail", "1", "{ \"a\": \"b\" }"), Expect("1", "TestMail", "hxm", "7.2-64570-3",
                                                                    "{ \"a\": \"b\" }"));
    // The tag's name does occur in this file, but an array at the top holds no packages, so the
    // tag still counts as the system's.
    WriteFile(kPackageMap, "[\"TestMail\"]");
    EXPECT_EQ(Report("TestMail", "1", ""), Expect("1", "TestMail", "hxm", "7.2-64570-3", ""));
}

TEST_F(SdkHookTest, AMissingVersionKeyLeavesTheSystemVersionEmpty)
{
    // The file lacks smallfixnumber. The version must then be empty as a whole, not the partial
    // "7.2-64570".
    WriteFile("/etc.defaults/VERSION", "productversion=\"7.2\"\nbuildnumber=\"64570\"\n");
    EXPECT_EQ(Report("TestMail", "145", "{ }"), Expect("145", "TestMail", "hxm", "", "{ }"));
    EXPECT_TRUE(LogHas("Fail to get key (smallfixnumber)[0x2000 kvfile:", "err"));
}

TEST_F(SdkHookTest, WithoutTheLockTheTagCountsAsTheSystems)
{
    WriteFile(kPackageMap, R"({"PhotoStation": {"keyArray": ["PhotoDone"], "version": "3.1"}})");
    // The shorter timeout keeps the hook from waiting the usual 15 while the test holds the lock.
    brax::sysnotify::SetPackageMapLockTimeoutForTest(1);
    BLIBCFILELOCK *held = nullptr;
    // The test must really hold the lock, or the next report would find PhotoStation and prove
    // nothing about the fallback.
    ASSERT_EQ(BLIBCFileLockTimeByFile("/tmp/notify.config.lock", 1, 0, &held), 1);
    EXPECT_EQ(Report("PhotoDone", "1", "{ }"), Expect("1", "PhotoDone", "hxm", "7.2-64570-3", "{ }"));
    ASSERT_EQ(BLIBCFileUnlockByFile(held), 1);
    // The same call with the lock released finds the package, so the earlier answer was due to the
    // lock and not to the map.
    EXPECT_EQ(Report("PhotoDone", "1", "{ }"), Expect("1", "PhotoDone", "PhotoStation", "3.1", "{ }"));
}

TEST_F(SdkHookTest, NoReportWhenTheFrameworkIsOff)
{
    WriteFile("/usr/brax/etc/platform/plugin.conf", "enabled=\"no\"\n");
    // Report() expects exactly one report, so this test calls the hook directly.
    NStringPtr rec = Record("TestMail", "1");
    BRAXSysNotifySDKHook(rec.get(), "{ }");
    EXPECT_FALSE(Exists(kPluginReport));
    EXPECT_TRUE(LogHas("BLIBPluginSDKInit() failed.", "err"));
}

}  // namespace
}  // namespace brax::test
