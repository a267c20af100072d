// Mail delivery against a real SMTP server on 127.0.0.1: what the server
// received (envelope, header, body, attachment) for each mode, the
// refusals and where their errors go, and the non-blocking form.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>
#include <sys/types.h>

#include "common/attempt.h"
#include "common/library_dir.h"
#include "common/raii.h"
#include "common/utf8.h"
#include "mail_send_fixture.h"
#include "smtp_internal.h"

namespace brax::test {
namespace {

// Most tests here follow one path: WriteMailConf stores the settings, a send call reads them, and
// SmtpServer records what arrived for comparison. The stored recipients go out in reverse order,
// so MailConf's default "first;second;third" reaches the envelope as third, second, first. Tests
// that leave the default list alone compare with this constant; a change of the default or of the
// sending order must be made here too.
const std::vector<std::string> kStoredOrderReversed{"third@example.com", "second@example.com", "first@example.com"};

// The processes whose parent is this one.
std::vector<pid_t> Children()
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        // Entries of /proc such as "self" or "meminfo" do not start with a digit, so atoi gives 0
        // and the check below drops them.
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        // A process can end between readdir and this read. The line then stays empty, no ')' is
        // found and the entry is skipped.
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or a ')'. Parsing
        // after the last one keeps the fields in step: "12 (a) b) S 7" gives state S and parent 7.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        // Both conversions must succeed, otherwise ppid would still be the 0 it was set to.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Replaces a string field of a record.
void SetField(char *&field, const std::string &value)
{
    // The records are C structs, so the text is held in malloc memory: free the old one, strdup
    // the new one. free accepts null, so this also works on a record that is still all zero. The
    // record owns the new copy.
    std::free(field);
    field = strdup(value.c_str());
}

// Runs the same send through four kinds of conversation, each against its own server, and compares
// envelope, header and body. What changes between the cases is the security and the login; the
// mail itself must come out the same.
TEST_F(MailSendTest, DeliversInEveryModeWithTheServerSeeingEnvelopeAndHeader)
{
    // Writes the CA into the root's bundle before any send, because the STARTTLS cases verify the
    // server's certificate against it.
    auto ca = TrustedCa();
    struct Case {
        const char *name;
        bool ssl;
        bool starttls;
        const char *mechanisms;
        const char *auth;
        const char *expectMechanism;
    } cases[] = {
        {"plain, no authentication", false, false, "", "no", ""},
        {"plain, AUTH PLAIN", false, false, "PLAIN", "yes", "PLAIN"},
        {"STARTTLS, AUTH LOGIN", true, true, "LOGIN", "yes", "LOGIN"},
        {"STARTTLS, XOAUTH2 with the access token", true, true, "LOGIN,PLAIN,XOAUTH2", "google_oauth", "XOAUTH2"},
    };
    // Needed by the google_oauth case, where the access token comes from the refresh tool's token
    // file and not from the settings. The same token is searched for in the log below.
    InstallRefreshTool("ya29.test-token");
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so that ErrorLines and LogLacks judge this send alone.
        ClearLog();
        SmtpServerOptions o;
        // Each case gets a directory of its own, /var/smtp-1 to /var/smtp-4, so a server does not
        // find the files of the one before.
        o.dir = P("/var/smtp-" + std::to_string(++i));
        o.starttls = c.starttls;
        o.ca = ca.get();
        o.mechanisms = c.mechanisms;
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        MailConf conf;
        conf.port = server.Port();
        conf.ssl = c.ssl;
        conf.auth = c.auth;
        conf.user = "mailer";
        conf.password = "s3cret-pass";
        conf.prefix = "[NAS]";
        WriteMailConf(conf);

        Hash params{{"%DISK%", "sda"}, {"%TEXT%", "Replace it soon."}};
        // The two null arguments mean no override recipient and no settings record: the recipients
        // and the server come from the file written above.
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);

        std::vector<SmtpMessage> got = server.Messages();
        // ASSERT and not EXPECT, because got[0] is read next.
        ASSERT_EQ(got.size(), 1u) << server.Connections() << " connections; log:\n"
                                  << ::testing::PrintToString(LogLines());
        const SmtpMessage &m = got[0];
        EXPECT_EQ(m.mailFrom, "nas@example.com");
        EXPECT_EQ(m.rcptTos, kStoredOrderReversed);
        EXPECT_EQ(m.tls, c.ssl);
        // An expected mechanism of "" starts with the terminating zero, so the condition is false
        // and no login name is expected either.
        EXPECT_EQ(m.authLogin, *c.expectMechanism ? "mailer" : "");
        EXPECT_EQ(m.mechanism, c.expectMechanism);
        // Prefix, one blank, then the template's subject with %DISK% replaced by "sda".
        EXPECT_EQ(DecodeWord(m.Header("Subject")), "[NAS] Disk sda is failing");
        // MailConf leaves fromName empty, so the name is built from the short host name, "nas01"
        // of nas01.example.com, and the mailfrom value "Storage Unit".
        EXPECT_EQ(m.Header("From"), "\"nas01 - Storage Unit\" <nas@example.com>");
        EXPECT_EQ(m.Header("To"), "third@example.com, second@example.com, first@example.com");
        EXPECT_EQ(m.Header("MIME-Version"), "1.0");
        EXPECT_EQ(m.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(m.Header("Content-Transfer-Encoding"), "8bit");
        EXPECT_FALSE(m.Header("Date").empty());
        EXPECT_NE(m.Header("Message-ID").find("@example.com>"), std::string::npos);
        // The template's line feeds arrive as CR LF, and the last template line, %TEXT%, keeps its
        // line end.
        EXPECT_EQ(m.Body(), "Disk sda reports errors.\r\nReplace it soon.\r\n");
        EXPECT_TRUE(ErrorLines().empty()) << ::testing::PrintToString(ErrorLines());
        // Neither secret may reach the log, whichever case is running; both are checked each time.
        EXPECT_TRUE(LogLacks("s3cret-pass"));
        EXPECT_TRUE(LogLacks("ya29.test-token"));
    }
}

// Goes one level below BRAXMailSendMessage: it loads the settings, composes the request and calls
// smtp::Send itself, because only that call takes the options for the port and the transcript.
TEST_F(MailSendTest, ImplicitTlsFromTheFirstByte)
{
    // The implicit-TLS port is 465; the test server listens elsewhere, so the
    // conversation is run with that port moved to the server's.
    auto ca = TrustedCa();
    SmtpServerOptions o;
    o.implicitTls = true;
    o.ca = ca.get();
    o.mechanisms = "LOGIN";
    // Server takes the options by value and sets the directory in its copy, so o.dir is still
    // empty here and is set by hand for the second server.
    auto server = Server(o);
    MailConf conf;
    conf.port = server->Port();
    conf.ssl = true;
    conf.auth = "yes";
    conf.user = "mailer";
    conf.password = "s3cret-pass";
    WriteMailConf(conf);

    MailRecord settings;
    ASSERT_EQ(BRAXMailGet(settings.get()), 0);
    Hash params{{"%DISK%", "sdb"}, {"%TEXT%", ""}};
    BRAXSMTP req{};
    // Fills req with allocated fields. Each successful compose is paired with a
    // BRAXSMTPFreeBRAXSMTP, which is why the same req can be filled again further down.
    ASSERT_EQ(BRAXMailComposeSMTPStruct(kTag, &params.h, nullptr, settings.get(), nullptr, &req), 0);
    smtp::Options opt;
    // With this equal to the request's port, the TLS handshake comes first, as it would on 465.
    opt.implicitTlsPort = server->Port();
    std::vector<std::string> transcript;
    // The callback holds a reference to transcript, so the vector has to outlive every Send that
    // uses opt.
    opt.transcript = [&](const std::string &l) { transcript.push_back(l); };
    std::string error;
    EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), 0) << error;
    BRAXSMTPFreeBRAXSMTP(&req);

    std::vector<SmtpMessage> got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].tls);
    EXPECT_EQ(got[0].authLogin, "mailer");
    EXPECT_EQ(DecodeWord(got[0].Header("Subject")), "Disk sdb is failing");
    ASSERT_GE(transcript.size(), 2u);
    // rfind with start 0 can match only at the beginning, so a result of 0 means "starts with".
    // The file uses this form throughout.
    EXPECT_EQ(transcript[0].rfind("connected to 127.0.0.1 port " + std::to_string(server->Port()), 0), 0u);
    EXPECT_EQ(transcript[1].rfind("TLS: TLSv1.3", 0), 0u) << transcript[1];
    // The verified name is the address that was connected to, and the issuer is the CA whose
    // certificate TrustedCa put into the bundle.
    EXPECT_NE(transcript[1].find("peer verified: /CN=127.0.0.1, issued by /CN=Brax Test CA"), std::string::npos);

    // A certificate outside the bundle is refused before anything is said.
    TestCa selfSigned(P("/var/self-signed"), true);
    ASSERT_TRUE(selfSigned.ok);
    // The CA passed as self-signed is not written to the bundle, so verification against the
    // bundle has to fail.
    o.ca = &selfSigned;
    o.dir = P("/var/smtp-self-signed");
    SmtpServer untrusted(o);
    ASSERT_TRUE(untrusted.ok());
    // Composed from the settings loaded earlier, which still name the first server's port. The
    // port is therefore replaced in the request.
    ASSERT_EQ(BRAXMailComposeSMTPStruct(kTag, &params.h, nullptr, settings.get(), nullptr, &req), 0);
    SetField(req.szServer, "127.0.0.1");
    req.port = untrusted.Port();
    // Both values have to move together. If only the request's port changed, it would no longer
    // equal the implicit-TLS port and the handshake would not come first.
    opt.implicitTlsPort = untrusted.Port();
    error.clear();
    EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), -1);
    BRAXSMTPFreeBRAXSMTP(&req);
    EXPECT_EQ(error.rfind("TLS: ", 0), 0u) << error;
    // The client gives up during TLS, so no mail can have been recorded.
    EXPECT_TRUE(untrusted.Messages().empty());
}

// Each case makes the send fail at a different stage and then finds the same error text in three
// places: the caller's error file, the event log and the system log. The error code is checked as
// well.
TEST_F(MailSendTest, RefusalsReachTheCallbackTheEventLogAndTheErrorCode)
{
    // The bundle holds a valid CA during these cases, so the first one fails because its
    // certificate does not match the bundle, not because there is no bundle.
    auto ca = TrustedCa();
    auto selfSigned = std::make_unique<TestCa>(P("/var/self-signed"), true);
    ASSERT_TRUE(selfSigned->ok);
    // A null cert means a server without a certificate, and a null password leaves authentication
    // off. Each string in expect must occur somewhere in the error text, so a case can check the
    // stage and the server's reply separately.
    struct Case {
        const char *name;
        bool ssl;
        bool starttls;
        const TestCa *cert;
        const char *mechanisms;
        const char *password;
        std::vector<std::string> refuse;
        std::vector<std::string> expect;  // in the error text
    } cases[] = {
        {"certificate that does not verify", true, true, selfSigned.get(), "", nullptr, {},
         {"TLS: ", "certificate"}},
        {"STARTTLS required but not offered", true, false, nullptr, "", nullptr, {},
         {"TLS: the server does not offer STARTTLS, and TLS is required"}},
        {"wrong password", false, false, nullptr, "LOGIN", "wrong-pass", {},
         {"authentication: ", "535 5.7.8 Authentication credentials invalid"}},
        {"authentication asked for, none offered", false, false, nullptr, "", "s3cret-pass", {},
         {"authentication: the server offers no authentication"}},
        {"every recipient refused", false, false, nullptr, "", nullptr,
         {"first@example.com", "second@example.com", "third@example.com"},
         {"recipient: first@example.com refused: 550 5.1.1 <first@example.com>: Recipient address rejected"}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Removed for each case, so that the line found below was written by this send.
        Remove("/var/log/brax/eventlog");
        SmtpServerOptions o;
        o.dir = P("/var/smtp-" + std::to_string(++i));
        o.starttls = c.starttls;
        o.ca = c.cert;
        o.mechanisms = c.mechanisms;
        o.refuse = c.refuse;
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        MailConf conf;
        conf.port = server.Port();
        conf.ssl = c.ssl;
        // Without a password the defaults stay: auth "no" and an empty user.
        if (c.password) {
            conf.auth = "yes";
            conf.user = "mailer";
            conf.password = c.password;
        }
        WriteMailConf(conf);
        // The caller's error file, as the administration front end makes it.
        const std::string errFile = "/tmp/braxsmtp_errmsg." + std::to_string(getpid());
        // The file must exist before the send. The error callback fills a file that is there and
        // does not create one, as the next test shows.
        WriteFile(errFile, "");
        // Sets the process's error code to 0, so the value read after the send cannot be left over
        // from the case before.
        BLIBCErrSetEx(0, "test", 0);

        Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);

        EXPECT_TRUE(server.Messages().empty());
        EXPECT_EQ(BLIBCErrGet(), 0xf300);
        char text[2048] = {0};
        // The text read back here is the reference for the checks that follow: the event log and
        // the log must carry exactly this text, not just a similar one.
        ASSERT_GT(BLIBCFileGetKeyValue(errFile.c_str(), "smtp_err_msg", text, sizeof(text)), 0);
        std::string eventlog = ReadFile("/var/log/brax/eventlog");
        EXPECT_NE(eventlog.find("\t1\t3\t0x11100800\t" + std::string(text) + "\t\t\t"), std::string::npos)
            << eventlog;
        EXPECT_TRUE(LogHas("Failed to send email. (" + std::string(text) + ")", "err"));
        for (const auto &e : c.expect)
            EXPECT_NE(std::string(text).find(e), std::string::npos) << text;
        // Both passwords used in the table are searched for in every case, including "wrong-pass",
        // which the server rejected.
        EXPECT_TRUE(LogLacks("wrong-pass"));
        EXPECT_TRUE(LogLacks("s3cret-pass"));
    }
}

// Calls the error callback directly, with no server, and looks at the file under three conditions:
// absent, a symbolic link, and a regular file made by the caller.
TEST_F(MailSendTest, ErrorFileIsWrittenOnlyWhenItIsTheCallersRegularFile)
{
    // The name carries this process's id, which is how the callback and its caller agree on the
    // file.
    const std::string errFile = "/tmp/braxsmtp_errmsg." + std::to_string(getpid());
    // Absent: not created.
    BRAXMailSMTPErrorCallBack("connect: refused");
    EXPECT_FALSE(Exists(errFile));
    // A planted link is not followed, and stays a link.
    WriteFile("/etc/victim", "keep=\"1\"\n");
    // P turns a path inside the test root into the real one, so both ends of the link stay in the
    // root.
    ASSERT_EQ(symlink(P("/etc/victim").c_str(), P(errFile).c_str()), 0);
    BRAXMailSMTPErrorCallBack("connect: refused");
    EXPECT_EQ(ReadFile("/etc/victim"), "keep=\"1\"\n");
    struct stat st;
    // lstat looks at the link itself. stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat(P(errFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link must be gone before WriteFile uses the name again, since this time the callback
    // needs a regular file there.
    Remove(errFile);
    // A text that is not UTF-8 arrives converted from the "chs" code page.
    WriteFile(errFile, "");
    // The four bytes after the blank are two characters of two bytes each in the Chinese code
    // page. In UTF-8 they take three bytes each, hence the six expected below.
    BRAXMailSMTPErrorCallBack("data: \xb4\xed\xce\xf3");
    char text[256] = {0};
    ASSERT_GT(BLIBCFileGetKeyValue(errFile.c_str(), "smtp_err_msg", text, sizeof(text)), 0);
    EXPECT_STREQ(text, "data: \xe9\x94\x99\xe8\xaf\xaf");
    // The event log gets the converted text too, so both places hold the same UTF-8.
    EXPECT_NE(ReadFile("/var/log/brax/eventlog").find("0x11100800\tdata: \xe9\x94\x99\xe8\xaf\xaf"), std::string::npos);
}

// First sends with an override recipient, then checks BRAXMailFillSMTPStruct on its own for the
// choice of sender and the order of recipients.
TEST_F(MailSendTest, OverrideRecipientAloneAndFillRules)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
    BRAXMailSendMessage(kTag, &params.h, "over@example.org", nullptr);
    std::vector<SmtpMessage> got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    // The override replaces the stored list instead of being added to it: the three default
    // recipients do not appear.
    EXPECT_EQ(got[0].rcptTos, std::vector<std::string>{"over@example.org"});
    EXPECT_EQ(got[0].Header("To"), "over@example.org");

    // The sender address: from_mail, else the first stored recipient, else the override.
    struct Case {
        const char *name;
        const char *fromMail;
        std::vector<const char *> stored;
        const char *to;
        const char *expectFrom;
        std::vector<std::string> expectTo;
    } cases[] = {
        {"from_mail set", "nas@example.com", {"a@x.io", "b@x.io"}, nullptr, "nas@example.com", {"b@x.io", "a@x.io"}},
        {"first stored recipient", "", {"a@x.io", "b@x.io", "c@x.io"}, nullptr, "a@x.io",
         {"c@x.io", "b@x.io", "a@x.io"}},
        {"override, nothing stored", "", {}, "o@x.io", "o@x.io", {"o@x.io"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MailRecord m;
        // A fresh MailRecord is all zero, so only the fields set here take part in the choice.
        SetField(m->szServer, "127.0.0.1");
        SetField(m->szFromMail, c.fromMail);
        // With nothing stored the list is left unset, so the third case tests a record that never
        // had one.
        if (!c.stored.empty()) {
            ASSERT_EQ(BRAXMailSetMailList(m.get(), c.stored.data(), static_cast<int>(c.stored.size())), 0);
        }
        BRAXSMTP req{};
        // The name is passed in by the caller and must come out unchanged in pFrom; the address is
        // what the function has to choose.
        ASSERT_EQ(BRAXMailFillSMTPStruct(&req, m.get(), "Name", c.to), 0);
        ASSERT_NE(req.pFrom, nullptr);
        EXPECT_STREQ(req.pFrom->szAddress, c.expectFrom);
        EXPECT_STREQ(req.pFrom->szName, "Name");
        std::vector<std::string> to;
        // The request keeps its recipients as a linked list. Walking it shows the reversal: a, b,
        // c stored gives c, b, a here, while the sender in that case is still a, the first one
        // stored.
        for (BRAXSMTPADDR *a = req.pTo; a; a = a->pNext)
            to.push_back(a->szAddress ? a->szAddress : "(null)");
        EXPECT_EQ(to, c.expectTo);
        BRAXSMTPFreeBRAXSMTP(&req);
    }
    BRAXSMTP req{};
    MailRecord empty;
    // An all-zero record has no server, which is an error with a log line. A null record fails
    // with the same return value.
    EXPECT_EQ(BRAXMailFillSMTPStruct(&req, empty.get(), "Name", nullptr), -1);
    EXPECT_TRUE(LogHas("SMTP server can't be empty."));
    EXPECT_EQ(BRAXMailFillSMTPStruct(&req, nullptr, "Name", nullptr), -1);
    BRAXSMTPFreeBRAXSMTP(&req);
}

// Sends to 100 recipients to force folding of the To header, then composes a second mail by hand
// to add the Cc and Bcc copies that the settings file has no keys for.
TEST_F(MailSendTest, LongRecipientListFoldsTheToHeaderAndCopiesGoInTheEnvelope)
{
    auto server = Server({});
    std::string mails;
    std::vector<std::string> reversed;
    for (int i = 0; i < 100; ++i) {
        std::string a = "user" + std::to_string(i) + "@example.com";
        mails += (mails.empty() ? "" : ";") + a;
        // Inserting at the front builds the list in the order the envelope will have, user99 down
        // to user0.
        reversed.insert(reversed.begin(), a);
    }
    MailConf conf;
    conf.port = server->Port();
    conf.mails = mails;
    WriteMailConf(conf);
    BRAXMailSendMessage("Plain", nullptr, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(1));
    SmtpMessage m = server->Messages()[0];
    EXPECT_EQ(m.rcptTos, reversed);
    std::string to;
    for (const auto &a : reversed)
        to += (to.empty() ? "" : ", ") + a;
    std::string unfolded = m.Header("To");
    // Folding may change the blanks between two addresses, so they are removed from both texts and
    // only the addresses and commas are compared, in order.
    unfolded.erase(std::remove(unfolded.begin(), unfolded.end(), ' '), unfolded.end());
    to.erase(std::remove(to.begin(), to.end(), ' '), to.end());
    EXPECT_EQ(unfolded, to);
    std::string block = m.HeaderBlock();
    // Steps from line to line: e is the position of CR LF, and e + 2 the start of the next line.
    // It relies on the last header line ending in CR LF as well.
    for (size_t s = 0, e; s < block.size(); s = e + 2) {
        e = block.find("\r\n", s);
        EXPECT_LE(e - s, 100u) << block.substr(s, e - s);
    }

    // Copies: Cc in the header and the envelope, Bcc in the envelope only.
    MailRecord settings;
    ASSERT_EQ(BRAXMailGet(settings.get()), 0);
    BRAXSMTP req{};
    ASSERT_EQ(BRAXMailComposeSMTPStruct("Plain", nullptr, "to@example.org", settings.get(), nullptr, &req), 0);
    // calloc leaves pNext null, which ends the list after this one entry, and leaves the other
    // fields empty. The request takes over the entry, and BRAXSMTPFreeBRAXSMTP below releases it
    // with the rest.
    req.pCc = static_cast<BRAXSMTPADDR *>(calloc(1, sizeof(BRAXSMTPADDR)));
    req.pCc->szAddress = strdup("cc@example.org");
    req.pBcc = static_cast<BRAXSMTPADDR *>(calloc(1, sizeof(BRAXSMTPADDR)));
    req.pBcc->szAddress = strdup("hidden@example.org");
    // The error callback is optional and null here; the result is judged by the return value
    // alone.
    EXPECT_EQ(BRAXSMTPSendEmail(&req, nullptr), 0);
    BRAXSMTPFreeBRAXSMTP(&req);
    ASSERT_TRUE(server->WaitForMessages(2));
    m = server->Messages()[1];
    // The order on the wire is To, Cc, Bcc.
    EXPECT_EQ(m.rcptTos, (std::vector<std::string>{"to@example.org", "cc@example.org", "hidden@example.org"}));
    EXPECT_EQ(m.Header("To"), "to@example.org");
    EXPECT_EQ(m.Header("Cc"), "cc@example.org");
    // Searches the whole message, header and body, because the hidden copy's address must not show
    // anywhere in what the other recipients get.
    EXPECT_EQ(m.data.find("hidden@"), std::string::npos);
}

// Decodes quoted-printable (soft breaks removed, =XX to its byte).
std::string DecodeQuotedPrintable(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // After a '=' there are two possibilities: a soft line break, or two hex digits. The
        // comparison at i + 1 is valid even when '=' is the last character, where it just finds no
        // match.
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            // Two steps here and one from the loop skip all three characters of "=", CR, LF.
            i += 2;
        } else if (i + 2 < text.size()) {
            // For example "=C3" is read as hexadecimal 195 and becomes that single byte.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Sends a body that becomes one very long line and checks that it arrives in short
// quoted-printable lines which decode to the original text.
TEST_F(MailSendTest, BodyLineLongerThanSmtpCarriesGoesQuotedPrintable)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    // HTML turns every line feed into <BR>: the whole body is one line.
    std::string text;
    // Each line has more than 30 bytes, so with <BR> added the joined line exceeds 4,000 bytes,
    // well over the 998 characters SMTP mail allows. The '=' and the two-byte character also have
    // to be escaped.
    for (int i = 0; i < 120; ++i)
        text += "Line " + std::to_string(i) + " of the report = f\xc3\xa4llig \n";
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", text}, {"MAIL_TYPE", "html"}};
    BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(1)) << ::testing::PrintToString(LogLines());
    SmtpMessage m = server->Messages()[0];
    EXPECT_EQ(m.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(m.Header("Content-Transfer-Encoding"), "quoted-printable");
    std::string expect = "Disk sda reports errors.<BR>";
    for (int i = 0; i < 120; ++i)
        expect += "Line " + std::to_string(i) + " of the report = f\xc3\xa4llig <BR>";
    // One more <BR> comes from the template, whose %TEXT% line has its own line feed after the one
    // that ends the text.
    expect += "<BR>";
    std::string body = m.Body();
    // Unlike a header block, the body may end without CR LF, so the last line then runs to the end
    // of the text.
    for (size_t s = 0, e; s < body.size(); s = e + 2) {
        e = body.find("\r\n", s);
        if (e == std::string::npos)
            e = body.size();
        // 76 characters is the limit of quoted-printable for a line, not counting CR LF.
        EXPECT_LE(e - s, 76u);
    }
    EXPECT_EQ(DecodeQuotedPrintable(body), expect + "\r\n");
}

// Runs a table of parameter maps and extra headers against one server and checks the resulting
// header. Extra headers may replace the default Content-Type or transfer encoding, but must not
// produce a second one.
TEST_F(MailSendTest, HeaderCases)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    // An empty params or headers vector means that a null map is passed, not an empty one. In
    // expect the value "" stands for a header that must be absent. A null body or log is not
    // checked.
    struct Case {
        const char *name;
        const char *tag;
        std::vector<std::pair<std::string, std::string>> params;  // empty: no map at all
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::pair<std::string, std::string>> expect;  // header -> value ("" absent)
        const char *body;
        const char *log;
    } cases[] = {
        {"no parameter map", "Plain", {}, {},
         {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Transfer-Encoding", "8bit"}}, "plain body\r\n",
         nullptr},
        {"MAIL_TYPE html", kTag, {{"%DISK%", "sda"}, {"%TEXT%", "x"}, {"MAIL_TYPE", "html"}}, {},
         {{"Content-Type", "text/html; charset=utf-8"}}, "Disk sda reports errors.<BR>x<BR>\r\n", nullptr},
        {"MAIL_TYPE plain", kTag, {{"%DISK%", "sda"}, {"%TEXT%", "x"}, {"MAIL_TYPE", "plain"}}, {},
         {{"Content-Type", "text/plain; charset=utf-8"}}, nullptr, nullptr},
        {"unknown MAIL_TYPE", kTag, {{"%DISK%", "sda"}, {"%TEXT%", "x"}, {"MAIL_TYPE", "rich"}}, {},
         {{"Content-Type", "text/plain; charset=utf-8"}}, nullptr, "Unsupport Mail Type [rich]"},
        {"extra content-type in any case", "Plain", {{"MAIL_TYPE", "html"}},
         {{"content-type", "text/calendar; charset=utf-8"}, {"X-Brax-Test", "1"}},
         {{"Content-Type", "text/calendar; charset=utf-8"}, {"Content-Transfer-Encoding", "8bit"},
          {"X-Brax-Test", "1"}},
         nullptr, nullptr},
        {"extra transfer encoding", "Plain", {}, {{"Content-Transfer-Encoding", "quoted-printable"}},
         {{"Content-Transfer-Encoding", "quoted-printable"}, {"Content-Type", "text/plain; charset=utf-8"}},
         nullptr, nullptr},
        {"extra header with a line break is left out", "Plain", {},
         {{"X-Evil", "a\r\nBcc: evil@example.net"}, {"X-Key\nBcc", "b"}, {"X-Good", "ok"}},
         {{"X-Good", "ok"}, {"X-Evil", ""}, {"Bcc", ""}}, nullptr, "Refused extra header"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Hash params;
        for (const auto &p : c.params)
            BLIBCSzHashSetValue(&params.h, p.first.c_str(), p.second.c_str());
        Hash headers;
        for (const auto &h : c.headers)
            BLIBCSzHashSetValue(&headers.h, h.first.c_str(), h.second.c_str());
        // The parameters are passed by the address of the pointer and the headers by the pointer
        // itself. The Hash objects stay the owners and free their maps at the end of the round.
        BRAXMailSendMessageWithHeader(c.tag, c.params.empty() ? nullptr : &params.h, nullptr, nullptr,
                                      c.headers.empty() ? nullptr : headers.h);
        ASSERT_TRUE(server->WaitForMessages(++n));
        // One server serves all cases, so its list grows by one message a round and the newest is
        // at n - 1.
        SmtpMessage m = server->Messages()[n - 1];
        for (const auto &e : c.expect)
            EXPECT_EQ(m.Header(e.first), e.second) << e.first << " in\n" << m.HeaderBlock();
        // Lower case, because an extra header may be spelled "content-type" and would otherwise
        // escape the count.
        std::string block = m.HeaderBlock();
        std::transform(block.begin(), block.end(), block.begin(), ::tolower);
        size_t types = 0;
        // The line feed in front ties the match to the start of a line, so the words inside
        // another header's value do not count.
        for (size_t p = block.find("\ncontent-type:"); p != std::string::npos; p = block.find("\ncontent-type:", p + 1))
            ++types;
        EXPECT_EQ(types, 1u) << m.HeaderBlock();
        if (c.body) {
            EXPECT_EQ(m.Body(), c.body);
        }
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log));
        }
        EXPECT_EQ(m.rcptTos, kStoredOrderReversed);
    }
}

// Attaches a binary file, takes the multipart message apart by its boundary and compares the
// decoded bytes with the file. The last two cases use file names that could break out of the
// quoted header value.
TEST_F(MailSendTest, AttachmentRoundTripsByteForByte)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    std::string bytes;
    // A fixed formula instead of random data: the bytes are mixed, yet the same in each run, so a
    // failure can be repeated.
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>((i * 7919 + i / 3) & 0xff);
    // The end holds lone dots between different line ends, the sequence that would finish the SMTP
    // data if the file were sent as it is.
    bytes += "\r\n.\r\n\n.\n";
    WriteFile("/var/tmp/report.bin", bytes);
    struct Case {
        const char *name;
        const char *uuidgen;  // stand-in output, nullptr: no /bin/uuidgen
        const char *fileName;
        const char *boundary;  // nullptr: no attachment expected
    } cases[] = {
        {"uuidgen boundary", "0b7f2a64-5d1e-4c3a-9f00-1234567890ab", "report.bin",
         "0b7f2a64-5d1e-4c3a-9f00-1234567890ab"},
        {"fallback boundary without uuidgen", nullptr, "report.bin", "d7ca248b-eb72-4d6c-8343-000faf9fdbed"},
        {"file name with a double quote: no attachment", nullptr, "a\".bin", nullptr},
        {"file name with a line break: no attachment", nullptr, "a\r\nX-Evil: 1", nullptr},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        if (c.uuidgen)
            InstallProgram("/bin/uuidgen", std::string("echo ") + c.uuidgen);
        else if (Exists("/bin/uuidgen"))
            Remove("/bin/uuidgen");
        Hash params{{"%DISK%", "sda"},
                    {"%TEXT%", "see the report"},
                    {"MAIL_ATTACHMENT_1_FILEPATH", "/var/tmp/report.bin"},
                    {"MAIL_ATTACHMENT_1_FILENAME", c.fileName}};
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
        ASSERT_TRUE(server->WaitForMessages(++n));
        SmtpMessage m = server->Messages()[n - 1];
        // A refused file name costs only the attachment. The mail still arrives, as plain text and
        // without the injected header, and the log says why.
        if (!c.boundary) {
            EXPECT_EQ(m.Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(m.data.find("X-Evil"), std::string::npos);
            EXPECT_TRUE(LogHas("Refused attachment"));
            continue;
        }
        const std::string b = c.boundary;
        EXPECT_EQ(m.Header("Content-Type"), "multipart/mixed; boundary=\"" + b + "\"");
        std::string body = m.Body();
        size_t p1 = body.find("--" + b + "\r\n");
        // The CR LF before a delimiter belongs to the delimiter, so it is part of the search text.
        // The closing delimiter has "--" at its end too.
        size_t p2 = body.find("\r\n--" + b + "\r\n", p1 + 1);
        size_t p3 = body.find("\r\n--" + b + "--\r\n", p2 + 1);
        // The substr calls below calculate with these positions, so all three must have been
        // found.
        ASSERT_TRUE(p1 != std::string::npos && p2 != std::string::npos && p3 != std::string::npos) << body;
        // The first delimiter is "--", the boundary and CR LF: with a boundary of 36 characters
        // the text starts 40 after p1. The second also has CR LF in front, so its part starts 42
        // after p2.
        std::string text = body.substr(p1 + b.size() + 4, p2 - p1 - b.size() - 4);
        EXPECT_EQ(text, "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                        "Disk sda reports errors.\r\nsee the report\r\n");
        std::string part = body.substr(p2 + b.size() + 6, p3 - p2 - b.size() - 6);
        const std::string heads = "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment; filename=\"report.bin\"\r\n\r\n";
        // The headers are compared as one block, including their order and the empty line, so what
        // follows is exactly the base64 text.
        ASSERT_EQ(part.compare(0, heads.size(), heads), 0) << part.substr(0, 300);
        std::string b64 = part.substr(heads.size());
        for (size_t s = 0, e; s < b64.size(); s = e + 2) {
            e = b64.find("\r\n", s);
            if (e == std::string::npos)
                e = b64.size();
            EXPECT_LE(e - s, 76u);
            // More text after this line end means it is not the last line, and then it must be
            // full. The 5,008 bytes give 6,680 base64 characters: 87 lines of 76 and a last one of
            // 68.
            if (e + 2 < b64.size()) {
                EXPECT_EQ(e - s, 76u);
            }
        }
        EXPECT_EQ(DecodeBase64(b64), bytes);
    }
}

// The text mixes LF, CR LF and lone CR around single dots, with SMTP commands in between. All of
// it has to arrive as body text of one message.
TEST_F(MailSendTest, BodyLineEndsCannotEndTheDataOrStartAnotherMessage)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    Hash params{{"%DISK%", "sda"},
                {"%TEXT%", "a\n.\nMAIL FROM:<evil@example.net>\r\n.\r\nRCPT TO:<evil@example.net>\n.\r\nb\r.\rc"}};
    BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
    std::vector<SmtpMessage> got = server->Messages();
    ASSERT_EQ(got.size(), 1u);
    // If a dot line had ended the data, the lines after it would have been read as commands. One
    // message on one connection, with the full body below, rules that out.
    EXPECT_EQ(server->Connections(), 1);
    // Each of the three kinds of line end arrives as CR LF. The dot lines are back to a single dot
    // because the client doubles a leading dot and the server removes the extra one.
    EXPECT_EQ(got[0].Body(), "Disk sda reports errors.\r\na\r\n.\r\nMAIL FROM:<evil@example.net>\r\n.\r\n"
                             "RCPT TO:<evil@example.net>\r\n.\r\nb\r\n.\r\nc\r\n");
    EXPECT_EQ(got[0].rcptTos, kStoredOrderReversed);
}

// Has two parts. The first puts a line break or a blank into one address or name at a time and
// sends through the mail layer; the second hands broken subjects and header texts directly to the
// SMTP library. Neither may open a connection.
TEST_F(MailSendTest, LineBreaksInAnyFieldAreRefusedWithNothingSent)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas capture nothing. Each gets the record and the
        // override text and spoils one of the two.
        void (*apply)(BRAXMAIL &m, std::string &to);
    } cases[] = {
        {"display name", [](BRAXMAIL &m, std::string &) { SetField(m.szFromName, "Bob\r\nBcc: evil@example.net"); }},
        {"display name, LF alone", [](BRAXMAIL &m, std::string &) { SetField(m.szFromName, "Bob\nBcc: e@x.net"); }},
        {"sender address",
         [](BRAXMAIL &m, std::string &) { SetField(m.szFromMail, "nas@example.com>\r\nRCPT TO:<evil@x.net"); }},
        {"override recipient", [](BRAXMAIL &, std::string &to) { to = "o@x.io\r\nBcc: evil@example.net"; }},
        {"stored recipient",
         [](BRAXMAIL &m, std::string &) {
             const char *list[] = {"a@x.io\rX: y"};
             BRAXMailSetMailList(&m, list, 1);
         }},
        {"address with a blank", [](BRAXMAIL &, std::string &to) { to = "o@x.io evil@example.net"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        MailRecord m;
        // Every round starts from the good settings in the file, so the field that apply changes
        // is the only reason to refuse.
        ASSERT_EQ(BRAXMailGet(m.get()), 0);
        std::string to;
        c.apply(m.m, to);
        Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
        // The record has to be passed along. With null the settings would be read from the file
        // again, and the change would be lost.
        BRAXMailSendMessage(kTag, &params.h, to.empty() ? nullptr : to.c_str(), m.get());
        EXPECT_TRUE(LogHas("Failed to send email. (", "err")) << ::testing::PrintToString(LogLines());
    }
    // Counted after all cases: the fields are checked before the connection is made, not when the
    // server answers.
    EXPECT_EQ(server->Connections(), 0);

    // The SMTP library itself refuses a subject or header text that would
    // break the header, before it connects.
    struct Raw {
        const char *name;
        const char *subject;
        const char *headers;
        const char *expect;
    } raws[] = {
        {"subject", "=?UTF-8?B?eA==?=\r\nBcc: evil@example.net", "X: 1\n", "message: the subject holds a line break"},
        {"empty header line", "s", "X: 1\n\nbody\n", "message: the header text holds a line"},
        {"lone CR in a header line", "s", "X: 1\rBcc: evil@example.net\n", "message: the header text holds a line"},
        {"not a header field", "s", "no colon here\n", "message: the header text holds a line"},
    };
    for (const Raw &r : raws) {
        SCOPED_TRACE(r.name);
        MailRecord m;
        ASSERT_EQ(BRAXMailGet(m.get()), 0);
        BRAXSMTP req{};
        // Supplies a valid server, sender and recipients, so that only the texts set below can be
        // at fault.
        ASSERT_EQ(BRAXMailFillSMTPStruct(&req, m.get(), "Name", nullptr), 0);
        // The request owns its texts, so they are strdup copies that BRAXSMTPFreeBRAXSMTP can
        // release.
        req.szSubject = strdup(r.subject);
        req.szHeaders = strdup(r.headers);
        req.szBody = strdup("body");
        // The callback is a lambda without captures, and such a lambda can still reach a static
        // variable. Being static, it keeps its value between rounds and has to be cleared.
        static std::string error;
        error.clear();
        EXPECT_EQ(BRAXSMTPSendEmail(&req, [](const char *e) { error = e; }), -1);
        // Only the start is compared, so the table can leave out the end of the message.
        EXPECT_EQ(error.rfind(r.expect, 0), 0u) << error;
        BRAXSMTPFreeBRAXSMTP(&req);
    }
    EXPECT_EQ(server->Connections(), 0);
}

// Shows that the call returns before delivery, that the sending process is not a child of the
// caller, and that an empty or null tag starts nothing.
TEST_F(MailSendTest, NonBlockingFormReturnsBeforeTheServerSeesTheConnection)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    // A stopped server accepts no connection, so none can be seen before the
    // caller is back.
    ASSERT_EQ(kill(server->Pid(), SIGSTOP), 0);
    Hash params{{"%DISK%", "sdc"}, {"%TEXT%", ""}};
    BRAXMailSendMessageWithoutBlock(kTag, &params.h, nullptr, nullptr);
    // The send has returned although the server cannot have handled anything yet, so the caller
    // did not wait for the conversation.
    EXPECT_EQ(server->Connections(), 0);
    std::vector<pid_t> children = Children();
    // The server is itself a child of the test and is expected in the list. Any other entry would
    // be a sender that the caller has to reap.
    EXPECT_EQ(children, std::vector<pid_t>{server->Pid()});
    // The server must run again before the wait, or no message could arrive.
    ASSERT_EQ(kill(server->Pid(), SIGCONT), 0);
    ASSERT_TRUE(server->WaitForMessages(1));
    SmtpMessage m = server->Messages()[0];
    EXPECT_EQ(DecodeWord(m.Header("Subject")), "Disk sdc is failing");
    EXPECT_EQ(m.rcptTos, kStoredOrderReversed);
    // The sender was never this process's child: nothing to reap, no zombie.
    EXPECT_EQ(Children(), std::vector<pid_t>{server->Pid()});

    // The same with extra headers; an empty tag forks nothing.
    Hash headers{{"X-Brax-Test", "2"}};
    BRAXMailSendMessageWithHeaderWithoutBlock(kTag, &params.h, "o@x.io", nullptr, headers.h);
    ASSERT_TRUE(server->WaitForMessages(2));
    EXPECT_EQ(server->Messages()[1].Header("X-Brax-Test"), "2");
    EXPECT_EQ(server->Messages()[1].rcptTos, std::vector<std::string>{"o@x.io"});
    // The final list of children is the same as before these two calls, so neither left a process
    // behind under this one.
    BRAXMailSendMessageWithoutBlock("", &params.h, nullptr, nullptr);
    BRAXMailSendMessageWithoutBlock(nullptr, &params.h, nullptr, nullptr);
    EXPECT_EQ(Children(), std::vector<pid_t>{server->Pid()});
}

// Mail that is switched off or not fully set up is a normal state: the send returns without a
// connection and without an error line. A wrong tag, by contrast, is reported.
TEST_F(MailSendTest, SilentStopsSendAndLogNothing)
{
    auto server = Server({});
    struct Case {
        const char *name;
        const char *info;  // /etc/braxinfo.conf
        const char *server;
        const char *mails;
    } cases[] = {
        {"mail switched off", "maillang=\"enu\"\nsmtp_mail_enabled=\"no\"\n", "127.0.0.1", "a@x.io"},
        {"mail switch absent", "maillang=\"enu\"\n", "127.0.0.1", "a@x.io"},
        {"no server", "maillang=\"enu\"\nsmtp_mail_enabled=\"yes\"\n", "", "a@x.io"},
        {"no recipient", "maillang=\"enu\"\nsmtp_mail_enabled=\"yes\"\n", "127.0.0.1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Replaces the file that SetUp wrote with mail switched on.
        WriteFile("/etc/braxinfo.conf", c.info);
        MailConf conf;
        conf.port = server->Port();
        conf.server = c.server;
        conf.mails = c.mails;
        WriteMailConf(conf);
        Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
        EXPECT_TRUE(ErrorLines().empty()) << ::testing::PrintToString(ErrorLines());
    }
    // An unknown tag is no silent stop.
    ClearLog();
    // The settings of the last case still stand, with mail on and no recipient. The missing
    // template section is logged as an error all the same.
    BRAXMailSendMessage("NoSuchTag", nullptr, nullptr, nullptr);
    EXPECT_TRUE(LogHas("Failed to get mail content.", "err"));
    BRAXMailSendMessage("", nullptr, nullptr, nullptr);
    BRAXMailSendMessage(nullptr, nullptr, nullptr, nullptr);
    // Covers the cases of the table and the three calls with a bad tag together.
    EXPECT_EQ(server->Connections(), 0);
}

// Tests the length limit of the subject with a 10-byte prefix. The length that is checked is
// prefix plus subject without the blank between them, while the cut result counts the blank.
TEST_F(MailSendTest, LongSubjectKeepsPrefixAndCutsAtACharacter)
{
    auto server = Server({});
    // The template's subject is the parameter alone, so its length is known exactly.
    WriteFile(kTemplate, "[Long]\nSubject: %SUBJ%\nbody\n");
    const std::string prefix = "[PREFIX12]";  // 10 characters
    // 10 + 500 = 510 passes and gives 511 bytes with the blank. 10 + 501 = 511 is too long and is
    // cut to 510 bytes: prefix, blank and 499 more. In the last case those 499 bytes are 497
    // letters and one whole two-byte character.
    struct Case {
        const char *name;
        std::string subject;
        std::string expect;
        bool notice;
    } cases[] = {
        {"510 together", std::string(500, 's'), prefix + " " + std::string(500, 's'), false},
        {"511 together", std::string(501, 's'), prefix + " " + std::string(499, 's'), true},
        // 497 ASCII, then two-byte characters: the cut falls inside one.
        {"cut at a character", std::string(497, 's') + "\xc3\xa9\xc3\xa9", prefix + " " + std::string(497, 's') + "\xc3\xa9",
         true},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        MailConf conf;
        conf.port = server->Port();
        conf.prefix = prefix;
        WriteMailConf(conf);
        Hash params{{"%SUBJ%", c.subject}};
        BRAXMailSendMessage("Long", &params.h, nullptr, nullptr);
        ASSERT_TRUE(server->WaitForMessages(++n));
        std::string subject = DecodeWord(server->Messages()[n - 1].Header("Subject"));
        EXPECT_EQ(subject, c.expect);
        // Allows one byte more when nothing was cut, because of the blank that the length check
        // leaves out.
        EXPECT_LE(subject.size(), c.notice ? 510u : 511u);
        EXPECT_EQ(LogHas("subject with prefix is too long (>510 char).", "notice"), c.notice);
    }
}

// Checks where the sender's display name comes from: the central management tag wins over a from
// name in the settings, which wins over the host name with the optional mailfrom value.
TEST_F(MailSendTest, DisplayNameChoices)
{
    auto server = Server({});
    // The name for the central management case is read from this package's text file. That case
    // also sets fromName to "Ops" to show that it is not used.
    WriteFile("/var/packages/CMS/target/ui/texts/enu/strings", "[app]\ndisplayname=\"Central Manager\"\n");
    WriteFile(kTemplate, "[cms_relaying_tag]\nSubject: relayed\nbody\n[Plain]\nSubject: s\nbody\n");
    struct Case {
        const char *name;
        const char *tag;
        const char *info;
        const char *fromName;
        const char *expect;
    } cases[] = {
        {"mailfrom set", "Plain", "smtp_mail_enabled=\"yes\"\nmailfrom=\"Storage Unit\"\n", "",
         "\"nas01 - Storage Unit\" <nas@example.com>"},
        {"mailfrom absent: the short host name alone", "Plain", "smtp_mail_enabled=\"yes\"\n", "",
         "\"nas01\" <nas@example.com>"},
        {"from name set", "Plain", "smtp_mail_enabled=\"yes\"\n", "Ops Team", "\"Ops Team\" <nas@example.com>"},
        {"not ASCII: encoded", "Plain", "smtp_mail_enabled=\"yes\"\n", "Speicher \xc3\xbc",
         "=?UTF-8?B?U3BlaWNoZXIgw7w=?= <nas@example.com>"},
        {"central management tag", "cms_relaying_tag", "smtp_mail_enabled=\"yes\"\n", "Ops",
         "\"Central Manager\" <nas@example.com>"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for each case, since mailfrom is present in the first and absent in the
        // others.
        WriteFile("/etc/braxinfo.conf", c.info);
        MailConf conf;
        conf.port = server->Port();
        conf.fromName = c.fromName;
        WriteMailConf(conf);
        BRAXMailSendMessage(c.tag, nullptr, nullptr, nullptr);
        ASSERT_TRUE(server->WaitForMessages(++n));
        // Compares the raw header, not a decoded one, so the quotes around an ASCII name and their
        // absence around an encoded word are checked too.
        EXPECT_EQ(server->Messages()[n - 1].Header("From"), c.expect);
    }
}

// Two sends with the same tag and parameters differ only in who loads the settings, and therefore
// in the template they use.
TEST_F(MailSendTest, CustomTemplateWinsWhenTheSettingsAreLoadedHere)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    // The same section as in the system template but with other words, so the subject tells which
    // file was read.
    WriteFile("/usr/brax/etc/notification/mails", "[DiskWarn]\nSubject: Custom %DISK%\ncustom body\n");
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
    BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
    // A record passed in keeps its own template directory (none: the system's).
    MailRecord m;
    ASSERT_EQ(BRAXMailGet(m.get()), 0);
    // The record comes from BRAXMailGet, which leaves it without a custom template directory, so
    // this send falls back to the system template.
    BRAXMailSendMessage(kTag, &params.h, nullptr, m.get());
    ASSERT_TRUE(server->WaitForMessages(2));
    EXPECT_EQ(DecodeWord(server->Messages()[0].Header("Subject")), "Custom sda");
    EXPECT_EQ(server->Messages()[0].Body(), "custom body\r\n");
    EXPECT_EQ(DecodeWord(server->Messages()[1].Header("Subject")), "Disk sda is failing");
}

// Lets the server keep the client waiting and checks that smtp::Send gives up by itself with an
// error.
TEST_F(MailSendTest, ConversationIsBoundedInTime)
{
    SmtpServerOptions o;
    // The test never creates this file, so whatever waits for the gate goes on waiting.
    o.gate = P("/var/never");
    auto server = Server(o);
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    MailRecord settings;
    ASSERT_EQ(BRAXMailGet(settings.get()), 0);
    BRAXSMTP req{};
    ASSERT_EQ(BRAXMailComposeSMTPStruct("Plain", nullptr, nullptr, settings.get(), nullptr, &req), 0);
    smtp::Options opt;
    // 1.5 seconds keeps the test short; smtp::Options is the way to set it, hence the direct call
    // of Send.
    opt.conversationTimeoutMs = 1500;
    std::string error;
    EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), -1);
    BRAXSMTPFreeBRAXSMTP(&req);
    // The stage in front shows that the conversation got as far as the data before the time ran
    // out.
    EXPECT_EQ(error.rfind("data: ", 0), 0u) << error;
    // Leaves out the first letter, so that "Timeout" and "timeout" both match.
    EXPECT_NE(error.find("imeout"), std::string::npos) << error;
}

// One refused address must not stop the mail for the rest, yet the refusal still has to be
// reported, both by the library and by the command.
TEST_F(MailSendTest, RefusedRecipientDoesNotLoseTheMailForTheOthers)
{
    SmtpServerOptions o;
    // The first address belongs to the default list used by the library send, the second to the
    // list written for the command below.
    o.refuse = {"second@example.com", "refused@example.com"};
    auto server = Server(o);
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    const std::string errFile = "/tmp/braxsmtp_errmsg." + std::to_string(getpid());
    WriteFile(errFile, "");
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
    BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(1));
    // The remaining recipients keep the reversed order, with the refused one simply left out.
    EXPECT_EQ(server->Messages()[0].rcptTos, (std::vector<std::string>{"third@example.com", "first@example.com"}));
    const std::string refusal =
        "recipient: second@example.com refused: 550 5.1.1 <second@example.com>: Recipient address rejected";
    // Logged as an error although the message was delivered to two recipients.
    EXPECT_TRUE(LogHas("Failed to send email. (" + refusal + ")", "err"));
    char text[2048] = {0};
    ASSERT_GT(BLIBCFileGetKeyValue(errFile.c_str(), "smtp_err_msg", text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), refusal);

    // The command's test shows each recipient, and that not all got it.
    WriteFile(kTemplate, "[TestMail]\nSubject: Test\nThis is a test.\n");
    conf.mails = "admin@example.com;refused@example.com";
    WriteMailConf(conf);
    CliResult r = RunBraxnotify({"test", "mail"});
    // A partial delivery counts as a failure in the exit status, even though the server accepted
    // the message.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  recipient refused@example.com refused: 550 5.1.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  recipient admin@example.com accepted: 250 OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("delivered: the server accepted the message for 1 of 2 recipients; refused: "
                         "refused@example.com\n"),
              std::string::npos)
        << r.out;
    ASSERT_TRUE(server->WaitForMessages(2));
    EXPECT_EQ(server->Messages()[1].rcptTos, std::vector<std::string>{"admin@example.com"});
}

// The sink below captures nothing, so it needs a variable it can reach without a capture. It lasts
// beyond one round and is cleared for each case.
std::vector<Attempt> g_attempts;

// Installs a sink that collects the attempts reported by a send, and compares them group by group.
// Recipients with the same outcome share one attempt, and its resend text holds what is needed to
// repeat just that group.
TEST_F(MailSendTest, EachSendIsReportedPerGroupOfRecipientsWithWhatAResendNeeds)
{
    AttemptSink old = SetAttemptSink([](const Attempt &a) { g_attempts.push_back(a); });
    // Puts the old sink back however the test ends, also when an ASSERT returns early.
    auto restore = OnScopeExit([&] { SetAttemptSink(old); });
    SmtpServerOptions o;
    o.refuse = {"second@example.com"};
    o.mechanisms = "LOGIN";
    auto server = Server(o);
    // Kept until the end of the test, so that the port stays reserved for the case that must find
    // no listener.
    RefusedPort closed;
    const int closedPort = closed.Port();
    // The target is for reading and joins addresses with ", ", while the resend's recipient text
    // joins them with ";". An empty detail matches any text, since every string starts with it.
    struct Expect {
        std::string target;
        bool sent;
        std::string stage;
        std::string detail;  // the start of it
        bool transient;
        std::string to;      // of the resend
    };
    // With one refusal among three there are two attempts, the refused group first. When
    // connection or login fails, nobody was reached and all three recipients share one attempt.
    struct Case {
        const char *name;
        int port;
        const char *password;  // nullptr: no authentication
        std::vector<Expect> expect;
    } cases[] = {
        {"one refused, two delivered", server->Port(), nullptr,
         {{"second@example.com", false, "recipient", "550 5.1.1 <second@example.com>", false, "second@example.com"},
          {"third@example.com, first@example.com", true, "done", "250 2.0.0 Ok: queued as BRAX", false,
           "third@example.com;first@example.com"}}},
        {"no connection", closedPort, nullptr,
         {{"third@example.com, second@example.com, first@example.com", false, "connect", "", true,
           "third@example.com;second@example.com;first@example.com"}}},
        {"wrong password", server->Port(), "wrong-pass",
         {{"third@example.com, second@example.com, first@example.com", false, "auth", "535 5.7.8", false,
           "third@example.com;second@example.com;first@example.com"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_attempts.clear();
        MailConf conf;
        conf.port = c.port;
        if (c.password) {
            conf.auth = "yes";
            conf.user = "mailer";
            conf.password = c.password;
        }
        WriteMailConf(conf);
        Hash params{{"%DISK%", "sda"}, {"%TEXT%", "soon"}};
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
        // Must stop here on a different number, because g_attempts[i] is read for each expected
        // entry.
        ASSERT_EQ(g_attempts.size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); ++i) {
            const Attempt &a = g_attempts[i];
            const Expect &e = c.expect[i];
            EXPECT_EQ(a.channel, "mail");
            EXPECT_EQ(a.tag, kTag);
            EXPECT_EQ(a.target, e.target);
            EXPECT_EQ(a.sent, e.sent);
            EXPECT_EQ(a.stage, e.stage);
            EXPECT_EQ(a.detail.rfind(e.detail, 0), 0u) << a.detail;
            // Only the missing connection is marked as transient. The replies 550 and 535 are
            // permanent failures in SMTP, so the same attempt would fail again.
            EXPECT_EQ(a.transient, e.transient);
            Json::Value resend;
            // The resend text is JSON. It repeats the tag and the template parameters, so the mail
            // can be composed again without the original caller.
            ASSERT_TRUE(Json::Reader().parse(a.resend, resend)) << a.resend;
            EXPECT_EQ(resend["tag"].asString(), kTag);
            EXPECT_EQ(resend["textdir"].asString(), "");
            EXPECT_EQ(resend["to"].asString(), e.to);
            EXPECT_EQ(resend["params"]["%DISK%"].asString(), "sda");
            EXPECT_EQ(resend["params"]["%TEXT%"].asString(), "soon");
            // A resend takes the login from the settings, so the password has no place in the
            // stored text.
            EXPECT_EQ(a.resend.find("wrong-pass"), std::string::npos);
        }
    }
}

// Each path in the table cannot be attached for a different reason. The mail still goes out as
// plain text, with a note at the end of the body and an error in the log.
TEST_F(MailSendTest, AnAttachmentThatCannotBeAttachedLeavesANoteAndTheMailGoes)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    WriteFile("/var/secret/root-only", "secret", 0600);
    MakeDir("/var/shared");
    // World-writable with the sticky bit, like /tmp: anyone can place files here, so the owner of
    // a file matters.
    ASSERT_EQ(chmod(P("/var/shared").c_str(), 01777), 0);
    WriteFile("/var/shared/planted.log", "planted");
    // Gives the file to another user. Changing an owner takes root rights, so the test has to run
    // with them.
    ASSERT_EQ(chown(P("/var/shared/planted.log").c_str(), 65534, 65534), 0);
    // The link's target is readable for its owner only. Following the link would mail its content.
    ASSERT_EQ(symlink(P("/var/secret/root-only").c_str(), P("/var/shared/link.log").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so this case also shows
    // that the send does not hang.
    ASSERT_EQ(mkfifo(P("/var/tmp-fifo").c_str(), 0600), 0);
    MakeDir("/var/big");
    WriteFile("/var/big/huge.bin", "");
    // One byte over the limit: 20,971,521. truncate only sets the size, so the file needs hardly
    // any disk space.
    ASSERT_EQ(truncate(P("/var/big/huge.bin").c_str(), 20 * 1024 * 1024 + 1), 0);
    struct Case {
        const char *path;
        const char *reason;
    } cases[] = {
        {"/var/log/gone.log", "it does not exist"},
        {"/var/shared/link.log", "it is a symbolic link"},
        {"/var/shared/planted.log", "it lies in a shared directory and belongs to another user"},
        {"/var/tmp-fifo", "it is not a regular file"},
        {"/var/big/huge.bin", "it is larger than 20 MiB"},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ClearLog();
        Hash params{{"%DISK%", "sda"},
                    {"%TEXT%", "see the log"},
                    {"MAIL_ATTACHMENT_1_FILEPATH", c.path},
                    {"MAIL_ATTACHMENT_1_FILENAME", "report.log"}};
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
        ASSERT_TRUE(server->WaitForMessages(++n));
        SmtpMessage m = server->Messages()[n - 1];
        EXPECT_EQ(m.Header("Content-Type"), "text/plain; charset=utf-8");
        // The part after the last slash, such as "gone.log". The note names the real file and not
        // "report.log", the name asked for in the parameters.
        std::string file = std::string(c.path).substr(std::string(c.path).rfind('/') + 1);
        EXPECT_EQ(m.Body(), "Disk sda reports errors.\r\nsee the log\r\nThe file \"" + file +
                                "\" could not be attached (" + c.reason + ").\r\n");
        // The log has the full path where the mail shows only the file name.
        EXPECT_TRUE(LogHas(std::string("attachment: ") + c.path + " is not attached (" + c.reason + ")", "err"));
    }
    // A file of our own in the shared directory is attached.
    WriteFile("/var/shared/own.log", "own data");
    Hash params{{"%DISK%", "sda"},
                {"%TEXT%", ""},
                {"MAIL_ATTACHMENT_1_FILEPATH", "/var/shared/own.log"},
                {"MAIL_ATTACHMENT_1_FILENAME", "own.log"}};
    BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(++n));
    SmtpMessage m = server->Messages()[n - 1];
    EXPECT_EQ(m.Header("Content-Type").rfind("multipart/mixed; boundary=", 0), 0u);
    // This is the base64 form of "own data", so the content is there and not just an empty part.
    EXPECT_NE(m.data.find("b3duIGRhdGE="), std::string::npos);
}

// Header lines of a header block (CR LF separated).
std::vector<std::string> Lines(const std::string &block)
{
    std::vector<std::string> out;
    // Folded lines are not joined: a continuation is an entry of its own, which is what a check of
    // line lengths needs. A block that ends in CR LF gives no empty last entry.
    for (size_t s = 0, e; s < block.size(); s = e + 2) {
        e = block.find("\r\n", s);
        if (e == std::string::npos)
            e = block.size();
        out.push_back(block.substr(s, e - s));
    }
    return out;
}

// Sends a long non-ASCII subject, a long extra header and three kinds of attachment name, then
// checks both the physical lines and the texts they decode to.
TEST_F(MailSendTest, HeadersAreFoldedSubjectsAndNamesEncodedInShortWords)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    WriteFile(kTemplate, "[Long]\nSubject: %SUBJ%\nbody\n");
    WriteFile("/var/tmp/r.bin", "data");
    // Each repetition has 20 bytes, so the subject has 600 and is cut to 510. That is 25
    // repetitions and 10 ASCII letters, so the cut does not touch a longer character.
    std::string subject;
    for (int i = 0; i < 30; ++i)
        subject += "Plattenfehler \xc3\xa4\xe2\x82\xac ";  // two- and three-byte characters
    std::string words;
    for (int i = 0; i < 150; ++i)
        words += "word" + std::to_string(i) + " ";
    // Drops the last blank, because the header is compared with this text exactly.
    words.pop_back();
    // With no blank in 1,200 characters the name cannot be folded, so it has to be split into
    // numbered pieces.
    std::string longName(1200, 'n');
    struct Case {
        const char *name;
        std::string fileName;
        std::string typeParam;         // expected in the part's unfolded Content-Type
        std::string dispositionParam;  // and Content-Disposition
    } cases[] = {
        {"non-ASCII file name", "Bericht M\xc3\xa4rz.txt", "name=\"=?UTF-8?B?QmVyaWNodCBNw6Ryei50eHQ=?=\"",
         "filename*=UTF-8''Bericht%20M%C3%A4rz.txt"},
        {"a name too long for a line", longName, "", "filename*0*=UTF-8''nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
        {"plain ASCII name as it is", "report.bin", "name=\"report.bin\"", "filename=\"report.bin\""},
    };
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Hash params{{"%SUBJ%", subject},
                    {"MAIL_ATTACHMENT_1_FILEPATH", "/var/tmp/r.bin"},
                    {"MAIL_ATTACHMENT_1_FILENAME", c.fileName}};
        // The string literal is split before "e" because a hex escape takes every hex digit that
        // follows; "\x9fe" would be read as one value.
        Hash headers{{"X-Words", words}, {"X-Note", "Gr\xc3\xb6\xc3\x9f" "e des Volumes"}};
        BRAXMailSendMessageWithHeader("Long", &params.h, nullptr, nullptr, headers.h);
        ASSERT_TRUE(server->WaitForMessages(++n));
        SmtpMessage m = server->Messages()[n - 1];
        // Every line that can be folded is at most 78 characters.
        std::string body = m.Body();
        size_t part2 = body.find("Content-Transfer-Encoding: base64");
        ASSERT_NE(part2, std::string::npos);
        // Goes back from the base64 line to the delimiter before it, then drops the delimiter line
        // and everything after the part's last header.
        std::string partHeaders = body.substr(body.rfind("\r\n--", part2) + 2);
        partHeaders = partHeaders.substr(partHeaders.find("\r\n") + 2);
        partHeaders = partHeaders.substr(0, partHeaders.find("\r\n\r\n") + 2);
        for (const std::string &l : Lines(m.HeaderBlock() + partHeaders)) {
            // 78 characters is the line length the mail format recommends; 998 is its hard limit.
            EXPECT_LE(l.size(), 78u) << l;
        }
        // The decoded texts are the same as before.
        EXPECT_EQ(DecodeWord(m.Header("Subject")), subject.substr(0, 510));
        size_t from = 0;
        std::string subjectHeader = m.Header("Subject");
        while ((from = subjectHeader.find("=?", from)) != std::string::npos) {
            // Starts the search behind the 10 characters of "=?UTF-8?B?", and adds 2 so that end
            // lies after the closing "?=".
            size_t end = subjectHeader.find("?=", from + 10) + 2;
            // 75 characters is the most that RFC 2047 allows for one encoded word.
            EXPECT_LE(end - from, 75u);
            // Each word must decode to valid UTF-8 alone, so no character may be divided between
            // two words.
            EXPECT_TRUE(IsValidUtf8(DecodeWord(subjectHeader.substr(from, end - from))));
            from = end;
        }
        EXPECT_EQ(m.Header("X-Words"), words);
        // Only the word with non-ASCII characters is encoded; the plain words after it stay
        // readable.
        EXPECT_EQ(m.Header("X-Note"), "=?UTF-8?B?R3LDtsOfZQ==?= des Volumes");
        SmtpMessage part;
        // The empty line closes the header block, so the Header helper can be used on a part as on
        // a whole message.
        part.data = partHeaders + "\r\n";
        // Empty for the long name, whose encoded form is spread over several words and is decoded
        // further down.
        if (!c.typeParam.empty()) {
            EXPECT_EQ(part.Header("Content-Type"), "application/octet-stream; " + c.typeParam);
        }
        EXPECT_NE(part.Header("Content-Disposition").find(c.dispositionParam), std::string::npos)
            << part.Header("Content-Disposition");
        if (c.fileName == longName) {
            std::string disposition = part.Header("Content-Disposition"), joined;
            // The pieces look like "filename*0*=...; filename*1*=...". Each value starts two
            // characters after a "*=" and runs to the next semicolon, or to the end for the last
            // piece.
            for (size_t p = 0; (p = disposition.find("*=", p)) != std::string::npos; p += 2) {
                size_t e = disposition.find(';', p);
                joined += disposition.substr(p + 2, e == std::string::npos ? std::string::npos : e - p - 2);
            }
            // The character set is given once, in the first piece, so it appears once in the
            // joined text.
            EXPECT_EQ(joined, "UTF-8''" + longName);
            std::string typeHeader = part.Header("Content-Type");
            // Skips the 6 characters of name=" at the front; the closing quote is cut off in the
            // next line.
            std::string quoted = typeHeader.substr(typeHeader.find("name=\"") + 6);
            EXPECT_EQ(DecodeWord(quoted.substr(0, quoted.size() - 1)), longName);
        }
    }
}

// With an attachment the mail has two levels of headers. Extra Content-* headers describe the text
// and go to its part, the others go to the top, and headers that cannot fit are refused.
TEST_F(MailSendTest, ExtraHeadersGoToTheTopWithAnAttachmentAndOverlongOnesAreRefused)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    WriteFile("/var/tmp/r.bin", "data");
    Hash params{{"%DISK%", "sda"},
                {"%TEXT%", ""},
                {"MAIL_ATTACHMENT_1_FILEPATH", "/var/tmp/r.bin"},
                {"MAIL_ATTACHMENT_1_FILENAME", "r.bin"}};
    // The two long values have no blank to fold at, and at 3,000 and 1,200 characters neither fits
    // into a line of 998.
    Hash headers{{"Reply-To", "ops@example.com"},
                 {"X-Priority", "1"},
                 {"Content-Language", "de"},
                 {"X-Long", std::string(3000, 'a')},
                 {"X-Unfoldable", std::string(1200, 'b')}};
    BRAXMailSendMessageWithHeader(kTag, &params.h, nullptr, nullptr, headers.h);
    ASSERT_TRUE(server->WaitForMessages(1));
    SmtpMessage m = server->Messages()[0];
    EXPECT_EQ(m.Header("Reply-To"), "ops@example.com");
    EXPECT_EQ(m.Header("X-Priority"), "1");
    EXPECT_EQ(m.Header("Content-Language"), "");
    EXPECT_EQ(m.Header("X-Long"), "");
    EXPECT_EQ(m.Header("X-Unfoldable"), "");
    EXPECT_TRUE(LogHas("Refused extra header [X-Long]", "err"));
    EXPECT_TRUE(LogHas("Refused extra header [X-Unfoldable]", "err"));
    // The body part keeps its own Content-* lines, none glued to another.
    std::string body = m.Body();
    SmtpMessage part;
    // Skips the delimiter line at the start of the body, so that the data begins with the headers
    // of the text part.
    part.data = body.substr(body.find("\r\n") + 2);
    EXPECT_EQ(part.Header("Content-Language"), "de");
    EXPECT_EQ(part.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(part.Header("Content-Transfer-Encoding"), "8bit");
    // Checks the other direction too: a top-level header is not repeated in the part.
    EXPECT_EQ(part.Header("Reply-To"), "");
    // Looks for a piece of the value, so a shortened X-Long would be noticed as well.
    EXPECT_EQ(m.data.find("aaaaaaaa"), std::string::npos);
}

// The counterpart to the silent stop with no recipient: an empty stored list ends the send only
// when the caller gives no recipient either.
TEST_F(MailSendTest, AnOverrideRecipientIsWrittenToWithNoStoredList)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    conf.mails = "";
    WriteMailConf(conf);
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};
    BRAXMailSendMessage(kTag, &params.h, "over@example.org", nullptr);
    ASSERT_TRUE(server->WaitForMessages(1));
    EXPECT_EQ(server->Messages()[0].rcptTos, std::vector<std::string>{"over@example.org"});
}

// Writes a standard and a custom TestMail section, then sends once by the command and once by the
// library. Both must use the custom one, so the command tests what real mails will look like.
TEST_F(MailSendTest, CliTestMailSendsTheCustomizedContent)
{
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    WriteFile(kTemplate, "[TestMail]\nSubject: Standard test\nstandard body\n");
    WriteFile("/usr/brax/etc/notification/mails", "[TestMail]\nSubject: Our own test\nour own body\n");
    CliResult r = RunBraxnotify({"test", "mail"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    BRAXMailSendMessage("TestMail", nullptr, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(2));
    for (const SmtpMessage &m : server->Messages()) {
        EXPECT_EQ(DecodeWord(m.Header("Subject")), "Our own test");
        EXPECT_EQ(m.Body(), "our own body\r\n");
    }
}

// Runs the command through a full delivery and then through its failures, with the same server
// throughout. The exit status is 0 for delivered, 1 for not delivered and 2 for wrong usage.
TEST_F(MailSendTest, CliTestMailProvesDeliveryStageByStage)
{
    auto ca = TrustedCa();
    SmtpServerOptions o;
    o.starttls = true;
    o.ca = ca.get();
    o.mechanisms = "LOGIN";
    o.refuse = {"refused@example.com"};
    auto server = Server(o);
    WriteFile(kTemplate, "[TestMail]\nSubject: Test message from %HOSTNAME%\nThis is a test.\n");
    MailConf conf;
    conf.port = server->Port();
    conf.ssl = true;
    conf.auth = "yes";
    conf.user = "mailer";
    conf.password = "s3cret-pass";
    conf.mails = "admin@example.com";
    WriteMailConf(conf);

    CliResult r = RunBraxnotify({"test", "mail"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string port = std::to_string(server->Port());
    // Fragments of the output in the order of the conversation. Parts that vary, such as the
    // greeting and the cipher, lie between them and are not compared.
    std::vector<std::string> expect{
        "settings: server 127.0.0.1 port " + port + ", security STARTTLS required, authentication password as "
            "mailer, password ********\n",
        "from: nas@example.com\nto: admin@example.com\n",
        "  connected to 127.0.0.1 port " + port + " (127.0.0.1): 220 ",
        "  TLS: TLSv1.3, ",
        "; peer verified: /CN=127.0.0.1, issued by /CN=Brax Test CA\n",
        "  authenticated as mailer (LOGIN): 235 2.7.0 Authentication successful\n",
        "  sender nas@example.com accepted: 250 OK\n",
        "  recipient admin@example.com accepted: 250 OK\n",
        "  message accepted: 250 2.0.0 Ok: queued as BRAX1\n",
        "delivered: the server accepted the message\n",
    };
    size_t at = 0;
    for (const auto &e : expect) {
        size_t p = r.out.find(e, at);
        EXPECT_NE(p, std::string::npos) << "missing in order: " << e << "\n" << r.out;
        // The next search starts behind this match, which is what enforces the order. After a miss
        // the position stays, so the later fragments are still checked.
        at = p == std::string::npos ? at : p + e.size();
    }
    ASSERT_TRUE(server->WaitForMessages(1));
    // The host name that replaces %HOSTNAME% is left open; only the text in front of it is
    // compared.
    EXPECT_EQ(DecodeWord(server->Messages()[0].Header("Subject")).rfind("Test message from ", 0), 0u);

    // A refused recipient: exit 1 with the stage and the server's words.
    r = RunBraxnotify({"test", "mail", "--to", "refused@example.com"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  recipient refused@example.com refused: 550 5.1.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAILED at recipient: "), std::string::npos) << r.out;

    // A wrong password.
    conf.password = "wrong-pass";
    WriteMailConf(conf);
    r = RunBraxnotify({"test", "mail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("FAILED at authentication: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << r.out;
    // Looks at both streams of the failed login. The password used before is searched for as well.
    for (const std::string *text : {&r.out, &r.err}) {
        EXPECT_EQ(text->find("wrong-pass"), std::string::npos);
        EXPECT_EQ(text->find("s3cret-pass"), std::string::npos);
    }

    // Mail switched off: nothing sent, and why.
    WriteFile("/etc/braxinfo.conf", "smtp_mail_enabled=\"no\"\n");
    r = RunBraxnotify({"test", "mail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nothing sent: mail notifications are off"), std::string::npos) << r.out;
    // Still only the message of the first run, so none of the failed runs delivered anything.
    EXPECT_EQ(server->Messages().size(), 1u);

    r = RunBraxnotify({"test", "mail", "extra"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: braxnotify test mail [--to ADDR]"), std::string::npos) << r.err;
}

// Each send loads the SMTP library and unloads it again: none of it is
// mapped after the send, and a replaced file is what the next send loads.
TEST_F(MailSendTest, EachSendLoadsTheSmtpLibraryAfreshAndUnloadsIt)
{
    // The real library is copied from here into the test's own directory, so the steps can replace
    // the copy and leave the built file alone.
    const std::string shipped = brax::LibraryDir() + "libbraxsmtp.so";
    const std::string dir = P("/lib/brax");
    const std::string lib = dir + "/libbraxsmtp.so";
    MakeParents(lib);
    // Unlinks first, so each step creates a new file instead of rewriting the old one in place.
    // The output streams are temporaries that close at the end of their statement, so the file is
    // complete when install returns.
    auto install = [&](bool real) {
        ::unlink(lib.c_str());
        if (real) {
            std::ifstream in(shipped, std::ios::binary);
            std::ofstream(lib, std::ios::binary) << in.rdbuf();
        } else {
            std::ofstream(lib, std::ios::binary) << "not a shared object\n";
        }
    };
    brax::SetLibraryDir(dir);
    // Ends the redirection also when an ASSERT leaves the test early, so later tests do not look
    // for the library in this root.
    auto restore = brax::OnScopeExit([] { brax::SetLibraryDir(""); });
    auto server = Server({});
    MailConf conf;
    conf.port = server->Port();
    WriteMailConf(conf);
    Hash params{{"%DISK%", "sda"}, {"%TEXT%", ""}};

    // messagesAfter counts all messages so far: 1, 1, 2. The step with the unusable file adds
    // none, and the last step shows that a failed load does not prevent a later one.
    struct Step {
        const char *name;
        bool realLibrary;
        size_t messagesAfter;
    } steps[] = {{"the shipped library", true, 1}, {"replaced by a file that is no library", false, 1},
                 {"the library put back", true, 2}};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        ClearLog();
        install(s.realLibrary);
        BRAXMailSendMessage(kTag, &params.h, nullptr, nullptr);
        EXPECT_EQ(server->Messages().size(), s.messagesAfter) << ::testing::PrintToString(LogLines());
        // The load error must appear in exactly the step whose file is no library.
        EXPECT_EQ(LogHas("dlopen failed.", "err"), !s.realLibrary);
        // RTLD_NOLOAD loads nothing and returns a handle only if the library is already in the
        // process, so null proves that the send unloaded it.
        void *still = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr);
        // A handle obtained this way counts as a reference, so it is given back to keep the next
        // step independent.
        if (still)
            dlclose(still);
    }
}

}  // namespace
}  // namespace brax::test
