// Values filled into an HTML mail show as text; every other channel, and a
// plain-text mail, gets them as the caller gave them.
#include <string>
#include <vector>

#include <json/json.h>

#include "../sysnotify/dispatch_fixture.h"
#include "http_server.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

// Runs the send command twice, as an HTML mail and then with MAIL_TYPE=plain, with one value that
// holds both kinds of quote, an ampersand and tags. Each mail is read back from a loopback SMTP
// server right after its run. The SMS and webhook requests of both runs gather on one HTTP server
// and are checked together at the end.
const std::string kValue = "Disk <b>3</b> & <a href=\"http://evil.example/\">click</a> 'x'";
// The ampersand has to be escaped first or in the same pass: done last, it would also change the
// entities just written and this text would not match.
const std::string kEscaped =
    "Disk &lt;b&gt;3&lt;/b&gt; &amp; &lt;a href=&quot;http://evil.example/&quot;&gt;click&lt;/a&gt; &#39;x&#39;";

class HtmlMailTest : public DispatchTest {};

TEST_F(HtmlMailTest, FilledValuesAreEscapedInHtmlMailOnly)
{
    SmtpServerOptions o;
    o.dir = P("/var/smtp-server");
    SmtpServer smtp(o);
    ASSERT_TRUE(smtp.ok());
    HttpServer http;
    MailOn("127.0.0.1", smtp.Port());
    SmsOn(http.Url("/"));
    WebhookOn(http.Url("/"));

    struct Case {
        const char *name;
        std::vector<std::string> extra;
        std::string body;  // what the mail's body shows of the value
    } cases[] = {
        {"html mail", {}, kEscaped},
        {"plain-text mail", {"MAIL_TYPE=plain"}, kValue},
    };
    size_t mails = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"send", "DiskStatusWarning", "%DISKNAME%=" + kValue, "--blocking"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult r = RunBraxnotify(args);
        // The server keeps the mails of both runs, so the count to wait for grows by one a run and
        // back() is this run's mail.
        ASSERT_TRUE(smtp.WaitForMessages(++mails)) << r.out << r.err;
        const SmtpMessage m = smtp.Messages().back();
        // The value itself starts with "Disk", so the word stands twice in the text searched for.
        EXPECT_NE(m.Body().find("Disk " + c.body + " on "), std::string::npos) << m.Body();
        // Headers are not HTML: no entity may show there, even when the body is escaped.
        EXPECT_EQ(m.HeaderBlock().find("&lt;"), std::string::npos) << m.HeaderBlock();
        if (c.body == kEscaped) {
            EXPECT_NE(m.HeaderBlock().find("text/html"), std::string::npos) << m.HeaderBlock();
            EXPECT_EQ(m.Body().find("<a "), std::string::npos) << m.Body();
            EXPECT_EQ(m.Body().find("<b>"), std::string::npos) << m.Body();
        }
    }
    // The SMS and the webhook carry the value as given, each in its own encoding.
    size_t sms = 0, hooks = 0;
    for (const auto &req : http.Requests()) {
        if (req.path == "/sms") {
            ++sms;
            EXPECT_NE(UrlDecode(req.query).find("Disk " + kValue + " warning"), std::string::npos) << req.query;
        } else if (req.path == "/hook") {
            ++hooks;
            Json::Value body;
            std::string errors;
            std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            ASSERT_TRUE(reader->parse(req.body.data(), req.body.data() + req.body.size(), &body, &errors)) << req.body;
            EXPECT_NE(body["text"].asString().find("Disk " + kValue + " warning"), std::string::npos) << req.body;
        }
    }
    // Two runs with one request each for either channel; a retry or a skipped channel changes the
    // count.
    EXPECT_EQ(sms, 2u);
    EXPECT_EQ(hooks, 2u);
}

}  // namespace
}  // namespace brax::test
