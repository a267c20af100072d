// The SMTP conversation against loopback servers that refuse, stall or
// misbehave: what the server received, what the caller was told, and that
// every time limit holds.
#include <chrono>

#include "mail_send_fixture.h"
#include "smtp_internal.h"

namespace brax::test {
namespace {

class SmtpConversationTest : public MailSendTest {
protected:
    // The request the library composes for the stored settings.
    void Compose(BRAXSMTP &req, const char *to = nullptr)
    {
        MailRecord settings;
        ASSERT_EQ(BRAXMailGet(settings.get()), 0);
        ASSERT_EQ(BRAXMailComposeSMTPStruct("Plain", nullptr, to, settings.get(), nullptr, &req), 0);
    }
};

TEST_F(SmtpConversationTest, EveryStageIsHeldToItsTimeLimit)
{
    struct Case {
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
        {"eom", 2000, false, "data: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stall);
        SmtpServerOptions o;
        o.dir = P(std::string("/var/smtp-stall-") + c.stall);
        o.stall = c.stall;
        SmtpServer server(o);
        ASSERT_TRUE(server.ok());
        MailConf conf;
        conf.port = server.Port();
        WriteMailConf(conf);
        BRAXSMTP req{};
        Compose(req);
        smtp::Options opt;
        opt.connectTimeoutMs = c.conversationMs;
        opt.conversationTimeoutMs = c.conversationMs;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        int rc = smtp::Send(req, [&](const std::string &e) { error = e; }, opt);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        BRAXSMTPFreeBRAXSMTP(&req);
        // A generous bound: well below the conversation's own 60 s.
        EXPECT_LT(seconds.count(), 30);
        if (c.delivered) {
            EXPECT_EQ(rc, 0) << error;
            EXPECT_EQ(server.Messages().size(), 1u);
            EXPECT_EQ(server.Commands().back(), "QUIT");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error.rfind(c.stage, 0), 0u) << error;
            EXPECT_TRUE(server.Messages().empty());
        }
    }
}

}  // namespace
}  // namespace brax::test
