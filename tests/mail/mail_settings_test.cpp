// SMTP settings: reading each key with its fall-backs, writing, the stored
// password, the OAuth token and the recipient list.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "mail_fixture.h"

namespace brax::test {
namespace {

// Each case writes a whole configuration and compares the whole record. A key that is missing or
// cannot be used gives its default: port 25, no authentication, no TLS and empty strings.
TEST_F(MailTest, ReadsEachKeyWithItsFallBack)
{
    struct Case {
        const char *name;
        std::string conf;
        int port, authType, useSSL;
        std::string server, user, prefix, fromName, fromMail;
    };
    // These three valid keys are put in front of most cases, to show that a bad port, auth or ssl
    // value does not disturb the reading of its neighbours.
    const std::string base = "eventsmtp=\"smtp.example.com\"\neventuser=\"bob\"\neventsubjectprefix=\"[NAS]\"\n";
    // A value of 600 characters is cut to its first 511, which together with the closing NUL fill
    // 512 bytes. The cut is silent and the read still succeeds.
    const std::string longValue(600, 'x');
    // A port with trailing text is dropped whole: "465x" gives 25, not 465. For ssl the word yes
    // counts in any case, and "true" does not. The NUL case builds a std::string in pieces so that
    // the byte really gets into the file; it cuts the user to "bo", while the next line is read as
    // usual.
    const Case cases[] = {
        {"all keys", base + "eventport=\"587\"\neventauth=\"yes\"\neventusessl=\"yes\"\n"
                            "smtp_from_name=\"Box\"\nsmtp_from_mail=\"box@example.com\"\n",
         587, 1, 1, "smtp.example.com", "bob", "[NAS]", "Box", "box@example.com"},
        {"nothing stored", "", 25, 0, 0, "", "", "", "", ""},
        {"port 0", base + "eventport=\"0\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"port empty", base + "eventport=\"\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"port not a number", base + "eventport=\"smtp\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"port with trailing text", base + "eventport=\"465x\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "",
         ""},
        {"auth in capitals", base + "eventauth=\"YES\"\n", 25, 1, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"auth no", base + "eventauth=\"no\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"auth empty", base + "eventauth=\"\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"auth other word", base + "eventauth=\"maybe\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"ssl any case", base + "eventusessl=\"Yes\"\n", 25, 0, 1, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"ssl other", base + "eventusessl=\"true\"\n", 25, 0, 0, "smtp.example.com", "bob", "[NAS]", "", ""},
        {"value over the buffer", "eventsmtp=\"" + longValue + "\"\n", 25, 0, 0, longValue.substr(0, 511), "", "",
         "", ""},
        {"CR LF lines", "eventsmtp=\"smtp.example.com\"\r\neventport=\"587\"\r\neventauth=\"yes\"\r\n"
                        "eventusessl=\"yes\"\r\n",
         587, 1, 1, "smtp.example.com", "", "", "", ""},
        {"duplicated keys: the first counts", "eventsmtp=\"first\"\neventport=\"465\"\neventsmtp=\"second\"\n"
                                              "eventport=\"587\"\n",
         465, 0, 0, "first", "", "", "", ""},
        {"NUL byte ends the line", std::string("eventuser=\"bo") + '\0' + "b\"\neventsmtp=\"s\"\n", 25, 0, 0, "s", "bo",
         "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf(c.conf);
        MailRecord rec;
        ASSERT_EQ(BRAXMailGet(rec.get()), 0);
        EXPECT_EQ(rec->port, c.port);
        EXPECT_EQ(rec->authType, c.authType);
        EXPECT_EQ(rec->useSSL, c.useSSL);
        EXPECT_STREQ(rec->szServer, c.server.c_str());
        EXPECT_STREQ(rec->szUser, c.user.c_str());
        // A missing password reads as an empty string, not as null. The text directory and the
        // recipient list do stay null, so callers have to test those two before use.
        EXPECT_STREQ(rec->szPassword, "");
        EXPECT_STREQ(rec->szSubjectPrefix, c.prefix.c_str());
        EXPECT_STREQ(rec->szFromName, c.fromName.c_str());
        EXPECT_STREQ(rec->szFromMail, c.fromMail.c_str());
        EXPECT_EQ(rec->szTextDir, nullptr);
        EXPECT_EQ(rec->pMailList, nullptr);
    }
}

TEST_F(MailTest, BadInputGivesTheMessageAndAReleasedRecord)
{
    struct Case {
        const char *name;
        std::string conf;
        const char *message;
    };
    // The second case holds a genuine cipher text, but that of a 400-byte password is longer than
    // the reader's buffer. It arrives cut and can no longer be decrypted, so the read fails just
    // as it does for a text that was never a cipher.
    const Case cases[] = {
        {"password not made by the cipher", "eventpasscrypted=\"not-a-cipher\"\n", "BLIBCCryptSzDecrypt failed"},
        {"password cut by the buffer", "eventpasscrypted=\"" + Encrypt(std::string(400, 'p')) + "\"\n",
         "BLIBCCryptSzDecrypt failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf(c.conf);
        ClearLog();
        BRAXMAIL m;
        // The record is filled with junk, so its pointers are invalid on entry. BRAXMailGet must
        // neither free nor follow them, and after a failure they have to be null, so that
        // releasing the record again does no harm.
        std::memset(&m, 0x5a, sizeof(m));
        ASSERT_EQ(BRAXMailGet(&m), -1);
        EXPECT_TRUE(LogHas(std::string("mail_get:"), "err"));
        EXPECT_TRUE(LogHas(c.message, "err"));
        EXPECT_EQ(m.szServer, nullptr);
        EXPECT_EQ(m.szUser, nullptr);
        EXPECT_EQ(m.szPassword, nullptr);
        EXPECT_EQ(m.pMailList, nullptr);
    }
}

TEST_F(MailTest, NullRecordIsABadParameter)
{
    EXPECT_EQ(BRAXMailGet(nullptr), -1);
    EXPECT_TRUE(LogHas("Bad parameter.", "err"));
    // Both calls log the same words. Without clearing the log, the message of the first call would
    // satisfy the check for the second.
    ClearLog();
    EXPECT_EQ(BRAXMailSet(nullptr), -1);
    EXPECT_TRUE(LogHas("Bad parameter.", "err"));
}

TEST_F(MailTest, MissingFileIsCopiedFromTheDefaults)
{
    MakeDir("/usr/brax/etc");
    // The test writes only the defaults and no configuration file. BRAXMailGet first copies the
    // defaults into place and then reads them, so a call that reads also creates a file.
    WriteFile(BRAX_MAIL_DEFAULT_CONF_FILE, "eventsmtp=\"factory.example.com\"\neventport=\"2525\"\n");
    MailRecord rec;
    ASSERT_EQ(BRAXMailGet(rec.get()), 0);
    EXPECT_STREQ(rec->szServer, "factory.example.com");
    EXPECT_EQ(rec->port, 2525);
    // The copy is compared as a whole, as the new file must carry the defaults unchanged and not
    // just the keys that were read.
    EXPECT_EQ(ReadFile(kConf), ReadFile(BRAX_MAIL_DEFAULT_CONF_FILE));
}

TEST_F(MailTest, MissingFileWithoutDefaultsFails)
{
    // Neither the configuration nor the defaults exist here. That is an error, unlike an empty
    // configuration file, which reads as a record full of defaults.
    MailRecord rec;
    EXPECT_EQ(BRAXMailGet(rec.get()), -1);
    EXPECT_TRUE(LogHas("mail_get (", "err"));
    EXPECT_TRUE(LogHas("Failed to get SMTP server setting.", "err"));
    EXPECT_EQ(rec->szServer, nullptr);
}

TEST_F(MailTest, PasswordRoundTripKeepsOnlyTheCipherText)
{
    // The quote and the blank are there because values are stored between double quotes. The
    // password has to come back exactly, whatever such characters would mean in the file.
    const std::string secret = "S3cret\"pass word";
    WriteConf("");
    MailRecord in;
    in->szServer = strdup("smtp.example.com");
    in->authType = BRAX_MAIL_AUTH_PASSWORD;
    in->szUser = strdup("bob");
    in->szPassword = strdup(secret.c_str());
    // An explicit list with no entries is needed before writing. BRAXMailSet refuses a record
    // whose list is null, so leaving out this step would make it fail with -1.
    const char *none[] = {nullptr};
    ASSERT_EQ(BRAXMailSetMailList(in.get(), none, 0), 0);
    ASSERT_EQ(BRAXMailSet(in.get()), 0);

    // The search uses just the letters before the quote, so it would still find a clear password
    // whose quote had been escaped.
    EXPECT_EQ(ReadFile(kConf).find("S3cret"), std::string::npos);
    EXPECT_FALSE(ConfValue("eventpasscrypted").empty());
    MailRecord out;
    ASSERT_EQ(BRAXMailGet(out.get()), 0);
    EXPECT_STREQ(out->szPassword, secret.c_str());
    EXPECT_TRUE(LogLacks("S3cret"));
}

TEST_F(MailTest, WriterRoundTripsEveryKey)
{
    WriteConf("");
    MailRecord in;
    in->szServer = strdup("smtp.example.com");
    in->port = 465;
    in->authType = BRAX_MAIL_AUTH_PASSWORD;
    in->szUser = strdup("bob");
    in->szPassword = strdup("pw");
    // Any value other than zero means on. The 7 is stored as "yes" and read back as 1, so the
    // number itself does not survive.
    in->useSSL = 7;
    in->szSubjectPrefix = strdup("[NAS]");
    in->szFromName = strdup("Box");
    in->szFromMail = strdup("box@example.com");
    // These two fields are not settings of their own for the writer. It takes the recipients from
    // the list and never stores the text directory, so neither marker may turn up in the file.
    in->szMail1 = strdup("never@written");
    in->szTextDir = strdup("/never/written");
    const char *mails[] = {"a@example.com", "b@example.com"};
    ASSERT_EQ(BRAXMailSetMailList(in.get(), mails, 2), 0);
    ASSERT_EQ(BRAXMailSet(in.get()), 0);

    EXPECT_EQ(ConfValue("eventport"), "465");
    EXPECT_EQ(ConfValue("eventauth"), "yes");
    EXPECT_EQ(ConfValue("eventusessl"), "yes");
    EXPECT_EQ(ConfValue("eventmails"), "a@example.com;b@example.com");
    EXPECT_NE(ReadFile(kConf).find("eventsmtp=\"smtp.example.com\"\n"), std::string::npos);
    EXPECT_EQ(ReadFile(kConf).find("never"), std::string::npos);

    MailRecord out;
    ASSERT_EQ(BRAXMailGet(out.get()), 0);
    EXPECT_STREQ(out->szServer, "smtp.example.com");
    EXPECT_EQ(out->port, 465);
    EXPECT_EQ(out->authType, BRAX_MAIL_AUTH_PASSWORD);
    EXPECT_STREQ(out->szUser, "bob");
    EXPECT_STREQ(out->szPassword, "pw");
    EXPECT_EQ(out->useSSL, 1);
    EXPECT_STREQ(out->szSubjectPrefix, "[NAS]");
    EXPECT_STREQ(out->szFromName, "Box");
    EXPECT_STREQ(out->szFromMail, "box@example.com");
    // On reading, the first two stored recipients are also placed in szMail1 and szMail2, next to
    // the complete list.
    EXPECT_STREQ(out->szMail1, "a@example.com");
    EXPECT_STREQ(out->szMail2, "b@example.com");
    EXPECT_EQ(Recipients(out.get()), (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

TEST_F(MailTest, WriterKeepsLineBreaksAndQuotesInsideTheirValue)
{
    // Written as it is, this value would close its own quotes and start a second line that sets
    // eventauth to "yes". The record leaves authentication at none, so a "yes" in the file could
    // come from nowhere but the server value.
    const std::string injected = "smtp.example.com\"\r\neventauth=\"yes";
    WriteConf("");
    MailRecord in;
    in->szServer = strdup(injected.c_str());
    in->szSubjectPrefix = strdup("line1\nline2");
    const char *none[] = {nullptr};
    BRAXMailSetMailList(in.get(), none, 0);
    ASSERT_EQ(BRAXMailSet(in.get()), 0);
    MailRecord out;
    ASSERT_EQ(BRAXMailGet(out.get()), 0);
    // The value comes back with its quotes and line breaks, so the writer must encode them in a
    // way the reader undoes, not drop or replace them.
    EXPECT_STREQ(out->szServer, injected.c_str());
    EXPECT_STREQ(out->szSubjectPrefix, "line1\nline2");
    EXPECT_EQ(out->authType, BRAX_MAIL_AUTH_NONE);
    EXPECT_EQ(ConfValue("eventauth"), "no");
}

TEST_F(MailTest, WriterWordsForPortAuthAndSSL)
{
    struct Case {
        const char *name;
        int port, authType, useSSL;
        const char *portText, *authText, *sslText;
    };
    // Port 0 is written as the default 25. An authentication value that is neither 0 nor 2 is
    // written as "yes": 5 is stored like password authentication and would be read back as 1.
    const Case cases[] = {
        {"defaults", 0, 0, 0, "25", "no", "no"},
        {"oauth", 587, 2, 1, "587", "google_oauth", "yes"},
        {"other auth value", 25, 5, 0, "25", "yes", "no"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf("");
        MailRecord in;
        in->port = c.port;
        in->authType = c.authType;
        in->useSSL = c.useSSL;
        const char *none[] = {nullptr};
        BRAXMailSetMailList(in.get(), none, 0);
        ASSERT_EQ(BRAXMailSet(in.get()), 0);
        EXPECT_EQ(ConfValue("eventport"), c.portText);
        EXPECT_EQ(ConfValue("eventauth"), c.authText);
        EXPECT_EQ(ConfValue("eventusessl"), c.sslText);
        EXPECT_EQ(ConfValue("eventmails"), "");
        // The flag starts as true, so that the check passes only if ConfValue itself reports the
        // key as missing. An empty result alone cannot tell a missing key from an empty one.
        bool found = true;
        ConfValue("eventsmtp", &found);
        EXPECT_FALSE(found) << "unset strings are not written";
    }
}

// The settings go in one replacement: a record that cannot be written whole
// leaves the file as it was.
TEST_F(MailTest, WriterWithoutRecipientListWritesNothing)
{
    // An empty eventmails value leaves the list null after reading. Writing such a record straight
    // back therefore fails until BRAXMailSetMailList has been called.
    WriteConf("eventmails=\"\"\neventsubjectprefix=\"old\"\n");
    MailRecord rec;
    ASSERT_EQ(BRAXMailGet(rec.get()), 0);
    ASSERT_EQ(rec->pMailList, nullptr);
    EXPECT_EQ(BRAXMailGetMailNum(rec.get()), -1);
    // The strings of a record are on the heap and belong to it. A new value needs the old one
    // freed first and has to be a heap copy itself.
    free(rec->szServer);
    rec->szServer = strdup("new.example.com");
    free(rec->szSubjectPrefix);
    rec->szSubjectPrefix = strdup("new");
    EXPECT_EQ(BRAXMailSet(rec.get()), -1);
    EXPECT_TRUE(LogHas("Failed to BRAXMailGetMailNum", "err"));
    // The new server and prefix must not appear either. The list is checked before the file is
    // replaced, so the failure leaves the old text byte for byte.
    EXPECT_EQ(ReadFile(BRAX_MAIL_CONF_FILE), "eventmails=\"\"\neventsubjectprefix=\"old\"\n");
}

TEST_F(MailTest, PasswordWhoseCipherTheReaderCannotTakeIsRefused)
{
    WriteConf("eventsmtp=\"old\"\n");
    MailRecord in;
    in->authType = BRAX_MAIL_AUTH_PASSWORD;
    in->szServer = strdup("smtp.example.com");
    // The cipher text of 400 bytes would not fit the reader's buffer. The writer refuses it at
    // once, where otherwise the settings would be stored and the next read would fail to decrypt
    // the password.
    in->szPassword = strdup(std::string(400, 'p').c_str());
    const char *none[] = {nullptr};
    BRAXMailSetMailList(in.get(), none, 0);
    EXPECT_EQ(BRAXMailSet(in.get()), -1);
    EXPECT_TRUE(LogHas("BLIBCCryptSzEncrypt failed", "err"));
    bool found = true;
    ConfValue("eventpasscrypted", &found);
    EXPECT_FALSE(found);
    // Eight letters are searched for, not the full 400, so a shortened copy of the password in the
    // log would be found too.
    EXPECT_TRUE(LogLacks("pppppppp"));
}

TEST_F(MailTest, OAuthTakesTheRefreshedTokenAndNeverTheStoredPassword)
{
    InstallRefreshTool("ya29.token");
    // The mixed capitals show that the word is matched in any case. The stored password is not a
    // valid cipher text, so the read could not succeed if it were decrypted in this mode.
    WriteConf("eventauth=\"Google_OAuth\"\neventpasscrypted=\"not-a-cipher\"\n");
    MailRecord rec;
    ASSERT_EQ(BRAXMailGet(rec.get()), 0);
    EXPECT_EQ(rec->authType, BRAX_MAIL_AUTH_OAUTH);
    EXPECT_STREQ(rec->szPassword, "ya29.token");

    free(rec->szPassword);
    // For OAuth the password field carries the short-lived token, which must not end up in the
    // file. The writer leaves eventpasscrypted alone, so the old text is still there afterwards,
    // whatever the field holds.
    rec->szPassword = strdup("must-not-be-written");
    const char *none[] = {nullptr};
    BRAXMailSetMailList(rec.get(), none, 0);
    ASSERT_EQ(BRAXMailSet(rec.get()), 0);
    EXPECT_EQ(ConfValue("eventpasscrypted"), "not-a-cipher");
    EXPECT_EQ(ConfValue("eventauth"), "google_oauth");
    EXPECT_TRUE(LogLacks("ya29"));
}

TEST_F(MailTest, OAuthWithoutTokenGoesOnWithAnEmptyOne)
{
    struct Case {
        const char *name;
        std::string toolBody;
        bool plantLink;
        const char *message;
    };
    // The first two cases fail at running the tool, the other two at reading the token after the
    // tool succeeded. The log message tells these stages apart. An empty tool body means that no
    // tool is installed.
    const Case cases[] = {
        {"tool fails", "exit 1", false, "Failed to exec update access token command."},
        {"tool missing", "", false, "Failed to exec update access token command."},
        {"no token file", "exit 0", false, "Failed to get access token."},
        {"token file is a planted link", "exit 0", true, "Failed to get access token."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The tool and the token file of the previous case are removed first, since either one
        // would let this case fail for the wrong reason or not at all.
        Remove(kRefreshTool);
        Remove(kTokenFile);
        if (!c.toolBody.empty())
            InstallProgram(kRefreshTool, c.toolBody);
        if (c.plantLink) {
            // The file behind the link holds a well-formed encrypted token and has mode 0600. The
            // link itself is thus the one thing left for which the reader can refuse it.
            WriteFile("/var/planted.conf", "smtp_access_token=\"" + Encrypt("planted") + "\"\n", 0600);
            ASSERT_EQ(::symlink(P("/var/planted.conf").c_str(), P(kTokenFile).c_str()), 0);
        }
        WriteConf("eventauth=\"google_oauth\"\n");
        ClearLog();
        MailRecord rec;
        // A missing token is no error of the read: it returns 0 with an empty password and a log
        // entry. A caller that needs the token must check the string, not just the result.
        ASSERT_EQ(BRAXMailGet(rec.get()), 0);
        EXPECT_STREQ(rec->szPassword, "");
        EXPECT_TRUE(LogHas(c.message, "err"));
    }
}

TEST_F(MailTest, TokenFileWritableByOthersIsNotTrusted)
{
    InstallProgram(kRefreshTool, "exit 0");
    // The token is well formed and the tool reports success, so the mode set next is the sole
    // ground for refusal. It is set with chmod because the umask does not reduce that, as it may
    // when a file is created.
    WriteFile(kTokenFile, "smtp_access_token=\"" + Encrypt("t") + "\"\n", 0600);
    ::chmod(P(kTokenFile).c_str(), 0666);
    WriteConf("eventauth=\"google_oauth\"\n");
    MailRecord rec;
    ASSERT_EQ(BRAXMailGet(rec.get()), 0);
    EXPECT_STREQ(rec->szPassword, "");
    EXPECT_TRUE(LogHas("mail_get (", "err"));
    EXPECT_TRUE(LogHas("Failed to get access token.", "err"));
}

TEST_F(MailTest, StoredRecipientsAreSplitAndFiltered)
{
    struct Case {
        const char *name;
        const char *stored;
        std::vector<std::string> list;
        const char *mail1, *mail2;
    };
    const Case cases[] = {
        {"repeated address", "a@x.io;a@x.io;b@y.io", {"a@x.io", "b@y.io"}, "a@x.io", "a@x.io"},
        {"one address", "a@x.io", {"a@x.io"}, "a@x.io", ""},
        {"invalid piece skipped", "nobody;a@x.io", {"a@x.io"}, "nobody", "a@x.io"},
        {"empty piece ends the list", "a@x.io;;b@y.io", {"a@x.io"}, "a@x.io", ""},
        {"only separators", ";", {}, "", ""},
        {"trailing separator", "a@x.io;", {"a@x.io"}, "a@x.io", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteConf(std::string("eventmails=\"") + c.stored + "\"\n");
        MailRecord rec;
        ASSERT_EQ(BRAXMailGet(rec.get()), 0);
        // A stored ";" gives a list that exists and has no entries. A wholly empty value gives no
        // list at all, as the next test shows.
        ASSERT_NE(rec->pMailList, nullptr);
        EXPECT_EQ(Recipients(rec.get()), c.list);
        EXPECT_STREQ(rec->szMail1, c.mail1);
        EXPECT_STREQ(rec->szMail2, c.mail2);
    }
}

TEST_F(MailTest, NoStoredRecipientsLeavesTheListNull)
{
    WriteConf("eventmails=\"\"\n");
    MailRecord rec;
    ASSERT_EQ(BRAXMailGet(rec.get()), 0);
    EXPECT_EQ(rec->pMailList, nullptr);
    EXPECT_EQ(rec->szMail1, nullptr);
    EXPECT_EQ(rec->szMail2, nullptr);
    // The count is -1 for a missing list and 0 for an empty one. Code that loops up to this number
    // has to allow for the negative value.
    EXPECT_EQ(BRAXMailGetMailNum(rec.get()), -1);
}

TEST_F(MailTest, RecipientListTheReaderCannotTakeWholeIsRefused)
{
    // The reader takes 3209 characters: 160 addresses of 19 characters and
    // their separators (3199) fit, 161 (3219) do not.
    std::vector<std::string> addrs;
    for (int i = 0; i < 300; ++i) {
        char buf[32];
        // The three-digit number keeps each address at 19 characters, on which the limit worked
        // out above depends.
        std::snprintf(buf, sizeof(buf), "user%03d@example.com", i);
        addrs.push_back(buf);
    }
    // These pointers refer to the text inside addrs, so that vector must not be changed while they
    // are in use.
    std::vector<const char *> ptrs;
    for (const auto &a : addrs)
        ptrs.push_back(a.c_str());
    struct Case {
        const char *name;
        int count;
        bool stored;
    } cases[] = {{"300 addresses", 300, false}, {"161 addresses", 161, false}, {"160 addresses", 160, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        WriteConf("eventmails=\"old@example.com\"\n");
        MailRecord in;
        ASSERT_EQ(BRAXMailSetMailList(in.get(), ptrs.data(), c.count), 0);
        EXPECT_EQ(BRAXMailSet(in.get()), c.stored ? 0 : -1);
        // Setting the list succeeds for every count; the length is checked on writing. The message
        // has to appear in the refused cases and must be absent when 160 addresses are stored.
        EXPECT_EQ(LogHas("too long to be read back", "err"), !c.stored);
        MailRecord out;
        ASSERT_EQ(BRAXMailGet(out.get()), 0);
        std::vector<std::string> expected(addrs.begin(), addrs.begin() + c.count);
        // After a refusal the file still holds the old recipient. The list is never stored cut
        // short, which would drop recipients without notice.
        EXPECT_EQ(Recipients(out.get()), c.stored ? expected : std::vector<std::string>{"old@example.com"});
    }
}

TEST_F(MailTest, LongestAddressRoundTrips)
{
    // The address is 64 + 1 + 255 = 320 bytes long, the greatest length accepted. It has to pass
    // the list, the file and the reader without being cut.
    const std::string addr = std::string(64, 'l') + "@" + std::string(255, 'd');
    WriteConf("");
    MailRecord in;
    const char *mails[] = {addr.c_str()};
    ASSERT_EQ(BRAXMailSetMailList(in.get(), mails, 1), 0);
    ASSERT_EQ(BRAXMailSet(in.get()), 0);
    MailRecord out;
    ASSERT_EQ(BRAXMailGet(out.get()), 0);
    EXPECT_EQ(Recipients(out.get()), std::vector<std::string>{addr});
}

TEST_F(MailTest, RecipientValidityAtItsLimits)
{
    struct Case {
        const char *name;
        std::string addr;
        bool valid;
    };
    // An address needs an '@', at most 64 bytes before the first one and at most 255 after it.
    // Either side may be empty, so "user@" is valid here, although mail set refuses such a sender.
    // In the last case "a@" plus 253 letters makes exactly 255 bytes of domain.
    const Case cases[] = {
        {"ordinary", "a@example.com", true},
        {"@ last", "user@", true},
        {"@ first", "@example.com", true},
        {"320 bytes", std::string(64, 'l') + "@" + std::string(255, 'd'), true},
        {"321 bytes", std::string(64, 'l') + "@" + std::string(256, 'd'), false},
        {"321 bytes, short local part", std::string(10, 'l') + "@" + std::string(310, 'd'), false},
        {"65 before @", std::string(65, 'l') + "@d", false},
        {"256 after @", "l@" + std::string(256, 'd'), false},
        {"no @", "example.com", false},
        {"second @ counts to the domain", std::string(60, 'l') + "@a@" + std::string(253, 'd'), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        MailRecord rec;
        const char *mails[] = {c.addr.c_str()};
        EXPECT_EQ(BRAXMailSetMailList(rec.get(), mails, 1), c.valid ? 0 : -1);
        // After a rejected address the count is 0, not -1: the list has been created and merely
        // has no entries.
        EXPECT_EQ(BRAXMailGetMailNum(rec.get()), c.valid ? 1 : 0);
        EXPECT_EQ(LogHas("Set mail list failed, address: " + c.addr, "err"), !c.valid);
    }
}

TEST_F(MailTest, SetMailListStopsAtAnEmptyEntryAndDropsRepeats)
{
    MailRecord rec;
    const char *withEmpty[] = {"a@x.io", "", "b@y.io"};
    EXPECT_EQ(BRAXMailSetMailList(rec.get(), withEmpty, 3), -1);
    EXPECT_EQ(Recipients(rec.get()), std::vector<std::string>{"a@x.io"});

    const char *withNull[] = {"c@x.io", nullptr, "b@y.io"};
    EXPECT_EQ(BRAXMailSetMailList(rec.get(), withNull, 3), -1);
    // A null entry stops the call as an empty one does. The address from the earlier call is gone,
    // so each call replaces the list and does not add to it, even when it fails.
    EXPECT_EQ(Recipients(rec.get()), std::vector<std::string>{"c@x.io"});

    const char *repeats[] = {"a@x.io", "A@x.io", "a@x.io"};
    EXPECT_EQ(BRAXMailSetMailList(rec.get(), repeats, 3), -1);
    EXPECT_EQ(Recipients(rec.get()), (std::vector<std::string>{"a@x.io", "A@x.io"}));
    EXPECT_TRUE(LogHas("mail_data_handler:"));
    EXPECT_TRUE(LogHas("Set mail list failed, address: a@x.io", "err"));

    const char *fewer[] = {"a@x.io"};
    EXPECT_EQ(BRAXMailSetMailList(rec.get(), fewer, 1), 0);
    EXPECT_EQ(Recipients(rec.get()), std::vector<std::string>{"a@x.io"});
}

TEST_F(MailTest, SetMailListRejectsNullArguments)
{
    const char *mails[] = {"a@x.io"};
    EXPECT_EQ(BRAXMailSetMailList(nullptr, mails, 1), -1);
    EXPECT_TRUE(LogHas("pMailSetting should not be NULL", "err"));
    MailRecord rec;
    EXPECT_EQ(BRAXMailSetMailList(rec.get(), nullptr, 1), -1);
    EXPECT_TRUE(LogHas("szMails should not be NULL", "err"));
    EXPECT_EQ(rec->pMailList, nullptr);
}

TEST_F(MailTest, GetMailByIndexCutsAndReportsTheFullLength)
{
    MailRecord rec;
    // The buffer is smaller than the address and starts without a NUL, so the checks below show
    // that the function ends the cut text itself.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(BRAXMailGetMailByIndex(rec.get(), 0, buf, sizeof(buf)), -1);
    EXPECT_TRUE(LogLines().empty()) << "a missing list is silent";

    const char *mails[] = {"ab@cd.ef"};
    ASSERT_EQ(BRAXMailSetMailList(rec.get(), mails, 1), 0);
    // The result is the full length, 8, while the buffer takes three characters and a NUL. A
    // result equal to or above the buffer size therefore tells the caller that the text was cut,
    // as with snprintf.
    EXPECT_EQ(BRAXMailGetMailByIndex(rec.get(), 0, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 4), std::string("ab@\0", 4));

    // With one entry stored, 0 is the only valid index, so these are the nearest values on either
    // side. Unlike a missing list, a wrong index is logged.
    for (int idx : {-1, 1}) {
        SCOPED_TRACE(idx);
        ClearLog();
        EXPECT_EQ(BRAXMailGetMailByIndex(rec.get(), idx, buf, sizeof(buf)), -1);
        EXPECT_TRUE(LogHas("Failed to BRAXMailGetMailByIndex: invaild index", "err"));
    }
    EXPECT_EQ(BRAXMailGetMailNum(nullptr), -1);
}

TEST_F(MailTest, FreeReleasesEverythingAndToleratesRepeats)
{
    MailRecord rec;
    rec->szServer = strdup("s");
    rec->szPassword = strdup("p");
    const char *mails[] = {"a@x.io"};
    ASSERT_EQ(BRAXMailSetMailList(rec.get(), mails, 1), 0);
    ASSERT_EQ(BRAXMailSetTextDir(rec.get(), "/usr/brax/etc/notification/"), 0);
    // Setting the directory a second time replaces the first value, and the record keeps just the
    // latest one.
    ASSERT_EQ(BRAXMailSetTextDir(rec.get(), "/var/cache/texts/"), 0);
    EXPECT_STREQ(rec->szTextDir, "/var/cache/texts/");
    EXPECT_EQ(BRAXMailSetTextDir(rec.get(), nullptr), -1);
    EXPECT_EQ(BRAXMailSetTextDir(nullptr, "/x"), -1);

    // BRAXMailFreeData releases the list, after which the count is -1 as for a record that never
    // had one. The full release that follows must cope with the list being gone already.
    BRAXMailFreeData(rec.get());
    EXPECT_EQ(BRAXMailGetMailNum(rec.get()), -1);
    BRAXMailFree(rec.get());
    EXPECT_EQ(rec->szServer, nullptr);
    EXPECT_EQ(rec->szPassword, nullptr);
    EXPECT_EQ(rec->szTextDir, nullptr);
    EXPECT_EQ(rec->pMailList, nullptr);
    // The first release set the pointers to null, so a second one finds nothing to free. Both
    // functions also accept a null record.
    BRAXMailFree(rec.get());
    BRAXMailFree(nullptr);
    BRAXMailFreeData(nullptr);
}

}  // namespace
}  // namespace brax::test
