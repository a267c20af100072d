// braxnotify test sms: the TestMail text through the configured provider,
// each request shown with its secrets masked.
#include <ctime>
#include <string>

#include "sms_send_fixture.h"

namespace brax::test {
namespace {

// Runs braxnotify test sms against the fixture's HTTP server and compares the exit status, the
// printed report and the requests that arrived. Configure stores the provider template and
// settings before a run, so changed settings need another Configure call first. The server's
// request list grows through a test, so later steps look at its last entry or compare its size
// with an earlier count. Status 0 means the send worked, 1 that it was refused or never made, and
// 2 a wrong command line.
class SmsTestCliTest : public SmsSendTest {};

TEST_F(SmsTestCliTest, SendsThroughTheProviderAndShowsEachRequestMasked)
{
    const std::string secret = "Pa55-w0rd";
    // Header lines in the template end in \r, so this one string yields both api-key and X-Plain
    // in the report.
    Configure("acme",
              Provider("/send?user=@@USER@@&password=@@PASS@@&to=@@PHONE@@&text=@@TEXT@@", "post",
                       "api-key:@@APIKEY@@\rX-Plain: seen\r", "{\"to\":\"@@PHONE@@\",\"text\":\"@@TEXT@@\"}"),
              {{"passwd", Encrypt(secret)}, {"interval", "5"}});
    const std::string stamp = std::to_string(static_cast<long>(std::time(nullptr)));
    // The stamp holds the current second, so with an interval set this send falls right after
    // another. The same text must still be there after the run.
    WriteFile("/tmp/LastSmsTime.Management", stamp, 0600);  // a message just went
    // Only phone 2 has 15550100 in its query and gets the 500. The reply's second line, "more",
    // must not reach the report, which shows just the first.
    server_.SetHandler([](const HttpRequest &r) {
        return r.query.find("15550100") != std::string::npos ? HttpReply(500, "unknown number\nmore")
                                                              : HttpReply(200, "OK: 1\n");
    });

    CliResult r = RunBraxnotify({"test", "sms"});
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(r.status, -1) << r.failure;
    EXPECT_EQ(r.status, 1) << "phone 2 was refused";
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u) << "sent whatever the rate limit says";
    EXPECT_EQ(ReadFile("/tmp/LastSmsTime.Management"), stamp) << "a test does not count for the rate limit";
    const std::string base = server_.Url("/send");
    // The plus of the number is sent as %2B, while spaces in the text become plus signs. The mask
    // is eight asterisks for the nine-character password and the three-character K3y alike, so it
    // does not give away a length.
    EXPECT_NE(r.out.find("request 1: POST " + base +
                         "?user=joe&password=********&to=%2B886123456789&text=Test+from+nas1\n"
                         "  header: Content-Type: application/json\n"
                         "  header: api-key:********\n"
                         "  header: X-Plain: seen\n"
                         "  status: 200\n"
                         "  answer: OK: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("request 2: POST " + base + "?user=joe&password=********&to=%2B15550100"), std::string::npos);
    EXPECT_NE(r.out.find("  status: 500 (refused)\n  answer: unknown number\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.out.find("K3y"), std::string::npos);

    server_.SetReply(HttpReply(200, "OK"));
    // Without the handler the fixed 200 reply applies, and with phone 2 cleared below nothing is
    // left to fail the run.
    server_.SetHandler(nullptr);
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}});
    r = RunBraxnotify({"test", "sms"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    Configure("acme", Provider("/send?to=@@PHONE@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    Remove("/var/cache/texts");
    // With the cache removed, the subject must come from here: "Web text" arrives as t=Web+text.
    WriteFile("/usr/brax/braxman/webman/texts/enu/mails", "[TestMail]\nSubject: Web text\n");
    r = RunBraxnotify({"test", "sms"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server_.Requests().back().target, "/send?to=%2B886123456789&t=Web+text")
        << "the web texts without a cache";

    Configure("acme", Provider("/send?to=@@PHONE@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    // This takes away the web texts written above, and the cache is already gone, so the command
    // has no text to send and must stop before any request.
    Remove("/usr/brax/braxman");
    size_t before = server_.Requests().size();
    r = RunBraxnotify({"test", "sms"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no request was made"), std::string::npos);
    EXPECT_EQ(server_.Requests().size(), before);
    EXPECT_EQ(RunBraxnotify({"test", "sms", "extra"}).status, 2);
}

// The stored password and API key are masked wherever a template puts
// them, also under names that do not look secret and percent-encoded.
TEST_F(SmsTestCliTest, MasksTheStoredSecretsUnderAnyName)
{
    // The space and the ampersand force percent-encoding: the password travels as Pa55%20w%26rd,
    // so masking the plain form alone would miss it.
    const std::string secret = "Pa55 w&rd";
    Configure("acme", Provider("/send?u=@@USER@@&p=@@ID@@&k=@@APIKEY@@&to=@@PHONE@@", "post", "X-K:@@APIKEY@@\r"),
              {{"passwd", Encrypt(secret)}, {"phone2code", ""}, {"phone2num", ""}});
    server_.SetReply(HttpReply(200, "OK"));

    CliResult r = RunBraxnotify({"test", "sms"});
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(r.status, -1) << r.failure;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(server_.Requests().size(), 1u);
    // The provider must get the real values; the masks belong to the printed report only.
    EXPECT_NE(server_.Requests()[0].target.find("p=Pa55%20w%26rd&k=K3y"), std::string::npos)
        << server_.Requests()[0].target;
    EXPECT_NE(r.out.find("?u=joe&p=********&k=********&to="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  header: X-K:********\n"), std::string::npos) << r.out;
    // Pa55 is the part that encoding leaves unchanged, so this one search finds the password in
    // either form.
    EXPECT_EQ(r.out.find("Pa55"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("K3y"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace brax::test
