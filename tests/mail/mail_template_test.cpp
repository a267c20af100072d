// Mail templates: the file of a language, a tag's subject and body, and the
// HTML line breaks.
#include <cstdlib>
#include <cstring>

#include "mail_fixture.h"

namespace brax::test {
namespace {

// Owns one hash for a scope, so it is freed even when a failed ASSERT leaves the test early. Tests
// hand the library &h, which lets a call put another pointer there; the destructor frees whatever
// h holds by then.
struct HashOwner {
    SzHash *h = BLIBCSzHashAlloc(512);
    ~HashOwner() { BLIBCSzHashFree(h); }
};

// Receives a body the library allocates through &body and releases it with free(). A body that
// stayed null after a failed read is fine, since free() accepts null. Use a new owner for each
// read: a second read into the same one would lose the first pointer.
struct BodyOwner {
    char *body = nullptr;
    ~BodyOwner() { std::free(body); }
};

constexpr const char *kEnu = "/var/cache/texts/enu/mails";

TEST_F(MailTest, MailsPathForLanguageAndDirectory)
{
    struct Case {
        const char *name;
        const char *lang;
        const char *dir;
        const char *path;
    };
    // The language becomes part of the path only when the directory's last component is "texts" or
    // the directory is empty; any other directory holds the mails file directly. A missing slash
    // is added, and a null language gives enu.
    const Case cases[] = {
        {"no directory", "enu", nullptr, "/var/cache/texts/enu/mails"},
        {"custom directory", "cht", "/usr/brax/etc/notification/", "/usr/brax/etc/notification/mails"},
        {"custom directory without slash", "ger", "/usr/brax/etc/notification", "/usr/brax/etc/notification/mails"},
        {"texts directory", "cht", "/var/cache/texts/", "/var/cache/texts/cht/mails"},
        {"texts directory without slash", "cht", "/usr/brax/braxman/webman/texts", "/usr/brax/braxman/webman/texts/cht/mails"},
        {"empty directory", "enu", "", "/enu/mails"},
        {"no language", nullptr, nullptr, "/var/cache/texts/enu/mails"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char path[1024];
        GetMailsPath(c.lang, c.dir, path, sizeof(path));
        EXPECT_STREQ(path, c.path);
    }
    // Ten bytes hold nine characters and the terminator, so the path is cut after "/var/cach" and
    // never runs past the buffer.
    char small[10];
    GetMailsPath("enu", nullptr, small, sizeof(small));
    EXPECT_STREQ(small, "/var/cach");
}

TEST_F(MailTest, ReadByTagGivesTheRawTexts)
{
    // The Title line belongs to neither result. The body starts after the Subject line and stops
    // at the next section header, with its CR LF and LF endings kept as stored.
    WriteFile(kEnu, "[TestMail]\nTitle: t\nSubject: Hello %HOSTNAME%\nline 1\r\nline 2\n[Other]\nSubject: o\nx\n");
    char subject[512];
    BodyOwner b;
    ASSERT_EQ(BRAXMailReadByTag("enu", "TestMail", subject, sizeof(subject), &b.body, nullptr, nullptr), 0);
    EXPECT_STREQ(subject, "Hello %HOSTNAME%");
    EXPECT_STREQ(b.body, "line 1\r\nline 2\n");

    // A subject that does not fit is cut, not refused: five characters and the terminator fill the
    // buffer and the call still returns 0.
    char small[6];
    BodyOwner b2;
    ASSERT_EQ(BRAXMailReadByTag("enu", "TestMail", small, sizeof(small), &b2.body, nullptr, nullptr), 0);
    EXPECT_STREQ(small, "Hello");
}

TEST_F(MailTest, ReadByTagFailures)
{
    // Only the enu file exists, so the "ger" case fails on opening it, while the other cases open
    // it and fail at a later step.
    WriteFile(kEnu, "[NoSubject]\nTitle: t\nbody\n[NoBody]\nSubject: s\n[Other]\nSubject: o\nx\n");
    struct Case {
        const char *name;
        const char *lang;
        const char *tag;
        const char *message;
    };
    const Case cases[] = {
        {"no file", "ger", "TestMail", "open file /var/cache/texts/ger/mails failed."},
        {"no tag", "enu", "TestMail", "get notification string by tag:TestMail failed"},
        {"no Subject line", "enu", "NoSubject", "tag: NoSubject, not found subject."},
        {"no body lines", "enu", "NoBody", "tag: NoBody, not found subject. [(null),s]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier case could satisfy the LogHas checks of this
        // one.
        ClearLog();
        char subject[512];
        BodyOwner b;
        EXPECT_EQ(BRAXMailReadByTag(c.lang, c.tag, subject, sizeof(subject), &b.body, nullptr, nullptr), -1);
        // A failed read hands out no body, so the caller has nothing to free.
        EXPECT_EQ(b.body, nullptr);
        EXPECT_TRUE(LogHas("mail_read_by_tag_and_convert:", "err"));
        EXPECT_TRUE(LogHas(c.message, "err"));
    }
}

TEST_F(MailTest, ConvertFillsParametersAndHonoursTheCustomDirectory)
{
    // The directory does not end in "texts", so the language "fre" plays no part in finding this
    // file.
    WriteFile("/usr/brax/etc/notification/mails", "[TestMail]\nSubject: Test from %WHO%\nHi %WHO%,\nbye\n");
    HashOwner p;
    // Keys carry their percent signs, exactly as the placeholder stands in the template.
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "%WHO%", "nas1"), 0);
    char subject[512];
    BodyOwner b;
    ASSERT_EQ(BRAXMailReadByTagAndConvertRealEx("fre", "TestMail", subject, sizeof(subject), &b.body, &p.h,
                                                "/usr/brax/etc/notification"),
              0);
    EXPECT_STREQ(subject, "Test from nas1");
    EXPECT_STREQ(b.body, "Hi nas1,\nbye\n");
    EXPECT_NE(BLIBCSzHashGetValue(p.h, "%HOSTNAME%"), nullptr) << "system patterns are added to the map";
}

TEST_F(MailTest, ConvertTurnsLineFeedsIntoBreaksForHtmlOnly)
{
    struct Case {
        const char *name;
        const char *body;     // the section's body lines as stored
        const char *mailType; // nullptr: no MAIL_TYPE
        const char *result;
    };
    // CR LF and a lone LF each give one <BR>, so "a\r\nb" never gets two breaks, while a CR
    // without LF stays. MAIL_TYPE is compared with case: "HTML" leaves the body as it was.
    const Case cases[] = {
        {"html with CR LF", "a\r\nb\r\nc", "html", "a<BR>b<BR>c"},
        {"html trailing LF", "a\nb\n", "html", "a<BR>b<BR>"},
        {"html CR without LF", "a\rb", "html", "a\rb"},
        {"upper-case HTML", "a\r\nb", "HTML", "a\r\nb"},
        {"plain", "a\nb", "plain", "a\nb"},
        {"no MAIL_TYPE", "a\nb", nullptr, "a\nb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The body goes last in the file with nothing added after it, so a case without a final LF
        // is read back without one.
        WriteFile(kEnu, std::string("[TestMail]\nSubject: s\n") + c.body);
        HashOwner p;
        if (c.mailType) {
            ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "MAIL_TYPE", c.mailType), 0);
        }
        char subject[512];
        BodyOwner b;
        ASSERT_EQ(BRAXMailReadByTagAndConvertRealEx("enu", "TestMail", subject, sizeof(subject), &b.body, &p.h,
                                                    nullptr),
                  0);
        EXPECT_STREQ(b.body, c.result);
    }
}

TEST_F(MailTest, ConvertLogsTheConversionAtDebugLevelWithoutTheBody)
{
    // The filled body is a, CR LF, 914271, CR LF, c: 12 characters. Each two-character CR LF
    // becomes the four characters of <BR>, which gives the 16 logged below, and 17 with the
    // terminator.
    WriteFile(kEnu, "[TestMail]\nSubject: s\na\r\n%CODE%\r\nc");
    HashOwner p;
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "MAIL_TYPE", "html"), 0);
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "%CODE%", "914271"), 0);
    // Eight bytes keep only "a<BR>91" of the 16 characters. The call still returns 0, and the log
    // gives the full length, not the cut one.
    char subject[512], body[8];
    ASSERT_EQ(BRAXMailReadByTagAndConvertReal("enu", "TestMail", subject, sizeof(subject), body, sizeof(body),
                                              &p.h, nullptr),
              0);
    EXPECT_STREQ(body, "a<BR>91");
    EXPECT_TRUE(LogHas("Final: [16]", "debug"));
    EXPECT_TRUE(LogHas("CR:[2], LF:[2]", "debug"));
    EXPECT_TRUE(LogHas("strlen:[16], memorySize:[17]", "debug"));
    EXPECT_TRUE(LogLacks("914271")) << "a filled-in code is never logged";
}

TEST_F(MailTest, ConvertFailures)
{
    WriteFile(kEnu, "[NoBody]\nSubject: s\n");
    struct Case {
        const char *name;
        const char *tag;
        const char *message;
    };
    const Case cases[] = {
        {"no tag", "TestMail", "get tag: TestMail failed"},
        {"no body", "NoBody", "tag: NoBody, not found subject. [(null),s]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // The preset text shows that a failure leaves the caller's buffer as it was, so the return
        // value must be checked before the body is used.
        char subject[512], body[64] = "untouched";
        EXPECT_EQ(BRAXMailReadByTagAndConvertReal("enu", c.tag, subject, sizeof(subject), body, sizeof(body),
                                                  nullptr, nullptr),
                  -1);
        EXPECT_STREQ(body, "untouched");
        EXPECT_TRUE(LogHas(c.message, "err"));
    }
}

TEST_F(MailTest, ForwardingFunctions)
{
    // Translations and system patterns come from the root's files.
    WriteFile("/usr/brax/braxman/webman/texts/enu/strings", "[common]\nok=\"Fine by me\"\n");
    WriteFile("/etc/braxinfo.conf", "mailfrom=\"Acme Storage\"\nproduct=\"DS-420\"\n");
    WriteFile("/usr/brax/etc/platform/identity.conf", "serial=\"SN7\"\n");
    HashOwner p;
    // This value has a colon but no "hxm:" prefix, so the translation step must leave it alone.
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "%TIME_OF_DAY%", "12:30"), 0);
    // The reference reads section, then key: "common" and "ok" select the line written to the enu
    // strings file above.
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "%ANSWER%", "hxm:common:ok"), 0);
    EXPECT_EQ(BRAXMailConvertToL10NString(&p.h, "enu"), 0);
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%TIME_OF_DAY%"), "12:30");
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%ANSWER%"), "Fine by me");
    // Set before the system patterns are added, to show that they fill in missing keys and do not
    // replace a value the caller chose.
    ASSERT_EQ(BLIBCSzHashSetValue(&p.h, "%HOSTNAME%", "nas1"), 0);
    EXPECT_EQ(BRAXMailGetReplacePattens(&p.h), 0);
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%HOSTNAME%"), "nas1");
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%COMPANY_NAME%"), "Acme Storage");
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%HARBOX%"), "DS-420");
    EXPECT_STREQ(BLIBCSzHashGetValue(p.h, "%HOST_SN%"), "SN7");
    EXPECT_NE(BLIBCSzHashGetValue(p.h, "%DATE%"), nullptr);
    EXPECT_EQ(BRAXMailGetReplacePattens(nullptr), -1);
}

}  // namespace
}  // namespace brax::test
