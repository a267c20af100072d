// Mail over STARTTLS and implicit TLS verified through the hashed directory
// of the root's CA bundle: a server whose CA the bundle does not hold is
// refused, and trusted once the administrator adds that CA to the bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "common/path.h"
#include "common/trust_store.h"
#include "mail_send_fixture.h"
#include "smtp_internal.h"

namespace brax::test {
namespace {

class SmtpTrustTest : public MailSendTest {};

TEST_F(SmtpTrustTest, PrivateCaAddedToTheBundleIsTrustedAndNoOtherIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the directory is made by root only";
    // Both CAs have the same subject: the lookup by name finds the
    // bundle's, whose key did not sign the server's certificate.
    TestCa known(P("/var/ca-known")), server(P("/var/ca-private"));
    ASSERT_TRUE(known.ok && server.ok);
    struct Case {
        const char *name;
        bool implicitTls;
    } cases[] = {{"STARTTLS", false}, {"implicit TLS", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServerOptions o;
        o.dir = P(std::string("/var/smtp-") + (c.implicitTls ? "tls" : "starttls"));
        o.implicitTls = c.implicitTls;
        o.starttls = !c.implicitTls;
        o.ca = &server;
        SmtpServer peer(o);
        ASSERT_TRUE(peer.ok());
        MailConf conf;
        conf.port = peer.Port();
        conf.ssl = true;
        WriteMailConf(conf);
        MailRecord settings;
        ASSERT_EQ(BRAXMailGet(settings.get()), 0);
        BRAXSMTP req{};
        ASSERT_EQ(BRAXMailComposeSMTPStruct("Plain", nullptr, nullptr, settings.get(), nullptr, &req), 0);
        smtp::Options opt;
        opt.implicitTlsPort = c.implicitTls ? peer.Port() : smtp::kImplicitTlsPort;

        WriteFile(kCaBundleFile, known.caPem);
        std::string error;
        EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), -1);
        EXPECT_EQ(error.rfind("TLS: ", 0), 0u) << error;
        EXPECT_NE(error.find("certificate"), std::string::npos) << error;
        const std::string refusedWith = CurrentTrustStore().caPath;
        EXPECT_FALSE(refusedWith.empty());

        WriteFile(kCaBundleFile, known.caPem + server.caPem);
        std::vector<std::string> transcript;
        opt.transcript = [&](const std::string &l) { transcript.push_back(l); };
        error.clear();
        EXPECT_EQ(smtp::Send(req, [&](const std::string &e) { error = e; }, opt), 0) << error;
        BRAXSMTPFreeBRAXSMTP(&req);
        EXPECT_NE(CurrentTrustStore().caPath, refusedWith);
        ASSERT_TRUE(peer.WaitForMessages(1));
        const std::vector<SmtpMessage> got = peer.Messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].tls);
        EXPECT_EQ(DecodeWord(got[0].Header("Subject")), "Plain subject");
        EXPECT_THAT(transcript, ::testing::Contains(::testing::HasSubstr(
                                    "peer verified: /CN=127.0.0.1, issued by /CN=Brax Test CA")));
    }
}

}  // namespace
}  // namespace brax::test
