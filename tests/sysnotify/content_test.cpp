// Customized content: set, get and delete of the blocks of the content file.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "braxsysnotify.h"
#include "settings_fixture.h"

namespace brax::test {
namespace {

// The return code of a read with both buffers taken as C strings, used for results as well as for
// expected values.
struct Got {
    int rc;
    std::string subject;
    std::string content;
};

// Reads one block through the library. The buffers have fixed sizes, so cbSubject must not exceed
// 4096 nor cbContent 8192, and initial must leave room for the terminating zero.
Got Get(const char *file, const char *tag, int cbSubject = 4096, int cbContent = 4096,
        const std::string &initial = "")
{
    // The subject is filled with 'x' so that the library has to write the terminator itself. The
    // content starts as zeros because the library appends to the text already there.
    std::vector<char> subject(4096, 'x'), content(8192, '\0');
    std::copy(initial.begin(), initial.end(), content.begin());
    int rc = BRAXSysNotifyGetNotificationContent(file, tag, subject.data(), cbSubject, content.data(), cbContent);
    return {rc, subject.data(), content.data()};
}

// Names in the notification directory other than the given ones.
std::vector<std::string> StrayFiles(const std::string &dir, const std::vector<std::string> &expected)
{
    std::vector<std::string> stray;
    DIR *d = ::opendir(dir.c_str());
    // A directory that can't be opened counts as having no stray files.
    if (!d)
        return stray;
    while (const dirent *de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != ".." && std::find(expected.begin(), expected.end(), n) == expected.end())
            stray.push_back(n);
    }
    ::closedir(d);
    return stray;
}

// Replacing a tag drops its old block and appends the new one, so the order of the file is the
// order of the last writes.
TEST_F(SysNotifySettingsTest, SetWritesBlocksAndReplacingMovesTheBlockToTheEnd)
{
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "Hello", "line 1\nline 2"), 0);
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("DiskStatusWarning", "Disk", "Check it"), 0);
    EXPECT_EQ(ReadFile(kContent), Block("TestMail", "Hello", "line 1\nline 2") + Block("DiskStatusWarning", "Disk", "Check it"));

    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "Again", "new body"), 0);
    EXPECT_EQ(ReadFile(kContent), Block("DiskStatusWarning", "Disk", "Check it") + Block("TestMail", "Again", "new body"));
    // The temporary file used for the rewrite must not stay behind.
    EXPECT_TRUE(StrayFiles(P("/usr/brax/etc/notification"), {"mails"}).empty());

    Got got = Get(kContent, "TestMail");
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.subject, "Again");
    // The body is stored with a newline added, and the reader returns it with that newline.
    EXPECT_EQ(got.content, "new body\n");
}

TEST_F(SysNotifySettingsTest, GetFollowsTheSectionRules)
{
    // In the TestMail section everything before the subject line is skipped, and the blanks, tab
    // and CR after the subject are trimmed. "[x] more text" does not end the section because text
    // follows the bracket; "[Next]" alone on its line does.
    WriteFile("/x/mails",
              "[Other]\nSubject: other\nnot this\n"
              "[TestMail]\nTitle: ignored\nbefore subject\nSubject: The subject  \t\r\n"
              "body 1\n[x] more text\n\nbody 3\n"
              "[Next]\nSubject: next\n"
              "[NoSubject]\njust text\n"
              "[Last]\nSubject: last\nends without newline");
    // Sizes include the terminating zero: 5 leaves the four characters "The ", and 10 leaves the
    // nine of "body 1\n[x". A section without a subject is found (0) but yields nothing, and it
    // doesn't borrow the subject of the section after it. A tag must match whole, so "Test" does
    // not find "[TestMail]".
    struct Case {
        const char *name;
        const char *tag;
        int cbSubject, cbContent;
        std::string initial;
        Got want;
    } cases[] = {
        {"section ends at the next header", "TestMail", 4096, 4096, "",
         {0, "The subject", "body 1\n[x] more text\n\nbody 3\n"}},
        {"body appended to the caller's text", "Next", 4096, 4096, "so far|", {0, "next", "so far|"}},
        {"no subject line", "NoSubject", 4096, 4096, "", {0, "", ""}},
        {"last section without newline", "Last", 4096, 4096, "", {0, "last", "ends without newline"}},
        {"cut to the buffers", "TestMail", 5, 10, "", {0, "The ", "body 1\n[x"}},
        {"missing tag", "Missing", 4096, 4096, "", {-1, "", ""}},
        {"partial name", "Test", 4096, 4096, "", {-1, "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Got got = Get("/x/mails", c.tag, c.cbSubject, c.cbContent, c.initial);
        EXPECT_EQ(got.rc, c.want.rc);
        EXPECT_EQ(got.subject, c.want.subject);
        EXPECT_EQ(got.content, c.want.content);
    }
}

TEST_F(SysNotifySettingsTest, GetCutsTheBodyAtTheWorkingCopy)
{
    // The body is 6002 bytes long and the caller offers 8192, so the cut does not come from the
    // caller's buffer. What arrives is 4095 bytes: 3000 letters, the newline and 1094 letters of
    // the second line.
    std::string body(3000, 'a');
    WriteFile("/x/mails", "[TestMail]\nSubject: s\n" + body + "\n" + body + "\n");
    Got got = Get("/x/mails", "TestMail", 4096, 8192);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.content, (body + "\n" + body).substr(0, 4095));
}

TEST_F(SysNotifySettingsTest, GetRejectsBadArgumentsAndMissingFiles)
{
    // The content must be a valid string before the call, since the library appends to it.
    char subject[16], content[16] = "";
    EXPECT_EQ(BRAXSysNotifyGetNotificationContent(nullptr, "TestMail", subject, 16, content, 16), -1);
    // The message is checked in two halves, which leaves the text between the parentheses open.
    EXPECT_TRUE(LogHas("sysnotify_get_notification_content (", "err"));
    EXPECT_TRUE(LogHas(") bad parameter."));
    EXPECT_EQ(BRAXSysNotifyGetNotificationContent(kContent, nullptr, subject, 16, content, 16), -1);
    // Cleared because a missing file must fail without a log line, unlike the bad arguments above.
    ClearLog();
    EXPECT_EQ(BRAXSysNotifyGetNotificationContent("/no/such/file", "TestMail", subject, 16, content, 16), -1);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(SysNotifySettingsTest, DeleteKeepsOtherBlocksWholeAndRemovesBracketedBodyLinesWithItsBlock)
{
    // Each body has bracketed lines. A reader stops at a bare "[Note]", but deletion must not:
    // stopping there would leave "[Note]" and "[Remark] also gone" behind as remains of the
    // deleted block.
    const std::string testMail = Block("TestMail", "T", "keep\n[Note]\nstill kept");
    const std::string disk = Block("DiskStatusWarning", "D", "gone\n[Note]\n[Remark] also gone");
    const std::string ups = Block("UPSOnBattery", "U", "[Note] kept too");
    WriteFile(kContent, testMail + disk + ups);

    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("DiskStatusWarning"), 0);
    EXPECT_EQ(ReadFile(kContent), testMail + ups);
    // Now the block with "[Note]" in the middle of its body is the one to go, up to and including
    // "still kept".
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
    EXPECT_EQ(ReadFile(kContent), ups);
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("UPSOnBattery"), 0);
    EXPECT_EQ(ReadFile(kContent), "");
}

TEST_F(SysNotifySettingsTest, DeleteOfAbsentContentChangesNothing)
{
    // Deleting from a file that does not exist succeeds and does not create it.
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
    EXPECT_FALSE(Exists(kContent));

    // The line before the first header belongs to no block and has to survive.
    const std::string text = "preamble line\n" + Block("TestMail", "T", "body");
    // A mode other than the usual 0644 shows whether the deletion put a new file with default
    // permissions in its place.
    WriteFile(kContent, text, 0640);
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("UPSOnBattery"), 0);
    EXPECT_EQ(ReadFile(kContent), text);
    struct stat st;
    ASSERT_EQ(::stat(P(kContent).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(BRAXSysNotifyDeleteNotificationContent(nullptr), -1);
}

TEST_F(SysNotifySettingsTest, SkippedBlockEndsAtBuiltinEnglishTagsWhenTheCacheIsMissing)
{
    Remove(kEnuCached);
    WriteFile(kEnuBuiltin, EnglishMails());
    // "[Note]" stands directly before the next header, so the skip has to pass over the first
    // bracketed line and stop at the second.
    WriteFile(kContent, Block("TestMail", "T", "[Note]") + Block("UPSOnBattery", "U", "u"));
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
    EXPECT_EQ(ReadFile(kContent), Block("UPSOnBattery", "U", "u"));
}

// A block begins at a bracketed line directly followed by a "Subject: "
// line, whatever tags the English files name (or whether they exist); a
// bracketed body line not followed by one stays body.
TEST_F(SysNotifySettingsTest, SkippedBlockEndsAtTheNextBlockOfAnyTag)
{
    // "[Remark]" is followed by "Subject line", which lacks the colon and blank of a real subject
    // line, so it remains body.
    const std::string test = Block("TestMail", "T", "[Note]\n[Remark]\nSubject line\nend");
    // The last body line is a bare "[Note]" with the next header right below it. Since that header
    // is no subject line, "[Note]" is still part of this block.
    const std::string pkg = Block("PhotoApp.Uploaded", "P", "[Note] pkg\n[Note]");
    const std::string ups = Block("UPSOnBattery", "U", "u");
    // A block of the form covered last in the loop: only its tag, not a subject line, can mark its
    // beginning.
    const std::string legacy = "[DiskStatusWarning]\nno subject here\n";
    struct Case {
        const char *name;
        bool cached, builtin;
    } cases[] = {{"English files present", true, true}, {"only the built-in file", false, true},
                 {"both English files missing", false, false}};
    // The rounds share one root, so each must write or remove both English files and can't rely on
    // what the round before left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cached)
            WriteFile(kEnuCached, EnglishMails());
        else
            Remove(kEnuCached);
        if (c.builtin)
            WriteFile(kEnuBuiltin, EnglishMails());
        else
            Remove(kEnuBuiltin);

        // The deleted block comes first and its neighbour has a package's tag, so the skip has to
        // end at "[PhotoApp.Uploaded]".
        WriteFile(kContent, test + pkg + ups);
        ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
        EXPECT_EQ(ReadFile(kContent), pkg + ups);

        // Works on the file the deletion left, pkg followed by ups. Replacing skips the old block
        // by the same rule, and the trailing "[Note]" must go with it.
        ASSERT_EQ(BRAXSysNotifySetNotificationContent("PhotoApp.Uploaded", "P2", "[Note]\nnew"), 0);
        EXPECT_EQ(ReadFile(kContent), ups + Block("PhotoApp.Uploaded", "P2", "[Note]\nnew"));

        // Here the replaced block lies between two others, so both what precedes and what follows
        // the skipped part is checked.
        WriteFile(kContent, pkg + test + ups);
        ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T2", "t2"), 0);
        EXPECT_EQ(ReadFile(kContent), pkg + ups + Block("TestMail", "T2", "t2"));

        // A block without a subject line still ends the skipped block when
        // it names a tag of the English file.
        if (c.builtin) {
            WriteFile(kContent, test + legacy + ups);
            // Without an English file nothing would tell "[DiskStatusWarning]" from a bracketed
            // body line, so this check is limited to the rounds that have one.
            ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
            EXPECT_EQ(ReadFile(kContent), legacy + ups);
        }
    }
}

TEST_F(SysNotifySettingsTest, SetAfterALastLineWithoutNewlineStartsItsOwnLine)
{
    // The file ends inside a body. Appending directly would give "last body line[TestMail]", and
    // the header would no longer stand on a line of its own.
    const std::string text = Block("UPSOnBattery", "U", "u") + "last body line";
    WriteFile(kContent, text);
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), 0);
    EXPECT_EQ(ReadFile(kContent), text + "\n" + Block("TestMail", "T", "t"));
    Got got = Get(kContent, "TestMail");
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.subject, "T");
    EXPECT_EQ(got.content, "t\n");
    // The unfinished line belongs to the block before it and now reads back with a newline.
    EXPECT_EQ(Get(kContent, "UPSOnBattery").content, "u\nlast body line\n");

    // The same holds for a file with no block at all; its text stays in front as it was.
    WriteFile(kContent, "no newline at all");
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), 0);
    EXPECT_EQ(ReadFile(kContent), "no newline at all\n" + Block("TestMail", "T", "t"));

    // Deleting only copies: the file keeps its last line as it was.
    WriteFile(kContent, Block("TestMail", "T", "t") + Block("UPSOnBattery", "U", "u") + "tail");
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
    EXPECT_EQ(ReadFile(kContent), Block("UPSOnBattery", "U", "u") + "tail");
}

TEST_F(SysNotifySettingsTest, UnusualTagsRoundTripAndKeepTheirNeighbours)
{
    // Brackets inside a tag give headers such as "[[bracket]" and "[a]b]", so a search that ends
    // the tag at the first closing bracket would miss them.
    const char *tags[] = {"[bracket", "bracket]", "a]b", "key=value", "say \"hi\" 'x'", "tab\there"};
    // With its brackets this header is 2002 characters long, which shows that long tags are not
    // cut on writing, reading or deleting.
    std::string longTag(2000, 'L');
    std::vector<std::string> all(std::begin(tags), std::end(tags));
    all.push_back(longTag);
    for (const std::string &tag : all) {
        // The trace shows at most 20 characters, enough to tell the tags apart without printing
        // the long one.
        SCOPED_TRACE(tag.substr(0, 20));
        Remove(kContent);
        ASSERT_EQ(BRAXSysNotifySetNotificationContent(tag.c_str(), "odd", "odd body"), 0);
        // A normal block follows the odd one, so a header that is not recognised on deletion would
        // show as a damaged or leftover neighbour.
        ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), 0);
        Got got = Get(kContent, tag.c_str());
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.subject, "odd");
        EXPECT_EQ(got.content, "odd body\n");
        ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent(tag.c_str()), 0);
        EXPECT_EQ(ReadFile(kContent), Block("TestMail", "T", "t"));
    }
}

TEST_F(SysNotifySettingsTest, EmptyTagsAndNewlinesInTagOrSubjectAreRefused)
{
    // A newline in a tag or subject would put "[TestMail" or "[TestMail]" at the start of a line
    // of its own, where it could pass for the header of another block. Such input is refused
    // before anything is written.
    const std::string before = Block("TestMail", "T", "t");
    WriteFile(kContent, before);
    struct Case {
        // The condition is the text of the failed check as the log quotes it, so each row also
        // shows which check refused the input.
        const char *name, *tag, *subject, *condition;
    } cases[] = {
        {"empty tag", "", "s", "*szTag != '\\0'"},
        {"tag", "Evil\n[TestMail]", "s", "OneLine(szTag)"},
        {"subject", "UPSOnBattery", "s\n[TestMail]", "OneLine(szSubject)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(BRAXSysNotifySetNotificationContent(c.tag, c.subject, "body"), -1);
        EXPECT_TRUE(LogHas(std::string("Invaild Argument (") + c.condition + ")=[0]", "err"));
        EXPECT_EQ(ReadFile(kContent), before);
    }
    EXPECT_EQ(BRAXSysNotifySetNotificationContent("TestMail", nullptr, "body"), -1);
    EXPECT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "s", nullptr), -1);
}

TEST_F(SysNotifySettingsTest, BodiesAreStoredUnchanged)
{
    // The last member is what a later read returns, which can differ from what is stored. The
    // subject "Sub\r" is written with its CR but read without it, and a body that already ends in
    // a newline gets another.
    struct Case {
        const char *name;
        std::string subject, body, read;
    } cases[] = {
        {"CR LF lines", "Sub\r", "one\r\ntwo\r\n", "one\r\ntwo\r\n\n"},
        {"no final newline", "S", "a\nb", "a\nb\n"},
        {"bracketed line ends the read", "S", "a\n[Note]\nb", "a\n"},
        {"empty body", "S", "", "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", c.subject.c_str(), c.body.c_str()), 0);
        // A second block behind the first shows where the body ends in the file, above all for the
        // empty body and the one with a bracketed line.
        ASSERT_EQ(BRAXSysNotifySetNotificationContent("UPSOnBattery", "U", "u"), 0);
        EXPECT_EQ(ReadFile(kContent), Block("TestMail", c.subject, c.body) + Block("UPSOnBattery", "U", "u"));
        // For "a\n[Note]\nb" the file holds all three lines, yet the read stops before "[Note]"
        // and returns "a\n".
        Got got = Get(kContent, "TestMail");
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.subject, "Sub\r" == c.subject ? "Sub" : c.subject);
        EXPECT_EQ(got.content, c.read);
        // Deleting by tag must remove the whole stored body, including what the read did not
        // return. It also leaves the next round an empty file.
        ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);
        ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("UPSOnBattery"), 0);
        EXPECT_EQ(ReadFile(kContent), "");
    }
}

TEST_F(SysNotifySettingsTest, PlantedFixedTemporaryNameIsNeitherFollowedNorOverwritten)
{
    WriteFile("/victim", "precious\n");
    // The link sits at a fixed name in the temporary directory. Writing through it would change
    // the victim file; creating a file over it would replace the link.
    ASSERT_EQ(::symlink(P("/victim").c_str(), P("/tmp/sysnotify_tmp").c_str()), 0);
    WriteFile(kContent, Block("TestMail", "T", "t"));

    // Setting and deleting both rewrite the content file, so both are run before the checks.
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("UPSOnBattery", "U", "u"), 0);
    ASSERT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), 0);

    EXPECT_EQ(ReadFile(kContent), Block("UPSOnBattery", "U", "u"));
    EXPECT_EQ(ReadFile("/victim"), "precious\n");
    struct stat st;
    // lstat looks at the link itself, which must still be there.
    ASSERT_EQ(::lstat(P("/tmp/sysnotify_tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SysNotifySettingsTest, ReplacedFileIsNeverRewrittenInPlace)
{
    const std::string old = Block("TestMail", "T", "old body");
    WriteFile(kContent, old);
    // The stream is opened before the change and read after it. A rename over the name leaves the
    // open file with its old contents, while truncating or writing in place would show here.
    std::ifstream reader(P(kContent), std::ios::binary);
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "new body"), 0);
    std::ostringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old);
    EXPECT_EQ(ReadFile(kContent), Block("TestMail", "T", "new body"));
}

TEST_F(SysNotifySettingsTest, FailedWriteLeavesTheFileAsItWas)
{
    // The limit lets the old block (200 bytes) and the log line through but
    // not the new block.
    const std::string old = Block("TestMail", "T", std::string(180, 't'));
    WriteFile(kContent, old);
    std::string body(300, 'b');
    // The size limit applies to the log file as well. Starting from an empty log leaves room for
    // the error line, which repeats the 300-byte body.
    ClearLog();
    // The limit is set in a child because it holds for the whole process, and an unprivileged
    // process can't raise a lowered hard limit again.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG
        // instead, the "File too large" expected in the log.
        std::signal(SIGXFSZ, SIG_IGN);
        // The old block and the new one together need more than 500 bytes, so the rewritten file
        // can't fit into 450.
        struct rlimit lim = {450, 450};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // _exit leaves the child without running the test's teardown or the rest of the suite.
        // Status 0 means that the call failed as it should.
        _exit(BRAXSysNotifySetNotificationContent("UPSOnBattery", "U", body.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(LogHas("sysnotify_set_notification_content (", "err"));
    EXPECT_TRUE(LogHas(") Failed to write [" + body + "] to file. (File too large)", "err"));
    EXPECT_EQ(ReadFile(kContent), old);
    // The partly written temporary file has to be removed on failure too.
    EXPECT_TRUE(StrayFiles(P("/usr/brax/etc/notification"), {"mails"}).empty());
}

TEST_F(SysNotifySettingsTest, UnreadableContentFileFailsWithoutChange)
{
    // The link points to its own name, so opening it fails with too many levels of links. This
    // works for root as well, whom permission bits would not stop.
    ASSERT_EQ(::symlink("mails", P(kContent).c_str()), 0);
    EXPECT_EQ(BRAXSysNotifyDeleteNotificationContent("TestMail"), -1);
    EXPECT_TRUE(LogHas("Failed to open file: /usr/brax/etc/notification/mails", "err"));
    // Setting has to read the old blocks first. If it went on after the failed open, it would
    // replace the file and lose them.
    EXPECT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), -1);
    struct stat st;
    ASSERT_EQ(::lstat(P(kContent).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SysNotifySettingsTest, MissingDirectoryIsMadeWithItsParents)
{
    // Removes two levels, etc and notification, so making only the last directory would not be
    // enough.
    Remove("/usr/brax/etc");
    ASSERT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), 0);
    EXPECT_EQ(ReadFile(kContent), Block("TestMail", "T", "t"));
}

TEST_F(SysNotifySettingsTest, SetFailsWhenTheDirectoryCannotBeMade)
{
    // Each row puts an obstacle where a directory is needed.
    struct Case {
        const char *name;
        std::function<void()> block;
    } cases[] = {
        {"a file in place of a parent", [&] { WriteFile("/usr/brax/etc", "not a directory\n"); }},
        {"a dangling link in place of the directory",
         [&] {
             MakeDir("/usr/brax/etc");
             // The name is taken, so mkdir fails as if the directory existed, yet no file can be
             // created below it.
             ASSERT_EQ(::symlink("/no/such/dir", P("/usr/brax/etc/notification").c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the obstacle of the round before, so that each row meets only its own.
        Remove("/usr/brax/etc");
        c.block();
        ClearLog();
        EXPECT_EQ(BRAXSysNotifySetNotificationContent("TestMail", "T", "t"), -1);
        // Compares whole lines, so the message must stand alone, without a prefix or an added
        // reason.
        std::vector<std::string> lines = LogLines();
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "err Failed to open file: /usr/brax/etc/notification/mails") !=
                    lines.end())
            << ::testing::PrintToString(lines);
    }
}

// Two processes rewrite the content file at once while this one reads it:
// every version a reader sees, and the last one, consists of whole blocks.
TEST_F(SysNotifySettingsTest, ConcurrentChangesKeepTheFileWellFormed)
{
    // Each version is distinct: number 27 has 1500 times 'b' and then the tag with "#27". The
    // letters repeat after 26 versions, the number does not, so a mix of two versions matches none
    // of them.
    auto body = [](const std::string &tag, int i) {
        return std::string(1500, static_cast<char>('a' + i % 26)) + "\n" + tag + " #" + std::to_string(i);
    };
    const char *tags[] = {"TestMail", "DiskStatusWarning"};
    std::vector<pid_t> children;
    for (const char *tag : tags) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < 150; ++i) {
                // Each child rewrites its own block and then one that both share, so they compete
                // for the file and for a common tag. The comparison adds 1 for each failed call.
                failures += BRAXSysNotifySetNotificationContent(tag, tag, body(tag, i).c_str()) != 0;
                failures += BRAXSysNotifySetNotificationContent("UPSOnBattery", "U", "ups") != 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Takes whole blocks off the front until nothing is left, and fails at the first text that
    // starts no known block. The order is left open, because each replaced block moves to the end.
    auto wellFormed = [&](const std::string &text) {
        std::string rest = text;
        while (!rest.empty()) {
            bool matched = false;
            for (const char *tag : tags)
                for (int i = 0; i < 150 && !matched; ++i) {
                    std::string b = Block(tag, tag, body(tag, i));
                    if (rest.compare(0, b.size(), b) == 0) {
                        rest.erase(0, b.size());
                        matched = true;
                    }
                }
            std::string ups = Block("UPSOnBattery", "U", "ups");
            if (!matched && rest.compare(0, ups.size(), ups) == 0) {
                rest.erase(0, ups.size());
                matched = true;
            }
            if (!matched)
                return false;
        }
        return true;
    };
    int reads = 0;
    size_t running = children.size();
    while (running > 0) {
        // Opened anew in each pass to get the current file, since an open stream would stay with
        // the version it was opened on.
        std::ifstream in(P(kContent), std::ios::binary);
        // The file may not exist until one of the children has made its first write.
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            ASSERT_TRUE(wellFormed(ss.str())) << ss.str();
            ++reads;
        }
        for (pid_t &pid : children) {
            int status;
            // WNOHANG keeps the reading going while the children work. A finished child's pid is
            // set to 0 and skipped from then on, because waitpid with 0 would wait for any child
            // of the process group.
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                pid = 0;
                --running;
            }
        }
    }
    // Without at least one successful read the loop would have checked nothing.
    EXPECT_GT(reads, 0);
    // Both writers have ended, so this is the final version, and no temporary file of either may
    // remain.
    EXPECT_TRUE(wellFormed(ReadFile(kContent)));
    EXPECT_TRUE(StrayFiles(P("/usr/brax/etc/notification"), {"mails"}).empty());
}

}  // namespace
}  // namespace brax::test
