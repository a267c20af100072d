// The SMTP conversation against loopback servers that refuse, stall or
// misbehave: what the server received, what the caller was told, and that
// every time limit holds.
#include <algorithm>
#include <chrono>

#include "mail_send_fixture.h"
#include "smtp_internal.h"

namespace brax::test {
namespace {

// Adds to the mail fixture a way to build a request without sending it, so that a test can call
// smtp::Send with its own limits and callbacks.
class SmtpConversationTest : public MailSendTest {
protected:
    // The request the library composes for the stored settings.
    void Compose(BRAXSMTP &req, const char *to = nullptr)
    {
        // The settings are read from the stored configuration, so WriteMailConf must run before
        // Compose. The caller releases req with BRAXSMTPFreeBRAXSMTP. A failed ASSERT here returns
        // from Compose only; the test itself goes on.
        MailRecord settings;
        ASSERT_EQ(BRAXMailGet(settings.get()), 0);
        ASSERT_EQ(BRAXMailComposeSMTPStruct("Plain", nullptr, to, settings.get(), nullptr, &req), 0);
    }
};

TEST_F(SmtpConversationTest, EveryStageIsHeldToItsTimeLimit)
{
    struct Case {
        // The point in the conversation at which the server stops answering.
        const char *stall;
        long conversationMs;
        bool delivered;
        const char *stage;  // error line prefix when not delivered
    } cases[] = {
        // The answer to QUIT is waited for at most the QUIT limit, whatever
        // the conversation's own limit.
        {"quit", smtp::kConversationTimeoutMs, true, nullptr},
        {"ehlo", 2000, false, "connect: "},
        {"rcpt", 2000, false, "recipient: "},
        {"data", 2000, false, "data: "},
        {"eom", 2000, false, "data: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stall);
        SmtpServerOptions o;
        // A directory for each case keeps the commands and messages recorded by one server out of
        // the checks on the next.
        o.dir = P(std::string("/var/smtp-stall-") + c.stall);
        o.stall = c.stall;
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        MailConf conf;
        // The port is known only once the server runs, so the configuration is written after it.
        conf.port = server.Port();
        WriteMailConf(conf);
        BRAXSMTP req{};
        Compose(req);
        smtp::Options opt;
        // Both limits get the same value because a stalled EHLO is reported under "connect: ",
        // while the later stages run under the conversation's limit.
        opt.connectTimeoutMs = c.conversationMs;
        opt.conversationTimeoutMs = c.conversationMs;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        int rc = smtp::Send(req, [&](const std::string &e) { error = e; }, opt);
        // The cast drops the fraction, so 29.9 s counts as 29 and passes, and 30.0 s fails.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        BRAXSMTPFreeBRAXSMTP(&req);
        // A generous bound: well below the conversation's own 60 s.
        EXPECT_LT(seconds.count(), 30);
        if (c.delivered) {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_EQ(server.Messages().size(), 1u);
            // The server had accepted the message and recorded QUIT before it stalled, so the
            // missing answer does not turn a delivery into an error.
            EXPECT_EQ(server.Commands().back(), "QUIT");
        } else {
            EXPECT_EQ(rc, -1);
            // rfind with position 0 matches only at the start, which makes this a prefix test. The
            // stage is null for a delivered case and must not be read there.
            EXPECT_EQ(error.rfind(c.stage, 0), 0u) << error;
            EXPECT_TRUE(server.Messages().empty());
        }
    }
}

TEST_F(SmtpConversationTest, AuthenticationNotOfferedStopsRightAfterEhlo)
{
    // The server options keep only a raw pointer to this CA, so it is declared outside the loop
    // and outlives each server. The client trusts it, so the STARTTLS case gets past the handshake
    // to the missing AUTH.
    auto ca = TrustedCa();
    struct Case {
        const char *name;
        bool starttls;
    } cases[] = {
        {"plain connection", false},
        // AUTH is looked for on the connection after STARTTLS.
        {"after STARTTLS", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        SmtpServerOptions o;
        o.dir = P(std::string("/var/smtp-noauth-") + (c.starttls ? "tls" : "plain"));
        o.starttls = c.starttls;
        o.ca = ca.get();
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        MailConf conf;
        conf.port = server.Port();
        conf.ssl = c.starttls;
        conf.auth = "yes";
        conf.user = "mailer";
        conf.password = "s3cret-pass";
        WriteMailConf(conf);
        BRAXMailSendMessage("Plain", nullptr, nullptr, nullptr);
        EXPECT_TRUE(LogHas("Failed to send email. (authentication: the server offers no authentication", "err"));
        std::vector<std::string> commands = server.Commands();
        // EHLO is said once on a plain connection and again after STARTTLS, hence 1 or 2. STARTTLS
        // itself does not show up in the recorded commands, and as all of them are EHLO, neither
        // credentials nor a sender were sent.
        ASSERT_EQ(commands.size(), c.starttls ? 2u : 1u) << ::testing::PrintToString(commands);
        for (const auto &cmd : commands)
            EXPECT_EQ(cmd.rfind("EHLO ", 0), 0u) << cmd;
        EXPECT_TRUE(server.Messages().empty());
    }
}

TEST_F(SmtpConversationTest, EhloSaysTheFullyQualifiedName)
{
    auto server = Server({});
    struct Case {
        const char *name;
        const char *hostname;
        const char *setting;  // smtp_helo_name, nullptr: absent
        const char *expect;
    } cases[] = {
        {"the host's full name", "nas01.example.com", nullptr, "EHLO nas01.example.com"},
        {"a short host name: the sender's domain", "nas01", nullptr, "EHLO example.com"},
        {"the setting wins", "nas01.example.com", "relay.example.org", "EHLO relay.example.org"},
    };
    // Counts messages over all cases, because they share one server. Each case sends two, so the
    // waits are for 1 and 2, then 3 and 4, then 5 and 6.
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/usr/brax/etc/platform/identity.conf", std::string("hostname=\"") + c.hostname + "\"\n");
        MailConf conf;
        conf.port = server->Port();
        WriteMailConf(conf);
        if (c.setting)
            BLIBCFileSetKeyValue(kConf, BRAX_MAIL_KEY_HELO_NAME, c.setting, "%s=\"%s\"\n");
        BRAXMailSendMessage("Plain", nullptr, nullptr, nullptr);
        ASSERT_TRUE(server->WaitForMessages(++n));
        EXPECT_EQ(server->Commands().front(), c.expect);
        // The command's test sends with the same name.
        WriteFile(kTemplate, "[TestMail]\nSubject: Test\nThis is a test.\n[Plain]\nSubject: s\nplain body\n");
        // The command sends the TestMail section; Plain stays in the template because the next
        // case sends it again.
        CliResult r = RunBraxnotify({"test", "mail"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(server->WaitForMessages(++n));
        std::vector<std::string> commands = server->Commands();
        // One EHLO comes from the library call and one from the command, both with the same name.
        EXPECT_EQ(std::count(commands.begin(), commands.end(), c.expect), 2) << ::testing::PrintToString(commands);
        // Empties the command record for the next case, whose front() would otherwise still be
        // this case's EHLO. The messages stay, which is why n keeps counting.
        Remove("/var/smtp-server/commands");
    }
}

TEST_F(SmtpConversationTest, PeerTextIsEscapedInTheLogAndTheCommandOutput)
{
    SmtpServerOptions o;
    // Only one of the two recipients is refused, so the message still arrives for the other and
    // the wait below ends.
    o.refuse = {"second@example.com"};
    o.refuseReply = "550 no\x1b[2J\x1b]0;owned\x07 such\rX-Forged: line";
    auto server = Server(o);
    MailConf conf;
    conf.port = server->Port();
    conf.mails = "first@example.com;second@example.com";
    WriteMailConf(conf);
    BRAXMailSendMessage("Plain", nullptr, nullptr, nullptr);
    ASSERT_TRUE(server->WaitForMessages(1));
    // Each control byte turns into a backslash, x and two upper-case hex digits: the byte 0x1b
    // becomes \x1B and the CR becomes \x0D. Printable text such as "[2J" stays.
    const std::string escaped = "550 no\\x1B[2J\\x1B]0;owned\\x07 such\\x0DX-Forged: line";
    EXPECT_TRUE(LogHas("recipient: second@example.com refused: " + escaped, "err"));
    // Looks at every line, not just the refusal, since the reply could be logged in more than one
    // place.
    for (const auto &line : LogLines()) {
        EXPECT_EQ(line.find_first_of("\x1b\r\x07"), std::string::npos) << line;
    }

    WriteFile(kTemplate, "[TestMail]\nSubject: Test\nThis is a test.\n");
    CliResult r = RunBraxnotify({"test", "mail"});
    EXPECT_NE(r.out.find("  recipient second@example.com refused: " + escaped + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// SSL on a port other than the implicit-TLS one means STARTTLS: a server
// with TLS from the first byte never greets, and the error says so and
// names the rule instead of a bare time-out.
TEST_F(SmtpConversationTest, ImplicitTlsServerOnAStartTlsPortIsNamed)
{
    TestCa ca(P("/var/test-ca"));
    ASSERT_TRUE(ca.ok);
    SmtpServerOptions o;
    o.dir = P("/var/smtp-implicit");
    // Client and server each wait for the other: the client for a greeting, the server for a TLS
    // handshake. Only the connect limit ends this.
    o.implicitTls = true;
    o.ca = &ca;
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    MailConf conf;
    conf.port = server.Port();
    conf.ssl = true;
    WriteMailConf(conf);
    BRAXSMTP req{};
    Compose(req);
    smtp::Options opt;
    // The limit appears in the expected text: 1000 ms is reported as "within 1 s".
    opt.connectTimeoutMs = 1000;
    std::string error;
    smtp::Outcome outcome;
    opt.outcome = [&](const smtp::Outcome &out) { outcome = out; };
    EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), -1);
    BRAXSMTPFreeBRAXSMTP(&req);
    EXPECT_EQ(error, "connect: the server did not answer as an SMTP server (no greeting within 1 s); a server "
                     "with TLS from the first byte (implicit TLS) is used only on port 465, any other port with SSL "
                     "means STARTTLS")
        << error;
    EXPECT_EQ(outcome.stage, "connect");
    // "connect: " is nine characters long, so what follows it must equal the reply given to the
    // outcome callback.
    EXPECT_EQ(error.substr(9), outcome.reply);
    EXPECT_TRUE(server.Messages().empty());
}

}  // namespace
}  // namespace brax::test
