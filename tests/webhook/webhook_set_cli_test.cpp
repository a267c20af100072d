// braxnotify webhook add|remove|enable|disable on the sample root: what is
// added reaches the loopback server as given; invalid values are refused
// with the files unchanged; a malformed address shows what is wrong with it.
#include <string>
#include <vector>

#include "http_server.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

// Read in the refusal test beside kConf, since a refused command must leave the disabled hooks'
// file alone too.
constexpr const char *kDisabled = "/usr/brax/etc/braxwebhook.disabled.conf";

// The tests run the real command line tool against files under a sample root and then look at
// three things: the exit status and text, the stored configuration, and what server_ received.
// GoogleTest builds a new fixture object for each test, so server_ starts with no requests and no
// hook carries over in memory from one test to the next.
class WebhookSetCliTest : public WebhookTest {
protected:
    void SetUp() override
    {
        WebhookTest::SetUp();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without its sample files.
        ASSERT_TRUE(MakeSampleRoot(Root()));
    }

    // The TestMail subject as it is sent, spaces replaced by sep.
    std::string Subject(const std::string &sep)
    {
        // The expected text comes from the tool's own rendering, so a reworded TestMail template
        // does not break the tests that compare against it.
        CliResult r = RunBraxnotify({"render", "TestMail"});
        // The leading newline ties the match to the start of a line, so "Subject: " inside another
        // line is not taken.
        const size_t at = r.out.find("\nSubject: ");
        EXPECT_NE(at, std::string::npos) << r.out;
        // 10 is the length of "\nSubject: ", and the search for the end starts at at + 1 to pass
        // over the newline just matched. With at = 20 and the next newline at 45, the subject is
        // the 15 characters from 30. If no newline follows, substr stops at the end of the output.
        std::string s = r.out.substr(at + 10, r.out.find('\n', at + 1) - at - 10);
        // Stepping over the inserted separator matters when sep is itself a space, as in Subject("
        // "): without it the same space would be found again without end. With "%20", "a b"
        // becomes "a%20b" and the search goes on from 4.
        for (size_t p = 0; (p = s.find(' ', p)) != std::string::npos; p += sep.size())
            s.replace(p, 1, sep);
        return s;
    }

    // A missing file gets a text of its own, so a file that a command creates or deletes shows up
    // as a difference just like a changed one.
    std::string Contents(const std::string &path) const { return Exists(path) ? ReadFile(path) : "(none)"; }

    HttpServer server_;
};

// Each case goes the whole way: add the hook, trigger it with `test webhook`, then compare the
// request the server recorded with the one the arguments should give. The stored form is checked
// after the loop, when both hooks are in the file.
TEST_F(WebhookSetCliTest, AddedHooksReachTheServerWithTheirMethodHeaderAndBody)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string requestLine;
        std::vector<std::string> headers;  // after the Host line
        // Empty means that no body is expected, and then no Content-Length line either.
        std::string body;
    } cases[] = {
        {"posted",
         {"--url", server_.Url("/hook/T0ken-path?key=T0ken-q"), "--method", "POST", "--header", "X-Token: T0ken-h",
          "--header", "X-Plain: seen", "--body", "{\"msg\":\"@@TEXT@@\"}", "--sepchar", "_"},
         "POST /hook/T0ken-path?key=T0ken-q HTTP/1.1",
         {"Accept: */*", "Content-Type: application/json", "X-Token: T0ken-h", "X-Plain: seen"},
         "{\"msg\":\"" + Subject("_") + "\"}"},
        {"fetched",
         {"--url", server_.Url("/get?text=@@TEXT@@"), "--method", "get", "--type", "Chat", "--header", "X-Plain: got"},
         "GET /get?text=" + Subject("%20") + " HTTP/1.1",
         {"Accept: */*", "X-Plain: got"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"webhook", "add", c.name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult add = RunBraxnotify(args);
        if (!BraxnotifyBuilt())
            GTEST_SKIP() << "braxnotify not built";
        // Checked ahead of the exit status so that the run's own failure text is printed in this
        // case, not its error output.
        ASSERT_NE(add.status, -1) << add.failure;
        ASSERT_EQ(add.status, 0) << add.err;
        EXPECT_EQ(add.out, "webhook provider " + c.name + " added\n");

        // server_ keeps its requests across the cases, so the count is taken anew each time: 0
        // before "posted", 1 before "fetched".
        const size_t before = server_.Requests().size();
        CliResult test = RunBraxnotify({"test", "webhook", c.name});
        EXPECT_EQ(test.status, 0) << test.out << test.err;
        // Fatal on purpose: back() on an empty list is undefined, and a second request would mean
        // the hook was sent to twice.
        ASSERT_EQ(server_.Requests().size(), before + 1);
        const HttpRequest req = server_.Requests().back();
        EXPECT_EQ(req.requestLine, c.requestLine);
        // The whole list is built in sending order and compared as one, so an extra, missing or
        // reordered header fails. For "fetched" it is Host, Accept and X-Plain, which also shows
        // that a GET gets no Content-Type.
        std::vector<std::string> headers{server_.HostLine()};
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        if (!c.body.empty())
            headers.push_back("Content-Length: " + std::to_string(c.body.size()));
        // The client's own User-Agent line is not what the hook was given.
        std::vector<std::string> received;
        // 11 is the length of "User-Agent:". compare() accepts lines shorter than that and reports
        // them as different, so they are kept.
        for (const auto &line : req.headerLines)
            if (line.compare(0, 11, "User-Agent:") != 0)
                received.push_back(line);
        EXPECT_EQ(received, headers);
        EXPECT_EQ(req.body, c.body);
        // The path, the query and the X-Token value of "posted" all contain "T0ken", so one search
        // covers all three places.
        EXPECT_EQ(test.out.find("T0ken"), std::string::npos) << test.out;
    }

    // Stored in the file's own forms.
    Json::Value root = ReadConf();
    // Given as POST and stored in lower case, while the request line above carries it in upper
    // case.
    EXPECT_EQ(root["posted"]["req_method"].asString(), "post");
    // No --type was given for this hook, so this is the default.
    EXPECT_EQ(root["posted"]["type"].asString(), "webhook");
    // Repeated --header options end up in one string, in the order given, with a carriage return
    // between them.
    EXPECT_EQ(root["posted"]["req_header"].asString(), "X-Token: T0ken-h\rX-Plain: seen");
    // The port is stored as a number of its own, taken from the address given to --url.
    EXPECT_EQ(root["posted"]["port"].asInt(), server_.Port());
    EXPECT_FALSE(root["posted"]["needssl"].asBool());
    EXPECT_EQ(root["fetched"]["req_method"].asString(), "get");
    EXPECT_EQ(root["fetched"]["type"].asString(), "chat");
    // The default separator is stored as a plain space. The %20 seen in the request line therefore
    // comes from building the URL, not from the stored value.
    EXPECT_EQ(root["fetched"]["sepchar"].asString(), " ");

    CliResult show = RunBraxnotify({"webhook", "show", "posted"});
    // Scheme, host and port stay readable, while path and query together shrink to a single mask.
    EXPECT_NE(show.out.find("template:   " + server_.Url("/********") + "\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("X-Token: ********"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find("T0ken"), std::string::npos) << show.out;
}

TEST_F(WebhookSetCliTest, InvalidValuesAreRefusedAndNothingIsWritten)
{
    // One enabled and one disabled hook give both files real contents, so a refused command that
    // emptied or rewrote either would be noticed.
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "kept", "--url", "https://hooks.example.com/a"}).status, 0);
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "off", "--url", "https://hooks.example.com/b"}).status, 0);
    ASSERT_EQ(RunBraxnotify({"webhook", "disable", "off"}).status, 0);
    const std::string conf = Contents(kConf), disabled = Contents(kDisabled);
    struct Case {
        std::vector<std::string> args;
        // Matched as the beginning of the error text, so it may stop early: "the URL has the port
        // 'https'" leaves out the range that the '0' case spells out.
        std::string message;
    } cases[] = {
        {{"add", "h", "--url", "hooks.example.com/services/KEY"}, "the URL has no scheme://host"},
        {{"add", "h", "--url", "ftp://hooks.example.com/x"}, "the URL has the scheme 'ftp' (http or https only)"},
        {{"add", "h", "--url", "https:///x"}, "the URL has no host"},
        {{"add", "h", "--url", "https://hooks example.com/x"}, "the URL holds a blank or a control character"},
        {{"add", "h", "--url", "https://hooks.example.com:0/x"}, "the URL has the port '0' (1 to 65535)"},
        {{"add", "h", "--url", "https://hooks.example.com:https/x"}, "the URL has the port 'https'"},
        {{"add", "h", "--url", "https://hooks..example.com/x"}, "the URL has a host that has an empty label"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--type", "pager"},
         "the type 'pager' is none of webhook, chat, custom"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--method", "DELETE"},
         "the method 'DELETE' is none of POST, GET, PUT"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--header", "Authorization Bearer SEKRET"},
         "the header 'Authorization Bearer ********' is not 'Name: value'"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--header", "X Key: v"},
         "the header 'X Key: ********' has a name that is not an HTTP header name"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--prefix", "a\nb"}, "the prefix holds a control character"},
        {{"add", "h", "--url", "https://hooks.example.com/x", "--sepchar", "123456789"},
         "the separator is longer than 8 bytes"},
        {{"add", "bad/name", "--url", "https://hooks.example.com/x"},
         "the provider name 'bad/name' may hold only letters, digits"},
        {{"add", "", "--url", "https://hooks.example.com/x"}, "the provider name '' must have 1 to 64 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"webhook"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = RunBraxnotify(args);
        // 2 marks arguments that were refused. Further down, 1 marks a well-formed command that
        // could not be carried out, such as removing an unknown provider.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("braxnotify: " + c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; nothing was changed\n"), std::string::npos) << r.err;
        // The malformed header is quoted back in the message, so its last word has to be masked
        // there as well.
        EXPECT_EQ(r.err.find("SEKRET"), std::string::npos);
        // Compared after each case, so that a write is blamed on the arguments that caused it.
        EXPECT_EQ(Contents(kConf), conf);
        EXPECT_EQ(Contents(kDisabled), disabled);
    }
    EXPECT_EQ(RunBraxnotify({"webhook", "add", "h"}).status, 2) << "no --url";
    EXPECT_EQ(RunBraxnotify({"webhook", "remove", "nobody"}).status, 1);
    EXPECT_EQ(Contents(kConf), conf);
    EXPECT_EQ(Contents(kDisabled), disabled);

    // A file with an entry that cannot be read is not rewritten (the entry would be lost).
    WriteFile(kConf, "{\"broken\": {\"port\": \"443\"}}");
    // The port in this entry is a string, while a hook that was added has a number there.
    const std::string broken = ReadFile(kConf);
    CliResult r = RunBraxnotify({"webhook", "add", "h", "--url", "https://hooks.example.com/x"});
    // The arguments are valid this time and the fault lies in the file, hence 1 and not 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not be read; nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(kConf), broken);
}

// Takes one hook through disable, enable and remove, checking at each stage both what the commands
// report and what the server gets.
TEST_F(WebhookSetCliTest, DisabledHooksGetNothingUntilEnabledAgain)
{
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "hook", "--url", server_.Url("/hook")}).status, 0);
    ASSERT_EQ(RunBraxnotify({"webhook", "disable", "hook"}).status, 0);
    // Without a name the test goes to the configured hooks, and a disabled one does not count as
    // configured.
    CliResult test = RunBraxnotify({"test", "webhook"});
    EXPECT_EQ(test.status, 1);
    EXPECT_NE(test.err.find("no webhook providers are configured"), std::string::npos) << test.err;
    // The hook is still listed and can still be shown, marked as disabled, so it can be found and
    // enabled again.
    EXPECT_NE(RunBraxnotify({"webhook", "list"}).out.find(" (disabled)\n"), std::string::npos);
    EXPECT_NE(RunBraxnotify({"webhook", "show", "hook"}).out.find("enabled:    no\n"), std::string::npos);
    // The push channel, not set up here, is skipped and does not fail the send.
    EXPECT_EQ(RunBraxnotify({"send", "TestMail", "--blocking"}).status, 0);
    // Covers both the test and the send above: neither may have reached the server.
    EXPECT_TRUE(server_.Requests().empty());

    ASSERT_EQ(RunBraxnotify({"webhook", "enable", "hook"}).status, 0);
    EXPECT_EQ(RunBraxnotify({"send", "TestMail", "--blocking"}).status, 0);
    // Exactly one request, from the send after enabling; the earlier send is not made up for.
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].requestLine, "POST /hook HTTP/1.1");
    // The default body, since no --body was given. "\\n" in the source is a backslash and an n in
    // the JSON, an escaped newline ahead of the subject.
    EXPECT_EQ(server_.Requests()[0].body, "{\"text\":\"\\n" + Subject(" ") + "\"}");

    CliResult removed = RunBraxnotify({"webhook", "remove", "hook"});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "webhook provider hook removed\n");
    EXPECT_EQ(RunBraxnotify({"webhook", "show", "hook"}).status, 1);
    // The hook was the sole entry, so removing it must leave no member behind.
    EXPECT_TRUE(ReadConf().getMemberNames().empty());
}

TEST_F(WebhookSetCliTest, ShowOfAMalformedAddressTellsWhatIsWrong)
{
    struct Case {
        const char *stored, *shown;
    } cases[] = {
        {"hooks.example.com/services/SEKRET", "not a URL"},
        {"htps://hooks.example.com/services/SEKRET", "htps://hooks.example.com/********"},
        {"https://hooks.example.com:44x/SEKRET", "https://hooks.example.com:44x/********"},
        {"https//hooks.example.com/SEKRET", "not a URL"},
    };
    Json::Value root(Json::objectValue);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        Json::Value js = ProviderJs();
        js["template"] = cases[i].stored;
        // The index ties each entry to its case: hook0 to hook3 are looked up by the same number
        // in the loop below.
        root["hook" + std::to_string(i)] = js;
    }
    WriteConf(root);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].stored);
        CliResult r = RunBraxnotify({"webhook", "show", "hook" + std::to_string(i)});
        EXPECT_EQ(r.status, 0);
        // The closing newline makes the shown value end there, so nothing of the address can
        // follow the mask.
        EXPECT_NE(r.out.find(std::string("template:   ") + cases[i].shown + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("SEKRET"), std::string::npos);
    }
}

TEST_F(WebhookSetCliTest, VerboseSendShowsEachRequestMasked)
{
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "hook", "--url", server_.Url("/hook/T0ken-path"), "--header",
                             "Authorization: Bearer T0ken-b"})
                  .status,
              0);
    // One unbroken piece of output, so the order of request, headers and status is checked too.
    // Content-Type stays readable, while the Authorization value is masked whole, "Bearer"
    // included.
    const std::string shown = "request 1: POST " + server_.Url("/********") +
                              "\n  header: Content-Type: application/json\n  header: Authorization: ********\n"
                              "  status: 200\n";
    // Blocking, and from the channel's own child process.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"send", "TestMail", "--blocking", "-v"},
                                                 std::vector<std::string>{"-v", "send", "TestMail"}}) {
        SCOPED_TRACE(args[0]);
        const size_t before = server_.Requests().size();
        CliResult r = RunBraxnotify(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The second form runs without --blocking, so the request is waited for instead of counted
        // at once. before + 1 makes the wait ask for this round's request and not an earlier one.
        EXPECT_TRUE(server_.WaitForRequests(before + 1));
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("T0ken"), std::string::npos) << r.out;
    }
    // The counterpart: without -v the request trace must not appear at all.
    EXPECT_EQ(RunBraxnotify({"send", "TestMail", "--blocking"}).out.find("request 1:"), std::string::npos);
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// A certificate the trust bundle does not hold: test webhook says at which
// stage the request failed, as a send does.
TEST_F(WebhookSetCliTest, TestNamesTheStageATlsFailureStoppedAt)
{
    // A server of its own, as the one in the fixture does not speak TLS with this certificate.
    HttpServer untrusted(HttpServer::Tls::SelfSigned);
    // Adding succeeds, so the certificate first matters when something is sent.
    ASSERT_EQ(RunBraxnotify({"webhook", "add", "team", "--url", untrusted.Url("/hooks/T000")}).status, 0);
    CliResult r = RunBraxnotify({"test", "webhook", "team"});
    EXPECT_EQ(r.status, 1);
    // The leading newline puts the message at the start of a line. Host and port are named there,
    // but the path, which holds "T000", must not be.
    const std::string failed = "\nwebhook team (127.0.0.1:" + std::to_string(untrusted.Port()) + "): failed at tls: ";
    EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("T000"), std::string::npos) << r.out;
    // The handshake comes before any HTTP, so a failure at that stage leaves the server with no
    // request to record.
    EXPECT_TRUE(untrusted.Requests().empty());
}

}  // namespace
}  // namespace brax::test
