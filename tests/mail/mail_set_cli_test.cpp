// braxnotify mail set on the sample root: the settings written through the
// library, the password from standard input stored only encrypted, and every
// invalid value refused before anything is written.
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <string>
#include <vector>

#include "braxsmtp.h"
#include "mail_fixture.h"
#include "smtp_server.h"
#include "utils/json_io.h"

namespace brax::test {
namespace {

// The enable flag (smtp_mail_enabled) and the mail language (maillang) are kept in this file,
// while the other settings that mail set writes go to kConf. A test that wants to prove nothing
// was written has to compare both.
constexpr const char *kInfo = "/etc/braxinfo.conf";

// The base fixture provides the root and the library helpers. This class lays out the sample root
// in it, because braxnotify needs an appliance's files and outside programs and not just a mail
// configuration.
class MailSetCliTest : public MailTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, as the sample root is built at the place Root() names. A
        // failed ASSERT in SetUp keeps the test body from running on a half-made root.
        MailTest::SetUp();
        ASSERT_TRUE(MakeSampleRoot(Root()));
    }

    // Every outside program of the root records its arguments before it runs.
    void RecordChildArguments()
    {
        // Each program is moved aside to its name plus .real, and a shell script takes its old
        // name. The script appends its own path and arguments as one line to /var/argv.log, then
        // runs the real program, so callers notice no difference.
        for (const char *dir : {"/usr/brax/bin", "/usr/brax/sbin"}) {
            // The names are collected before anything is renamed. Changing a directory while
            // readdir walks it may or may not show the new entries, and a fresh .real file could
            // then be wrapped a second time.
            std::vector<std::string> names;
            // A directory that cannot be opened leaves the list empty, so a root without it is no
            // failure.
            if (DIR *d = ::opendir(P(dir).c_str())) {
                while (const dirent *e = ::readdir(d))
                    if (e->d_name[0] != '.')
                        names.push_back(e->d_name);
                ::closedir(d);
            }
            for (const auto &name : names) {
                const std::string path = std::string(dir) + "/" + name;
                // The rename has to come before InstallProgram, which writes the script under the
                // very name that the real program held.
                ASSERT_EQ(::rename(P(path).c_str(), P(path + ".real").c_str()), 0) << path;
                // exec replaces the shell, so the exit status and the standard streams are those
                // of the real program. The quoted "$@" hands on arguments with blanks unchanged,
                // while $* joins them into a single log line.
                InstallProgram(path, "printf '%s\\n' \"$0 $*\" >>'" + P("/var/argv.log") + "'\nexec '" +
                                         P(path + ".real") + "' \"$@\"");
            }
        }
    }
};

TEST_F(MailSetCliTest, PasswordFromStdinAuthenticatesAndIsStoredOnlyEncrypted)
{
    const std::string secret = "s3cret-pass";
    // The server options hold a pointer to this object. It is declared before the server and so is
    // destroyed after it.
    TestCa ca(P("/var/test-ca"));
    ASSERT_TRUE(ca.ok);
    // The root's certificate bundle is given the test CA, so that the client can verify the
    // certificate the server shows after STARTTLS. Without it the sends below would fail at the
    // TLS stage.
    WriteFile("/etc/ssl/certs/ca-certificates.crt", ca.caPem);
    SmtpServerOptions o;
    o.dir = P("/var/smtp");
    o.starttls = true;
    o.ca = &ca;
    o.mechanisms = "LOGIN,PLAIN";
    o.password = secret;
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    // The recorders go in before the first run, so that the children of set, show, test and send
    // are all logged by the time the log is searched.
    RecordChildArguments();

    // YES, Password, ENU and the blank after the semicolon are on purpose not the stored forms, so
    // the checks below show that set normalizes them. The newline after the secret ends the input
    // line and must not become part of the password.
    CliResult set = RunBraxnotify({"mail", "set", "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                                   "--ssl", "YES", "--auth", "Password", "--user", "mailer", "--password-stdin",
                                   "--from", "nas@example.com", "--to", "admin@example.com; ops@example.com",
                                   "--enable", "--lang", "ENU", "--helo", "nas01.example.com"},
                                  secret + "\n");
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(set.status, -1) << set.failure;
    ASSERT_EQ(set.status, 0) << set.err;
    // The stored forms of the values given in other spellings.
    EXPECT_EQ(ConfValue("eventauth"), "yes");
    EXPECT_EQ(ConfValue("eventusessl"), "yes");
    EXPECT_EQ(ConfValue("eventmails"), "admin@example.com;ops@example.com");
    // The newline at the start of the searched text ties the key to the beginning of a line, so a
    // longer key that ends the same way would not match.
    EXPECT_NE(ReadFile(kConf).find("\nsmtp_helo_name=\"nas01.example.com\"\n"), std::string::npos);
    EXPECT_NE(ReadFile(kInfo).find("smtp_mail_enabled=\"yes\"\n"), std::string::npos);
    EXPECT_NE(ReadFile(kInfo).find("maillang=\"enu\"\n"), std::string::npos);
    const std::string cipher = ConfValue("eventpasscrypted");
    EXPECT_FALSE(cipher.empty());
    char clear[512] = "";
    // Decrypting gives non-zero on success. Comparing the clear text with the secret also shows
    // that the newline from standard input was dropped.
    ASSERT_NE(BLIBCCryptSzDecrypt(cipher.c_str(), clear, sizeof(clear)), 0);
    EXPECT_EQ(std::string(clear), secret);

    CliResult show = RunBraxnotify({"mail", "show"});
    EXPECT_EQ(show.status, 0);
    // The password is shown as a fixed row of asterisks. The recipients are joined with a comma
    // and a blank here, although the file keeps them with a bare semicolon.
    for (const char *line : {"server:         127.0.0.1\n", "auth:           password\n", "password:       ********\n",
                             "ssl:            yes\n", "from mail:      nas@example.com\n",
                             "recipients:     admin@example.com, ops@example.com\n",
                             "helo name:      nas01.example.com\n", "enabled:        yes\n",
                             "language:       enu\n"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << show.out;

    CliResult test = RunBraxnotify({"test", "mail"});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    // The push channel, which this root does not set up, is skipped, not failed.
    CliResult send = RunBraxnotify({"send", "TestMail", "--blocking"});
    EXPECT_EQ(send.status, 0) << send.err;
    EXPECT_NE(send.out.find("\npush system (mobile): skipped: no push service address is configured\n"),
              std::string::npos)
        << send.out;
    // Two messages are due, one from test mail and one from send. Each goes out once with both
    // recipients, not once per recipient.
    ASSERT_TRUE(server.WaitForMessages(2));
    for (const auto &m : server.Messages()) {
        EXPECT_EQ(m.authLogin, "mailer");
        EXPECT_TRUE(m.tls);
        EXPECT_EQ(m.mailFrom, "nas@example.com");
        // The comparison depends on order: the recipients reach the server in reverse of the
        // stored list, which is admin first and then ops.
        EXPECT_EQ(m.rcptTos, (std::vector<std::string>{"ops@example.com", "admin@example.com"}));
    }

    // The secret is in no file, output, log line or child's argument vector.
    EXPECT_EQ(FileHolding(Root(), secret), "");
    EXPECT_TRUE(LogLacks(secret));
    for (const CliResult *r : {&set, &show, &test, &send}) {
        EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
    }
    // Without this check the search for the secret in the children's arguments could pass simply
    // because no child was ever recorded.
    EXPECT_TRUE(Exists("/var/argv.log")) << "the send ran outside programs";

    // A later set without a password keeps the stored cipher text as it is.
    ASSERT_EQ(RunBraxnotify({"mail", "set", "--port", "2525"}).status, 0);
    // The cipher text itself is compared, not the decrypted password, so decrypting and encrypting
    // again with a different result would be noticed.
    EXPECT_EQ(ConfValue("eventpasscrypted"), cipher);
    EXPECT_EQ(ConfValue("eventport"), "2525");
    // An empty HELO name removes the key altogether instead of storing an empty value, which is
    // why the key's name must be absent from the file.
    ASSERT_EQ(RunBraxnotify({"mail", "set", "--disable", "--helo", ""}).status, 0);
    EXPECT_NE(ReadFile(kInfo).find("smtp_mail_enabled=\"no\"\n"), std::string::npos);
    EXPECT_EQ(ReadFile(kConf).find("smtp_helo_name"), std::string::npos);
}

TEST_F(MailSetCliTest, InvalidValuesAreRefusedAndNothingIsWritten)
{
    // A valid set comes first, so that both files have real content. The refusals are then
    // measured against known settings and not against missing files.
    ASSERT_EQ(RunBraxnotify({"mail", "set", "--server", "smtp.example.com", "--auth", "password", "--user", "bob",
                             "--password-stdin", "--to", "a@example.com"},
                            "first-pass\n")
                  .status,
              0);
    const std::string conf = ReadFile(kConf), info = ReadFile(kInfo);
    // The arguments are appended to "mail set", the input is fed to standard input, and the
    // message is a part of the expected error text. The case with a good server and port 99999
    // shows that a valid value is not stored when another one in the same call is refused.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {{"--port", "0"}, "", "the port '0' is out of range (1 to 65535)"},
        {{"--port", "65536"}, "", "the port '65536' is out of range"},
        {{"--port", "25x"}, "", "the port '25x' is not a number"},
        {{"--server", "mail.example.com", "--port", "99999"}, "", "the port '99999'"},
        {{"--ssl", "maybe"}, "", "--ssl 'maybe' is neither yes nor no"},
        {{"--auth", "kerberos"}, "", "--auth 'kerberos' is none of none, password, oauth"},
        {{"--server", "smtp example.com"}, "", "the server 'smtp example.com' holds the character ' '"},
        {{"--server", "-smtp.example.com"}, "", "begins or ends with '-'"},
        {{"--server", "smtp..example.com"}, "", "has an empty label"},
        {{"--from", "nas"}, "", "the sender address 'nas' has no '@'"},
        {{"--from", "nas@"}, "", "needs a name before and a domain after the '@'"},
        {{"--to", "a@example.com;b"}, "", "the recipient 'b' has no '@'"},
        {{"--to", "a@example.com;a@example.com"}, "", "the recipient 'a@example.com' is given twice"},
        {{"--to", "Joe <joe@example.com>"}, "", "holds a blank"},
        {{"--lang", "english"}, "", "is not a three-letter language code"},
        {{"--lang", "zzz"}, "", "the language 'zzz' has no texts on this system"},
        {{"--helo", "nas 01"}, "", "the HELO name 'nas 01'"},
        {{"--enable", "--disable"}, "", "--enable and --disable exclude each other"},
        {{"--password-stdin"}, "", "no SMTP password on standard input"},
        {{"--password-stdin"}, "\n", "no SMTP password on standard input"},
        {{"--auth", "oauth", "--password-stdin"}, "pw\n", "an OAuth account takes no password"},
        {{"--password-stdin"}, std::string(400, 'p') + "\n", "the password is too long to be stored"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"mail", "set"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        CliResult r = RunBraxnotify(args, c.input);
        // Status 2 stands for arguments or input that are refused. A run that starts and then
        // fails, such as a refused recipient in test mail, ends with 1.
        EXPECT_EQ(r.status, 2);
        // Most messages in the table are fragments, so the closing words cannot simply be appended
        // to them. A message ending in ')' is complete: for port 0 the searched text becomes "the
        // port '0' is out of range (1 to 65535); nothing was changed".
        EXPECT_NE(r.err.find(c.message + (c.message.back() == ')' ? "; nothing was changed" : "")),
                  std::string::npos)
            << r.err;
        // Both files are compared whole after each case, so a partial write shows up at the case
        // that caused it.
        EXPECT_EQ(ReadFile(kConf), conf);
        EXPECT_EQ(ReadFile(kInfo), info);
    }
    EXPECT_EQ(RunBraxnotify({"mail", "set"}).status, 2) << "no option";
    EXPECT_EQ(RunBraxnotify({"mail", "set", "--password", "x"}).status, 2) << "no secret in the arguments";
    EXPECT_EQ(ReadFile(kConf), conf);
}

TEST_F(MailSetCliTest, VerboseShowsTheConversationQuietOnlyFailures)
{
    const std::string secret = "s3cret-pass";
    SmtpServerOptions o;
    o.dir = P("/var/smtp");
    // PLAIN is the one mechanism offered, so the conversation must contain AUTH PLAIN, the form
    // that carries user and password together in one encoded string.
    o.mechanisms = "PLAIN";
    o.password = secret;
    // This address is used by the last run of the test, which needs a failure at the recipient
    // stage while the stored recipient is still accepted.
    o.refuse = {"refused@example.com"};
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    CliResult set = RunBraxnotify({"mail", "set", "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                                   "--auth", "password", "--user", "mailer", "--password-stdin", "--from",
                                   "nas@example.com", "--to", "admin@example.com", "--enable"},
                                  secret + "\n");
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(set.status, -1) << set.failure;
    ASSERT_EQ(set.status, 0) << set.err;
    // What the client would send for AUTH PLAIN, and the password alone, encoded.
    const std::string plain = std::string("\0mailer\0", 8) + secret;
    char *b64Plain = SzBase64Encode(plain.data(), static_cast<int>(plain.size()));
    // The password is also encoded by itself, since its encoding is no substring of the longer
    // one. Base64 works in groups of three bytes, and the 8 bytes in front of the password shift
    // it off a group boundary.
    char *b64Secret = SzBase64Encode(secret.data(), static_cast<int>(secret.size()));
    ASSERT_TRUE(b64Plain && b64Secret);
    // The encoded texts are copied into strings here, so the buffers, which belong to the caller,
    // can be freed right away.
    const std::vector<std::string> hidden{secret, b64Plain, b64Secret};
    std::free(b64Plain);
    std::free(b64Secret);

    // The option -v is tried both after the subcommand and in front of it. Lines with > are what
    // the client sends, and lines with < are what the server answers.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"test", "mail", "-v"},
         {"    > EHLO ", "    < 250-", "    > AUTH PLAIN", "    < 235 ", "    > MAIL FROM:<nas@example.com>",
          "    > RCPT TO:<admin@example.com>", "    > DATA\n", "    < 250 ", "delivered: the server accepted"}},
        {{"-v", "send", "TestMail", "--blocking"}, {"    > AUTH PLAIN", "    > MAIL FROM:<nas@example.com>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CliResult r = RunBraxnotify(c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        size_t at = 0;
        for (const auto &line : c.lines) {
            // Each search begins where the previous line was found, so the lines must appear in
            // the listed order. Once one is missing the position is npos, and the lines after it
            // fail as well.
            at = r.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
        }
        for (const auto &h : hidden)
            EXPECT_EQ(r.out.find(h), std::string::npos) << r.out;
    }
    EXPECT_TRUE(LogLacks(secret));
    EXPECT_EQ(RunBraxnotify({"test", "mail"}).out.find("    > "), std::string::npos) << "only with -v";

    CliResult quiet = RunBraxnotify({"-q", "test", "mail"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    // The --to option replaces the stored recipient for this run. The failure appears on the error
    // stream alone, even with -q, and -q works at the end of the line as it does at the start.
    CliResult failed = RunBraxnotify({"test", "mail", "--to", "refused@example.com", "-q"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("FAILED at recipient"), std::string::npos) << failed.err;
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// A secret is never taken from the command line: the option that would
// show it in the process list is answered with its standard-input form.
TEST_F(MailSetCliTest, SecretOptionsPointToTheirStdinForm)
{
    // The sample root has no mail configuration yet. That makes the same check at the end
    // meaningful: a refused option must not even create the file.
    ASSERT_FALSE(Exists(kConf));
    struct Case {
        std::vector<std::string> args;
        const char *hint;
    } cases[] = {
        {{"mail", "set", "--password", "hunter2"}, "use --password-stdin"},
        {{"mail", "set", "--password=hunter2"}, "use --password-stdin"},
        {{"sms", "set", "--password", "hunter2"}, "use --password-stdin"},
        {{"sms", "provider", "add", "acme", "--template", "https://sms.example.com/?t=@@TEXT@@", "--api-key",
          "hunter2"},
         "use --api-key-stdin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        CliResult r = RunBraxnotify(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
        // The error must not repeat the value it was given. This matters most for the
        // --password=hunter2 form, where option and value are a single argument.
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(Exists(kConf));
}

TEST_F(MailSetCliTest, RootThatIsNoDirectoryIsNamed)
{
    const std::string kept = Root();
    // The first path does not exist and the second is an ordinary file. Both have to give the same
    // message with the path as it was set.
    for (const std::string &root : {P("/no/such/root"), P("/etc/braxinfo.conf")}) {
        SCOPED_TRACE(root);
        ASSERT_EQ(::setenv("BRAX_ROOT", root.c_str(), 1), 0);
        CliResult r = RunBraxnotify({"send", "TestMail"});
        // The variable is put back before the results are checked, so a failed check cannot leave
        // later runs pointing at the wrong root.
        ASSERT_EQ(::setenv("BRAX_ROOT", kept.c_str(), 1), 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "braxnotify: BRAX_ROOT=" + root +
                             " is not a directory; lay one out with scripts/make-root.sh ROOT BUILD_DIR\n");
    }
    // A directory without the appliance's settings: the failure names the root.
    MakeDir("/empty-root");
    ASSERT_EQ(::setenv("BRAX_ROOT", P("/empty-root").c_str(), 1), 0);
    CliResult r = RunBraxnotify({"send", "TestMail"});
    ASSERT_EQ(::setenv("BRAX_ROOT", kept.c_str(), 1), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\nbraxnotify: BRAX_ROOT=" + P("/empty-root") +
                         " has no appliance settings (no /etc/braxinfo.conf); lay out a root with "
                         "scripts/make-root.sh ROOT BUILD_DIR\n"),
              std::string::npos)
        << r.err;
}

// test mail records its attempt as the mail channel would, and lists it.
TEST_F(MailSetCliTest, TestMailIsRecordedInTheJournal)
{
    SmtpServerOptions o;
    o.dir = P("/var/smtp");
    // One of the two recipients is refused and the other accepted. The run therefore ends with
    // status 1 although one copy was delivered, and the two attempts get different outcomes.
    o.refuse = {"ops@example.com"};
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(RunBraxnotify({"mail", "set", "--server", "127.0.0.1", "--port", std::to_string(server.Port()), "--ssl",
                             "no", "--auth", "none", "--from", "nas@example.com", "--to",
                             "admin@example.com;ops@example.com", "--enable"})
                  .status,
              0);
    CliResult r = RunBraxnotify({"test", "mail", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Json::Value v;
    ASSERT_TRUE(json::Parse(r.out, v)) << r.out;
    ASSERT_EQ(v["attempts"].size(), 2u) << r.out;
    // The attempts are listed in sending order, which is the reverse of the stored list, so the
    // refused ops address comes first.
    EXPECT_EQ(v["attempts"][0]["target"].asString(), "ops@example.com");
    EXPECT_EQ(v["attempts"][0]["outcome"].asString(), "failed");
    EXPECT_EQ(v["attempts"][0]["stage"].asString(), "recipient");
    EXPECT_EQ(v["attempts"][1]["target"].asString(), "admin@example.com");
    EXPECT_EQ(v["attempts"][1]["outcome"].asString(), "sent");
    EXPECT_EQ(v["attempts"][1]["stage"].asString(), "done");
    CliResult h = RunBraxnotify({"history", "--channel", "mail", "--json"});
    ASSERT_EQ(h.status, 0) << h.err;
    Json::Value rows;
    ASSERT_TRUE(json::Parse(h.out, rows)) << h.out;
    ASSERT_EQ(rows.size(), 2u) << h.out;
    EXPECT_EQ(rows[0]["tag"].asString(), "TestMail");
    // The history starts with the newest entry. The admin attempt was made last and so is the
    // first row, opposite to the order in the output of test mail.
    EXPECT_EQ(rows[0]["target"].asString(), "admin@example.com");
    EXPECT_EQ(rows[1]["target"].asString(), "ops@example.com");
}

// A TLS failure keeps its own reason in the send's lines and the journal,
// not the server's "220 Ready to start TLS" that came before it.
TEST_F(MailSetCliTest, TlsFailureKeepsItsReason)
{
    // This certificate is never added to the root's bundle, so the client has no ground to accept
    // it. Compare the first test, which writes the CA's certificate there before sending.
    TestCa selfSigned(P("/var/self-signed"), true);
    ASSERT_TRUE(selfSigned.ok);
    struct Case {
        const char *name;
        bool starttls;
        const char *reason;
    } cases[] = {
        {"certificate that does not verify", true, "SSL certificate problem: self-signed certificate"},
        {"no STARTTLS offered", false, "the server does not offer STARTTLS, and TLS is required"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServerOptions o;
        // Each case starts its own server with its own directory, smtp-1 and then smtp-2, so
        // neither sees what the other left behind. The port changes as well, which is why mail set
        // runs again in the loop.
        o.dir = P("/var/smtp-" + std::to_string(++n));
        o.starttls = c.starttls;
        o.ca = c.starttls ? &selfSigned : nullptr;
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(RunBraxnotify({"mail", "set", "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                                 "--ssl", "yes", "--auth", "none", "--from", "nas@example.com", "--to",
                                 "admin@example.com", "--enable"})
                      .status,
                  0);
        CliResult r = RunBraxnotify({"send", "TestMail", "--blocking", "--filter", "mail"});
        EXPECT_EQ(r.status, 1);
        const std::string line = std::string("\nmail admin@example.com: failed at tls: ") + c.reason;
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Ready to start TLS"), std::string::npos) << r.out;
        // The limit of one picks the newest row. In the second case the row of the first failure
        // is still in the journal and must not be the one that is checked.
        CliResult h = RunBraxnotify({"history", "--channel", "mail", "--limit", "1"});
        // The newline at the front is dropped because the row may be the first line of the history
        // output.
        EXPECT_NE(h.out.find(line.substr(1)), std::string::npos) << h.out;
        // With --ssl yes a failed TLS start must stop the delivery. A message here would mean that
        // the client had gone on in clear text.
        EXPECT_TRUE(server.Messages().empty());
    }
}

}  // namespace
}  // namespace brax::test
