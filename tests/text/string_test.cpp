// The strings file grammar, the tag-to-id table and the lookups by file,
// by path and by language.
#include <cstdio>
#include <cstring>
#include <set>

#include "text/text_internal.h"
#include "text_fixture.h"

namespace brax::test {
namespace {

using Opt = std::optional<std::string>;

// One input file with the record expected from it. An Opt without a value means that the field
// stays null, which differs from "": a "Subject:" line with nothing after it gives an empty
// subject, a missing line gives none. rc is 0 when the section was found and 1 when it was not.
struct ParseCase {
    const char *name;
    std::string file;
    const char *tag;
    int rc;
    Opt id, category, level, title, desktop, subject, content, appId;
};

class StringTest : public TextTest {};

// Each case parses a small file for one tag and compares the whole record, so a field that is
// filled by mistake fails as surely as one that is missing.
TEST_F(StringTest, ParsesSectionsByTheGrammar)
{
    // Longer than the 4095 characters the parser takes in at a time. As a body line it comes back
    // whole, because the pieces are simply joined. As a title it is cut: "Title: " uses 7
    // characters, so 4088 letters stay in the title and the other 912 become a body line.
    const std::string longLine(5000, 'a');
    // In the NUL case the text of "x\0y\n" stops at x and its line end is lost too, so the next
    // line joins on and the body is "xz\n". The file is built with an explicit size there, since a
    // plain string literal would end at the first NUL.
    const std::vector<ParseCase> cases = {
        {"all keys, id from the table",
         "intro\n[TestMail]\nCategory: System\nLevel: Info\nTitle: T\nDesktop: D %HOSTNAME%\n"
         "AppId:  app.one \nSubject:  S  \n\nLine one\n  indented  \n\nLast\n[Next]\nSubject: other\n",
         "TestMail", 0, "145", "System", "Info", "T", "D %HOSTNAME%", "S", "Line one\n  indented  \n\nLast\n",
         "app.one"},
        {"first of two sections", "[TestMail]\nSubject: one\n[TestMail]\nSubject: two\n", "TestMail", 0, "145",
         {}, {}, {}, {}, "one", {}, {}},
        {"last line without newline loses trailing blanks only",
         "[X]\nSubject: s\nkeep \t\nlast \t ", "X", 0, {}, {}, {}, {}, {}, "s", "keep \t\nlast", {}},
        {"empty subject starts the body; earlier lines are dropped",
         "[X]\nbefore\nSubject:\nbody\n", "X", 0, {}, {}, {}, {}, {}, "", "body\n", {}},
        {"keys in any case, also after body lines",
         "[X]\ntitle: first\nSUBJECT: s\nb1\nTitle: second\nb2\n", "X", 0, {}, {}, {}, "second", {}, "s",
         "b1\nb2\n", {}},
        {"a bracket line with text after it is body; a header ends the section",
         "[X]\nSubject: s\n[note] see below\n[Other]\nnot body\n", "X", 0, {}, {}, {}, {}, {}, "s",
         "[note] see below\n", {}},
        {"Id line wins over the table", "[TestMail]\nId: 900\nSubject: s\n", "TestMail", 0, "900", {}, {}, {},
         {}, "s", {}, {}},
        {"tag outside the table has no id", "[Mine]\nSubject: s\n", "Mine", 0, {}, {}, {}, {}, {}, "s", {}, {}},
        {"tag compared exactly", "[testmail]\nSubject: s\n", "TestMail", 1, "145", {}, {}, {}, {}, {}, {}, {}},
        {"section name up to the last bracket", "[a]b]\nSubject: s\n", "a]b", 0, {}, {}, {}, {}, {}, "s", {}, {}},
        {"CR LF ends: values trimmed, body kept, next header ends",
         "[X]\r\nTitle: t \r\nSubject: s\r\nline\r\n[Y]\r\nSubject: y\r\n", "X", 0, {}, {}, {}, "t", {}, "s",
         "line\r\n", {}},
        {"a line longer than the buffer is read in pieces",
         "[X]\nSubject: s\n" + longLine + "\nend\n", "X", 0, {}, {}, {}, {}, {}, "s", longLine + "\nend\n", {}},
        {"a long key line: the rest is a body line",
         "[X]\nSubject: s\nTitle: " + longLine + "\n", "X", 0, {}, {}, {}, std::string(4095 - 7, 'a'), {}, "s",
         std::string(5000 - (4095 - 7), 'a') + "\n", {}},
        {"a NUL byte ends the line's text",
         std::string("[X]\nSubject: ab\0cd\nx\0y\nz\n", sizeof("[X]\nSubject: ab\0cd\nx\0y\nz\n") - 1), "X", 0, {}, {}, {}, {}, {}, "ab", "xz\n", {}},
        {"only brackets", "[[[]]]\n[]\n]]]\n[\n[[\n", "X", 1, {}, {}, {}, {}, {}, {}, {}, {}},
        {"header at the very end", "[Y]\nSubject: y\n[X]", "X", 0, {}, {}, {}, {}, {}, {}, {}, {}},
        {"empty file", "", "X", 1, {}, {}, {}, {}, {}, {}, {}, {}},
        {"one leading newline of the body is dropped", "[X]\nSubject: s\n\n\nb\n", "X", 0, {}, {}, {}, {}, {},
         "s", "\nb\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ParseText(c.file, c.tag), c.rc);
        // The record remains valid after a lookup that found nothing, so it can be used for the
        // next one.
        EXPECT_EQ(Rec()->valid, 1);
        EXPECT_EQ(Field(Rec()->tag), Opt(c.tag));
        // Tag and id are filled in even when the section is missing: looking for TestMail in a
        // file that has just [testmail] returns 1, yet the id is 145, from the table.
        EXPECT_EQ(Field(Rec()->id), c.id);
        EXPECT_EQ(Field(Rec()->category), c.category);
        EXPECT_EQ(Field(Rec()->level), c.level);
        EXPECT_EQ(Field(Rec()->title), c.title);
        EXPECT_EQ(Field(Rec()->desktop), c.desktop);
        EXPECT_EQ(Field(Rec()->subject), c.subject);
        EXPECT_EQ(Field(Rec()->content), c.content);
        EXPECT_EQ(Field(Rec()->appId), c.appId);
    }
}

TEST_F(StringTest, OneOpenFileServesSeveralLookups)
{
    WriteFile("/tmp/mails", "[A]\nSubject: a\n[B]\nSubject: b\n");
    FILE *fp = std::fopen(P("/tmp/mails").c_str(), "re");
    ASSERT_NE(fp, nullptr);
    // B is asked for before A although A stands first in the file, so each lookup has to start
    // from the beginning and not from where the last one stopped. The second result also replaces
    // the fields of the first in the same record.
    EXPECT_EQ(BRAXNotifyStringGetByFp(fp, "B", Rec()), 0);
    EXPECT_STREQ(Rec()->subject, "b");
    EXPECT_EQ(BRAXNotifyStringGetByFp(fp, "A", Rec()), 0);
    EXPECT_STREQ(Rec()->subject, "a");
    std::fclose(fp);
}

TEST_F(StringTest, ParseRejectsBadArguments)
{
    WriteFile("/tmp/mails", "[X]\nSubject: s\n");
    FILE *fp = std::fopen(P("/tmp/mails").c_str(), "re");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(BRAXNotifyStringGetByFp(nullptr, "X", Rec()), 1);
    EXPECT_TRUE(LogMessage("err", "string", "pfIn is null."));
    EXPECT_EQ(BRAXNotifyStringGetByFp(fp, nullptr, Rec()), 1);
    EXPECT_TRUE(LogMessage("err", "string", "szTag is null."));
    EXPECT_EQ(BRAXNotifyStringGetByFp(fp, "X", nullptr), 1);
    // Clearing resets the valid mark, and a record without that mark is refused just like a null
    // one.
    text::NotifyStringClear(Rec());
    EXPECT_EQ(Rec()->valid, 0);
    // The log is emptied so that the message checked below must come from the call with the
    // cleared record.
    ClearLog();
    EXPECT_EQ(BRAXNotifyStringGetByFp(fp, "X", Rec()), 1);
    EXPECT_TRUE(LogMessage("err", "string", "use BRAXNOtifyStringNew to create pNString."));
    std::fclose(fp);
    // Freeing a null record does nothing, so callers need no check of their own.
    BRAXNotifyStringFree(nullptr);
}

TEST_F(StringTest, TagIdTableGivesStableIds)
{
    std::set<std::string> tags, ids;
    for (size_t i = 0; i < text::kNotifyTagIdCount; ++i) {
        const auto &e = text::NotifyTagIdTable[i];
        // The ids count up from 1 and leave out 140: index 138 gives 139, index 139 gives 141, and
        // index 206 gives 208. Inserting a row in the middle would shift the ids after it and fail
        // here.
        size_t want = i + 1 < 140 ? i + 1 : i + 2;
        EXPECT_EQ(e.id, std::to_string(want)) << e.tag;
        tags.insert(e.tag);
        ids.insert(e.id);
    }
    // A tag that appears twice would be stored once in the set and make it smaller than the table.
    EXPECT_EQ(tags.size(), 207u);
    EXPECT_EQ(ids.count("140"), 0u);
    // Fixed pairs from both ends of the table and from either side of the gap, so that ids cannot
    // move even if the rule above is changed along with the table.
    const std::vector<std::pair<const char *, const char *>> known = {
        {"AutoBlockAdd", "1"}, {"BraxReportFail", "139"}, {"TPLUNReachHardLimit", "141"},
        {"WSDiscoveryServiceFailed", "208"}, {"DiskStatusWarning", "27"}};
    for (const auto &k : known)
        EXPECT_STREQ(text::NotifyTagIdLookup(k.first), k.second);
    // The lookup is case-sensitive, like the comparison of section names.
    EXPECT_EQ(text::NotifyTagIdLookup("autoblockadd"), nullptr);
}

TEST_F(StringTest, ByPathPrefersTheUpdatableEnglishFile)
{
    WriteFile(kBuiltinEnglish, "[X]\nSubject: builtin\n");
    // A null path means the standard English texts. The cached file is absent at this point, so
    // the built-in one answers.
    ASSERT_EQ(BRAXNotifyStringGetByPath(nullptr, "X", Rec(), 1), 0);
    EXPECT_STREQ(Rec()->subject, "builtin");
    WriteFile(kCacheEnglish, "[X]\nSubject: cache\n");
    // The same call now finds the cached file, so the choice is made anew at each lookup and an
    // updated file counts at once.
    ASSERT_EQ(BRAXNotifyStringGetByPath(nullptr, "X", Rec(), 1), 0);
    EXPECT_STREQ(Rec()->subject, "cache");
}

TEST_F(StringTest, ByPathReportsFailuresOnlyWhenAsked)
{
    // The last argument switches the error messages on. With 0 the lookup fails silently; the
    // result is -1 either way, while the lookup by open file returns 1.
    EXPECT_EQ(BRAXNotifyStringGetByPath("/nowhere/enu/mails", "X", Rec(), 0), -1);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(BRAXNotifyStringGetByPath("/nowhere/enu/mails", "X", Rec(), 1), -1);
    EXPECT_TRUE(LogMessage("err", "string", "open file /nowhere/enu/mails failed."));

    InstallSampleTexts();
    ClearLog();
    EXPECT_EQ(BRAXNotifyStringGetByPath(kBuiltinEnglish, "NoSuchTag", Rec(), 1), -1);
    EXPECT_TRUE(LogMessage("err", "string", "get notification string by tag:NoSuchTag failed"));
    ClearLog();
    // A translation reference that resolves is a text key, not a missing notification.
    EXPECT_EQ(BRAXNotifyStringGetByPath(kBuiltinEnglish, "common:ok", Rec(), 1), -1);
    EXPECT_FALSE(LogHas("get notification string by tag"));
}

TEST_F(StringTest, RawLookupTakesTheLanguageFromThePath)
{
    struct Case {
        const char *path;
        int rc;
        const char *lang;
    };
    // The language is the name of the directory that holds the file, whatever that is: /tmp/mails
    // gives "tmp". A doubled slash makes no difference, while a two-letter directory or a path
    // without one is refused.
    const std::vector<Case> cases = {
        {"/var/cache/texts/ger/mails", 0, "ger"},
        {"/usr/brax/etc/notification//mails", 0, "notification"},
        {"/tmp/mails", 0, "tmp"},
        {"/tmp/xx/mails", -1, ""},
        {"mails", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // The file is laid out for the refused paths as well, so that -1 comes from the path and
        // not from a file that is missing.
        WriteFile(c.path, "[X]\nSubject: s\n");
        ClearLog();
        char lang[16] = "";
        EXPECT_EQ(BRAXNotifyRawStringGet(c.path, "X", Rec(), lang, sizeof(lang)), c.rc);
        EXPECT_STREQ(lang, c.lang);
        if (c.rc != 0) {
            EXPECT_TRUE(LogMessage("debug", "string", std::string("can't find language in file path ") + c.path));
        }
    }
    char small[4];
    // A buffer that is too small gets a cut name and no error: four bytes hold "not" and the
    // closing NUL. BRAXNotifyTextsFileGet differs here and refuses to cut.
    ASSERT_EQ(BRAXNotifyRawStringGet("/usr/brax/etc/notification//mails", "X", Rec(), small, sizeof(small)), 0);
    EXPECT_STREQ(small, "not");
    // The language is optional; a null buffer of size 0 just skips it.
    EXPECT_EQ(BRAXNotifyRawStringGet("/tmp/mails", "X", Rec(), nullptr, 0), 0);
}

TEST_F(StringTest, RawLookupFailures)
{
    EXPECT_EQ(BRAXNotifyRawStringGet(nullptr, "X", Rec(), nullptr, 0), -1);
    EXPECT_TRUE(LogMessage("err", "string", "parameter error."));
    EXPECT_EQ(BRAXNotifyRawStringGet("/tmp/mails", "X", nullptr, nullptr, 0), -1);
    EXPECT_TRUE(LogMessage("err", "string", "use BRAXNOtifyStringNew to create pNString."));

    WriteFile("/usr/brax/etc/notification/mails", "[Other]\nSubject: s\n");
    ClearLog();
    // The doubled slash names the same file as the path written above. A tag missing from the
    // customized content is an ordinary case, because the standard text can still be used, so
    // nothing is logged.
    EXPECT_EQ(BRAXNotifyRawStringGet("/usr/brax/etc/notification//mails", "X", Rec(), nullptr, 0), -1);
    EXPECT_TRUE(LogLines().empty()) << "customized content without the tag fails silently";

    WriteFile("/var/cache/texts/enu/mails", "[Other]\nSubject: s\n");
    // In a texts file the missing tag is an error, and two messages follow: one for the tag and
    // one for the lookup as a whole.
    EXPECT_EQ(BRAXNotifyRawStringGet("/var/cache/texts/enu/mails", "X", Rec(), nullptr, 0), -1);
    EXPECT_TRUE(LogMessage("err", "string", "get notification string by tag:X failed"));
    EXPECT_TRUE(LogMessage("err", "string", "get notify string by path error"));
}

TEST_F(StringTest, RawLookupMarksSubjectsWhileHaRuns)
{
    struct Case {
        const char *name;
        bool running;
        const char *tag;
        const char *subject;
        const char *want;
    };
    // While HA runs, the prefix is put before the subject, still as a placeholder that is not
    // filled in here. A subject that has %HOSTNAME% already, or the tag HA_switchover, stays as it
    // is.
    const std::vector<Case> cases = {
        {"HA off", false, "X", "Disk full", "Disk full"},
        {"HA on", true, "X", "Disk full", "[%HA_NOTIFY_PREFIX%] Disk full"},
        {"names its host", true, "X", "Disk full on %HOSTNAME%", "Disk full on %HOSTNAME%"},
        {"HA tag", true, "HA_switchover", "Switched", "Switched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The state is set for each case, so the result does not depend on the case before.
        SetHa(c.running);
        WriteFile("/tmp/mails", std::string("[") + c.tag + "]\nSubject: " + c.subject + "\n");
        ASSERT_EQ(BRAXNotifyRawStringGet("/tmp/mails", c.tag, Rec(), nullptr, 0), 0);
        EXPECT_STREQ(Rec()->subject, c.want);
    }
}

TEST_F(StringTest, TranslationReferences)
{
    InstallSampleTexts();
    // The strings file of a package is found through its INFO: hxmuidir "ui" leads to
    // target/ui/texts/enu/strings below the package directory.
    WriteFile("/var/packages/Photos/INFO", "hxmuidir=\"ui\"\n");
    WriteFile("/var/packages/Photos/target/ui/texts/enu/strings", "[album]\ntitle=\"Albums\"\n");
    WriteFile("/var/packages/Broken/INFO", "version=\"1\"\n");
    struct Case {
        const char *tag;
        int rc;
    };
    // Two parts mean section and key of the system's own strings, which "hxm" in front also names.
    // Three parts begin with a package. One part or four are no reference at all.
    const std::vector<Case> cases = {
        {"common:ok", 0},          {"hxm:common:ok", 0},     {"Photos:album:title", 0},
        {"common:nokey", -1},      {"TestMail", -1},         {"a:b:c:d", -1},
        {"Missing:album:title", -1}, {"../Photos:album:title", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        // 0 means that the reference resolves and -1 that it does not, so the result must not be
        // used as a plain truth value.
        EXPECT_EQ(BRAXNotifyIsI18N(c.tag), c.rc);
    }
    EXPECT_EQ(BRAXNotifyIsI18N(nullptr), -1);
}

TEST_F(StringTest, TranslationLookupMessages)
{
    InstallSampleTexts();
    char out[8];
    // The result is the length of the text, 6 for "Cancel", which fits the eight bytes with its
    // closing NUL.
    EXPECT_EQ(BRAXNotifyParamI18NConvert("enu", "hxm", "common", "cancel", out, sizeof(out)), 6);
    EXPECT_STREQ(out, "Cancel");
    EXPECT_EQ(BRAXNotifyParamI18NConvert("enu", "hxm", "common", "nokey", out, sizeof(out)), -1);
    EXPECT_TRUE(LogMessage("err", "parameter",
                           "can not find common:nokey in /usr/brax/braxman/webman/texts/enu/strings"));
    EXPECT_EQ(BRAXNotifyParamI18NConvert("enu", "Missing", "s", "k", out, sizeof(out)), -1);
    EXPECT_TRUE(LogMessage("debug", "parameter", "get text path failed. Missing,s,k, lang=enu"));
    WriteFile("/var/packages/Broken/INFO", "version=\"1\"\n");
    // Two messages are left for one failure: the error names the missing setting in INFO, and the
    // debug line names the reference that could not be followed. A package without an INFO file
    // gives the debug line in the case above.
    EXPECT_EQ(BRAXNotifyParamI18NConvert("enu", "Broken", "s", "k", out, sizeof(out)), -1);
    EXPECT_TRUE(LogMessage("err", "parameter", "Cannot read hxmuidir settings in the file:/var/packages/Broken/INFO"));
    EXPECT_TRUE(LogMessage("debug", "parameter", "get text path failed. Broken,s,k, lang=enu"));
    EXPECT_EQ(BRAXNotifyParamI18NConvert(nullptr, "hxm", "common", "ok", out, sizeof(out)), -1);
}

TEST_F(StringTest, TranslationFileTooLongForItsBufferIsNotCut)
{
    // The strings path of this package is 258 characters; cut to its
    // 256-byte buffer it would name the file ".../texts/enu/stri".
    const std::string package(216, 'p');
    const std::string dir = "/var/packages/" + package;
    WriteFile(dir + "/INFO", "hxmuidir=\"ui\"\n");
    // A decoy at the name the cut path would have. If the path were shortened, the lookup would
    // find k there and return 3, the length of "cut", instead of -1.
    WriteFile(dir + "/target/ui/texts/enu/stri", "[s]\nk=\"cut\"\n");
    char out[16] = "";
    EXPECT_EQ(BRAXNotifyParamI18NConvert("enu", package.c_str(), "s", "k", out, sizeof(out)), -1);
    EXPECT_TRUE(LogMessage("debug", "parameter", "get text path failed. " + package + ",s,k, lang=enu"));
}

TEST_F(StringTest, ExistenceOfATag)
{
    InstallSampleTexts();
    // This function answers 1 for yes and 0 for no, the other way round from BRAXNotifyIsI18N.
    EXPECT_EQ(BRAXIsNotifyString("TestMail"), 1);
    EXPECT_EQ(BRAXIsNotifyString("NoSuchTag"), 0);
    EXPECT_TRUE(LogMessage("err", "string", "get notify string by path error"));
    ClearLog();
    // A translation key is not a notification, so the answer is 0, but it is known text and leaves
    // no error in the log.
    EXPECT_EQ(BRAXIsNotifyString("common:ok"), 0);
    EXPECT_FALSE(LogHas("get notify string by path error"));
}

TEST_F(StringTest, SampleTextsAreComplete)
{
    InstallSampleTexts();
    const char *tags[] = {"TestMail", "DiskStatusWarning", "DiskStatusCritical", "RaidGroupDegraded",
                          "RaidGroupCrashed", "DataVolumeFull", "UPSOnBattery", "UPSOnAC", "UPSPowerFail",
                          "ImproperShutdown", "PKGHasUpgrade", "SecurityScanDanger", "TaskSchedulerResult",
                          "HotSpareRepairDone"};
    for (const char *tag : tags) {
        SCOPED_TRACE(tag);
        ASSERT_EQ(BRAXNotifyStringGetByPath(kBuiltinEnglish, tag, Rec(), 1), 0);
        // These seven fields must be present and not empty for the listed tags. The appId is not
        // among them, since a text may do without it.
        for (const char *f : {Rec()->id, Rec()->category, Rec()->level, Rec()->title, Rec()->desktop,
                              Rec()->subject, Rec()->content})
            EXPECT_TRUE(f && *f);
    }
}

TEST_F(StringTest, TextsFileOfASend)
{
    // The language comes from the argument or, when that is null, from maillang in the info file,
    // with enu for "def" or no entry. The directory is then the cache if it has that language's
    // file, otherwise the built-in texts. The expected dir stops before the language and keeps its
    // closing slash.
    struct Case {
        const char *name;
        std::string info;     // /etc/braxinfo.conf
        const char *lang;     // NULL: the mail language
        std::string cached;   // a strings file to lay out, "" for none
        std::string file, dir;
    } cases[] = {
        {"cache while it has the file", "", "ger", "/var/cache/texts/ger/mails", "/var/cache/texts/ger/mails",
         "/var/cache/texts/"},
        {"built-in texts without it", "", "fre", "", "/usr/brax/braxman/webman/texts/fre/mails",
         "/usr/brax/braxman/webman/texts/"},
        {"mail language", "maillang=\"ger\"\n", nullptr, "/var/cache/texts/ger/mails", "/var/cache/texts/ger/mails",
         "/var/cache/texts/"},
        {"def is enu", "maillang=\"def\"\n", nullptr, "", "/usr/brax/braxman/webman/texts/enu/mails",
         "/usr/brax/braxman/webman/texts/"},
        {"no mail language is enu", "", nullptr, "/var/cache/texts/enu/mails", "/var/cache/texts/enu/mails",
         "/var/cache/texts/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cache is removed so that a case sees just the file it lays out itself and the order
        // of the cases does not matter.
        Remove("/var/cache");
        WriteFile("/etc/braxinfo.conf", c.info);
        if (!c.cached.empty())
            WriteFile(c.cached, "[T]\nSubject: x\n");
        char file[256], dir[256];
        ASSERT_EQ(0, BRAXNotifyTextsFileGet(c.lang, file, sizeof(file), dir, sizeof(dir)));
        EXPECT_EQ(c.file, file);
        EXPECT_EQ(c.dir, dir);
    }
    // A buffer too small gets "" and -1, never a cut name.
    char small[8] = "x";
    EXPECT_EQ(-1, BRAXNotifyTextsFileGet("enu", small, sizeof(small), nullptr, 0));
    // The buffer held "x" before the call, so the empty string shows that a failure clears it.
    EXPECT_STREQ("", small);
    // No buffer is passed, so -1 cannot come from a lack of room at the caller; the language name
    // itself is too long to build a path from.
    EXPECT_EQ(-1, BRAXNotifyTextsFileGet(std::string(5000, 'e').c_str(), nullptr, 0, nullptr, 0));
}

}  // namespace
}  // namespace brax::test
