// SMS delivery (version 2) against the loopback server: the text in the
// provider's form, the phone forms, the URL, header and body fills, and the
// forking forms.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <json/json.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/attempt.h"
#include "sms/sms_resend.h"

#include "sms_send_fixture.h"

namespace brax::test {
namespace {

// Sends SMS messages through the library's entry points to a loopback HTTP server and compares the
// requests that arrive with the expected URLs, headers and bodies. A test writes the settings with
// Configure, or passes its own record, calls a sending function and then reads server_.Requests().
// That list keeps growing within a test, so loops measure from the count taken before the call.
// Table rows such as Case hold what differs from the fixture's settings together with the expected
// result. Tests that look at attempts install a sink for the call and put the old one back
// afterwards.
struct Case {
    const char *name;
    std::string server = "acme";
    std::string query = "/send?to=@@PHONE@@&text=@@TEXT@@";
    std::string method = "get";
    std::string header;
    std::string body;
    // Only the pointer is kept, so a subject built at run time must outlive the row; the long
    // subjects below are static strings for this reason.
    const char *subject = "Hi";
    // Third argument of BRAXSysNotifySms. The rows expect 0 to send the bare number, 1 to put a
    // plus before it, and 2 to decide for each phone from /etc/braxinfo.conf.
    int format = 0;
    Pairs conf;
    std::string info;  // extra lines of /etc/braxinfo.conf
    // One entry per expected request, in sending order. The size is also the expected number of
    // requests, so a phone that is left out or sent twice fails the row.
    std::vector<std::string> targets;
    // May be shorter than targets: a body is compared only where an entry exists, so rows that
    // leave this empty do not check bodies at all.
    std::vector<std::string> bodies;
};

TEST_F(SmsSendTest, RequestCases)
{
    // Blanks the code and number of phone two, so that a row using it expects one request instead
    // of two.
    const Pairs onePhone{{"phone2code", ""}, {"phone2num", ""}};
    std::vector<Case> cases;
    {
        Case c;
        c.name = "clickatell gets the Unicode form and mark";
        c.server = "clickatell";
        c.conf = onePhone;
        // Each character becomes four hex digits of its UTF-16 unit: H is 0048 and i is 0069,
        // which gives 00480069.
        c.targets = {"/send?to=886123456789&text=00480069&unicode=1"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "clickatell: a character beyond ASCII in UTF-16BE";
        c.server = "clickatell";
        c.subject = "\xC3\xA9!";
        c.conf = onePhone;
        // The bytes C3 A9 are the UTF-8 form of U+00E9, so they give the single unit 00E9; the
        // exclamation mark follows as 0021.
        c.targets = {"/send?to=886123456789&text=00E90021&unicode=1"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "clickatell-2017 is sent as it is";
        c.server = "clickatell-2017";
        c.subject = "Hi there";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=Hi%20there"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 1: %2B in the URL, + in the body";
        c.method = "post";
        c.body = "{\"to\":\"@@PHONE@@\",\"text\":\"@@TEXT@@\"}";
        c.format = 1;
        c.conf = onePhone;
        // In a query a literal plus is commonly read as a space, so the URL needs %2B, while the
        // JSON body carries the plus itself.
        c.targets = {"/send?to=%2B886123456789&text=Hi"};
        c.bodies = {"{\"to\":\"+886123456789\",\"text\":\"Hi\"}"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 2: plus unless the prefix key is present and empty";
        c.format = 2;
        // Phone one has its key with an empty value and loses the plus. Phone two has no key at
        // all and keeps it, so an absent key and an empty one must stay distinguishable.
        c.info = "sms_phone1_prefix=\"\"\n";
        c.targets = {"/send?to=886123456789&text=Hi", "/send?to=%2B15550100&text=Hi"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "format 2: a prefix key with a value keeps the plus";
        c.format = 2;
        c.info = "sms_phone1_prefix=\"x\"\nsms_phone2_prefix=\"\"\n";
        c.targets = {"/send?to=%2B886123456789&text=Hi", "/send?to=15550100&text=Hi"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "a&b c: encoded in the URL, raw in a form body";
        c.method = "post";
        c.subject = "a&b c";
        c.body = "to=@@PHONE@@&text=@@TEXT@@";
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=a%26b%20c"};
        c.bodies = {"to=886123456789&text=a&b c"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "every placeholder; carriage returns removed from the text";
        c.query = "/s?u=@@USER@@&p=@@PASS@@&f=@@FROM@@&i=@@ID@@&k=@@APIKEY@@&s=@@SENDER@@&t=@@TEXT@@&n=@@PHONE@@";
        c.subject = "x\r\ny";
        c.conf = With(onePhone, "user", "j e");
        // The carriage return is dropped and the line feed stays as %0A. FROM yields the same
        // value as USER, and ID the same as PASS, so changing the user shows up in two places.
        c.targets = {"/s?u=j%20e&p=pw&f=j%20e&i=pw&k=K3y&s=NAS&t=x%0Ay&n=886123456789"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "a phone holding & and #: every byte but a digit encoded in the URL";
        c.conf = With(onePhone, "phone1num", "123&x=1#f");
        // The digits 123 and 1 stay, while the letters x and f, which ordinary percent-encoding
        // leaves alone, become %78 and %66. The number therefore cannot add a parameter or start a
        // fragment.
        c.targets = {"/send?to=886123%26%78%3D1%23%66&text=Hi"};
        cases.push_back(c);
    }
    static const std::string x600(600, 'x');
    {
        Case c;
        c.name = "clickatell: 600 characters in the Unicode form go out whole";
        c.server = "clickatell";
        c.subject = x600.c_str();
        c.conf = onePhone;
        std::string hex;
        // The letter x is 0078, so 600 characters grow to 2400 hex digits. The expected URL holds
        // all of them, which shows that the text limit does not apply to the converted form.
        for (int i = 0; i < 600; ++i)
            hex += "0078";
        c.targets = {"/send?to=886123456789&text=" + hex + "&unicode=1"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "clickatell: invalid UTF-8 becomes U+FFFD before the conversion";
        c.server = "clickatell";
        c.subject = "\xC3(\xFF";
        c.conf = onePhone;
        // C3 lacks its continuation byte and FF can never occur in UTF-8, so each becomes FFFD.
        // The parenthesis between them is valid and survives as 0028.
        c.targets = {"/send?to=886123456789&text=FFFD0028FFFD&unicode=1"};
        cases.push_back(c);
    }
    // 1022 letters and a two-byte character make 1024 bytes. A cut at 1023 would keep the lone
    // byte C3, so the whole character has to go and 1022 bytes remain.
    static const std::string cutInside = std::string(1022, 'a') + "\xC3\xA9";
    {
        Case c;
        c.name = "the 1023-byte cut never splits a character";
        c.subject = cutInside.c_str();
        c.conf = onePhone;
        c.targets = {"/send?to=886123456789&text=" + std::string(1022, 'a')};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "hash and plus of the text encoded";
        c.subject = "RAID#2 C++";
        c.conf = onePhone;
        // Unencoded, the hash would end the query as a fragment and each plus could be read as a
        // space: # becomes %23 and + becomes %2B.
        c.targets = {"/send?to=886123456789&text=RAID%232%20C%2B%2B"};
        cases.push_back(c);
    }
    {
        Case c;
        c.name = "two phones: two requests differing in the number";
        c.targets = {"/send?to=886123456789&text=Hi", "/send?to=15550100&text=Hi"};
        cases.push_back(c);
    }

    // Every row rewrites both /etc/braxinfo.conf and the settings file, so prefix keys or blanked
    // phones from one row do not reach the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_.SetReply(HttpReply(200, "OK"));
        WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\n" + c.info);
        Configure(c.server, Provider(c.query, c.method, c.header, c.body), c.conf);
        size_t before = server_.Requests().size();
        // The temporary record lives until the end of this statement, which is long enough because
        // the argument 1 makes the call finish its requests before it returns.
        BRAXSysNotifySms(Subject(c.subject).get(), 1, c.format);
        auto reqs = server_.Requests();
        // Must stay an ASSERT: the loop below indexes reqs by the size of targets and would run
        // past the end if fewer requests had arrived.
        ASSERT_EQ(reqs.size() - before, c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i) {
            EXPECT_EQ(reqs[before + i].target, c.targets[i]);
            EXPECT_EQ(reqs[before + i].method, c.method == "post" ? "POST" : "GET");
            if (i < c.bodies.size()) {
                EXPECT_EQ(reqs[before + i].body, c.bodies[i]);
            }
        }
    }
}

TEST_F(SmsSendTest, HeaderCarriesRawValuesAndThePhoneWithItsPlus)
{
    // Carriage returns separate the header lines in the template, and the space after the colon is
    // optional, as X-Key shows.
    Configure("acme", Provider("/h", "post", "X-User: @@USER@@\rX-Key:@@APIKEY@@\rX-To: @@PHONE@@\r",
                               "text=@@TEXT@@"),
              {{"phone2code", ""}, {"phone2num", ""}, {"user", "a&b c"}});
    BRAXSysNotifySms(Subject("Hi").get(), 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-User"), "a&b c");
    EXPECT_EQ(reqs[0].Header("X-Key"), "K3y");
    EXPECT_EQ(reqs[0].Header("X-To"), "+886123456789");
    // The header template names no Content-Type, so this value is the one the sender supplies
    // itself for the post.
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST_F(SmsSendTest, JsonBodyStaysValidAndHoldsTheTextExactly)
{
    // Holds what could break a JSON string or add to the object: quotes, a backslash, a newline, a
    // tab and a whole object. The test parses the body and compares values, so any valid way of
    // escaping passes.
    const std::string text = "say \"hi\" \\ back\nline two\tend {\"x\":1}";
    Configure("SendinBlue-v3",
              Provider("/v3/sms", "post", "api-key:@@APIKEY@@\r",
                       "  {\"sender\":\"@@SENDER@@\",\"recipient\":\"@@PHONE@@\",\"content\":\"@@TEXT@@\"}"),
              {{"phone2code", ""}, {"phone2num", ""}, {"sender", "N\"A\\S"}});
    BRAXSysNotifySms(Subject(text.c_str()).get(), 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const std::string &body = reqs[0].body;
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &root, &errs)) << body << errs;
    EXPECT_EQ(root["content"].asString(), text);
    EXPECT_EQ(root["sender"].asString(), "N\"A\\S");
    EXPECT_EQ(root["recipient"].asString(), "+886123456789");
    // Sender, recipient and content make three. Had a quote in the text ended its string early,
    // the extra x could have shown up as a fourth member.
    EXPECT_EQ(root.size(), 3u) << "no member injected";
    EXPECT_EQ(reqs[0].Header("api-key"), "K3y");
}

TEST_F(SmsSendTest, FailureOnPhoneOneStillTriesPhoneTwo)
{
    int n = 0;
    std::mutex mu;
    // The first request gets 500 and later ones 200. The counter is shared between calls of the
    // handler, hence the lock.
    server_.SetHandler([&](const HttpRequest &) {
        std::lock_guard<std::mutex> lock(mu);
        return HttpReply(n++ == 0 ? 500 : 200, "answer");
    });
    Configure("acme", Provider("/send?to=@@PHONE@@"));
    BRAXSysNotifySms(Subject("Hi").get(), 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/send?to=15550100");
    // The two log checks belong together: the failure must be logged for phone one, and must not
    // be carried over to the phone whose request succeeded.
    EXPECT_TRUE(LogHas("Failed to exec CURL GET on phone1", "err"));
    EXPECT_FALSE(LogHas("Failed to exec CURL GET on phone2"));
}

TEST_F(SmsSendTest, TagTextWithTheProvidersSeparator)
{
    struct TagCase {
        const char *name;
        std::string server;
        std::string lang;
        std::string target;
    } cases[] = {
        {"other provider: English text, spaces as sepchar", "acme", "ger", "/t?x=Test+from+nas1"},
        {"clickatell-2017: the mail language's text", "clickatell-2017", "ger", "/t?x=Test+von+nas1"},
    };
    // Only the mail language differs from the English text here. Both rows set ger, so the first
    // proves that acme ignores maillang and the second that clickatell-2017 follows it.
    WriteFile("/var/cache/texts/ger/mails", "[TestMail]\nSubject: Test von %HOSTNAME%\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/etc/braxinfo.conf", "maillang=\"" + c.lang + "\"\n");
        Configure(c.server, Provider("/t?x=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
        size_t before = server_.Requests().size();
        BRAXSmsSendMessage_v2("TestMail", nullptr, nullptr, 1, 0);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().target, c.target);
    }
}

TEST_F(SmsSendTest, TagTextKeepsTheSeparatorAndEncodesTheRest)
{
    WriteFile("/var/cache/texts/enu/mails", "[TestMail]\nSubject: RAID#2 C++ on %HOSTNAME%\n");
    Configure("acme", Provider("/t?x=@@TEXT@@", "post", "X-T: @@TEXT@@", "{\"t\":\"@@TEXT@@\"}"),
              {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSmsSendMessage_v2("TestMail", nullptr, nullptr, 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Spaces turn into the separator, which stays a plain plus, while the text's own plus signs
    // become %2B. That keeps the two apart in the URL: C++ followed by a space reads C%2B%2B+.
    EXPECT_EQ(reqs[0].target, "/t?x=RAID%232+C%2B%2B+on+nas1");
    // Headers and bodies are not percent-encoded, so the two plus signs of the text and the
    // separator stand side by side as three.
    EXPECT_EQ(reqs[0].Header("X-T"), "RAID#2+C+++on+nas1");
    EXPECT_EQ(reqs[0].body, "{\"t\":\"RAID#2+C+++on+nas1\"}");
}

TEST_F(SmsSendTest, NothingGoesToStandardOutput)
{
    Configure("clickatell", Provider("/send?to=@@PHONE@@&text=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    // Flushes what is already buffered to the real output; otherwise it would land in the captured
    // file and fail the comparison.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const std::string captured = P("/stdout");
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Checked before descriptor 1 is replaced, so a failed open ends the test with standard output
    // still in place.
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    BRAXSysNotifySms(Subject("bad \x84 byte").get(), 1, 0);
    // Pushes out anything the call left in the stdio buffer while descriptor 1 still points at the
    // file. Flushed after the restore, such output would escape the check.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(ReadFile("/stdout"), "");
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target,
              "/send?to=886123456789&text=0062006100640020FFFD00200062007900740065&unicode=1");
}

TEST_F(SmsSendTest, JsonBodyOfInvalidUtf8ParsesStrictly)
{
    Configure("SendinBlue-v3",
              Provider("/v3/sms", "post", "", "{\"sender\":\"@@SENDER@@\",\"content\":\"@@TEXT@@\"}"),
              {{"phone2code", ""}, {"phone2num", ""}, {"sender", "N\xE9S"}});
    BRAXSysNotifySms(Subject("bad \xC3\x28 end\xF0\x9F").get(), 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &body = reqs[0].body;
    json_tokener *tok = json_tokener_new();
    // Strict mode with UTF-8 validation makes the parser refuse a body that still holds the
    // invalid bytes, so a successful parse is itself part of the test.
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object *root = json_tokener_parse_ex(tok, body.c_str(), static_cast<int>(body.size()));
    EXPECT_EQ(json_tokener_get_error(tok), json_tokener_success) << body;
    json_tokener_free(tok);
    ASSERT_NE(root, nullptr);
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "content", &v));
    // EF BF BD is U+FFFD in UTF-8. C3 before the parenthesis gives one, and the cut-off sequence
    // F0 9F at the end gives two, one for each byte.
    EXPECT_STREQ(json_object_get_string(v), "bad \xEF\xBF\xBD( end\xEF\xBF\xBD\xEF\xBF\xBD");
    ASSERT_TRUE(json_object_object_get_ex(root, "sender", &v));
    EXPECT_STREQ(json_object_get_string(v), "N\xEF\xBF\xBDS");
    // Frees the whole tree. The values fetched into v are borrowed from root, so they must not be
    // released separately or used after this.
    json_object_put(root);
}

TEST_F(SmsSendTest, RequestOverItsBoundGoesWithTheTextCut)
{
    // The template's fixed characters take 15 bytes, so the full body would be 15 + 7500 + 1000 =
    // 8515 bytes, at least 323 over the bound of 8192.
    const std::string sender(7500, 'S');
    Configure("acme", Provider("/s", "post", "", "{\"s\":\"@@SENDER@@\",\"t\":\"@@TEXT@@\"}"),
              {{"phone2code", ""}, {"phone2num", ""}, {"sender", sender}});
    const std::string text(1000, 't');
    BRAXSysNotifySms(Subject(text.c_str()).get(), 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_LE(reqs[0].body.size(), 8192u);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    const std::string &body = reqs[0].body;
    ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &root, &errs)) << errs;
    EXPECT_EQ(root["s"].asString(), sender);
    const std::string sent = root["t"].asString();
    EXPECT_FALSE(sent.empty());
    EXPECT_LT(sent.size(), text.size());
    // What was sent has to be a beginning of the text: bytes may be lost only at its end, and the
    // sender above stays whole.
    EXPECT_EQ(text.compare(0, sent.size(), sent), 0);
    EXPECT_TRUE(LogHas("so that the request fits 8192 bytes", "warning"));
}

std::vector<Attempt> gAttempts;
void Collect(const Attempt &a) { gAttempts.push_back(a); }

TEST_F(SmsSendTest, EachPhoneIsOneAttemptThatCanBeSentAgain)
{
    // Phone one is recognised by its encoded plus and fails. The answer deliberately repeats the
    // API key and holds a line break, which gives the masking and single-line checks on detail
    // something to find.
    server_.SetHandler([](const HttpRequest &r) {
        return r.query.find("to=%2B886") != std::string::npos ? HttpReply(500, "key K3y\nrefused")
                                                                : HttpReply(200, "OK");
    });
    Configure("acme", Provider("/send?k=@@APIKEY@@&to=@@PHONE@@&text=@@TEXT@@", "post", "",
                               "{\"to\":\"@@PHONE@@\",\"text\":\"@@TEXT@@\"}", "_"));
    gAttempts.clear();
    AttemptSink old = SetAttemptSink(Collect);
    BRAXSmsSendMessage_v2("TestMail", nullptr, nullptr, 1, 1);
    // Restored before the first ASSERT, since a failing ASSERT leaves the function and would leave
    // Collect installed for later tests.
    SetAttemptSink(old);
    ASSERT_EQ(gAttempts.size(), 2u);
    const Attempt &a1 = gAttempts[0], &a2 = gAttempts[1];
    EXPECT_EQ(a1.channel, "sms");
    // The masked form keeps the last three digits and the length, plus included: +886123456789 has
    // 13 characters, hence ten stars and 789.
    EXPECT_EQ(a1.target, "**********789");
    EXPECT_EQ(a2.target, "******100");
    EXPECT_EQ(a1.tag, "TestMail");
    EXPECT_FALSE(a1.sent);
    EXPECT_TRUE(a1.transient);
    EXPECT_EQ(a1.stage, "http");
    // A search that may match only at position 0, so the detail must begin with the status line.
    EXPECT_EQ(a1.detail.rfind("HTTP/1.1 500 ", 0), 0u) << a1.detail;
    EXPECT_EQ(a1.detail.find("K3y"), std::string::npos) << "the API key is masked: " << a1.detail;
    EXPECT_EQ(a1.detail.find('\n'), std::string::npos);
    EXPECT_TRUE(a2.sent);
    EXPECT_EQ(a2.stage, "done");
    EXPECT_FALSE(a2.transient);

    Json::Value resend;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    ASSERT_TRUE(reader->parse(a1.resend.data(), a1.resend.data() + a1.resend.size(), &resend, &errs));
    // The text is stored with its spaces and the separator beside it, so a retry can apply the
    // separator again and arrive at Test_from_nas1.
    EXPECT_EQ(resend["text"].asString(), "Test from nas1");
    EXPECT_EQ(resend["separator"].asString(), "_");
    EXPECT_EQ(resend["phone"].asString(), "+886123456789");
    EXPECT_EQ(resend["tag"].asString(), "TestMail");
    EXPECT_EQ(resend["kind"].asInt(), 1);

    // The retry sends the same request to that one phone.
    const HttpRequest first = server_.Requests()[0];
    EXPECT_EQ(first.target, "/send?k=K3y&to=%2B886123456789&text=Test_from_nas1");
    server_.SetHandler([](const HttpRequest &) { return HttpReply(200, "OK"); });
    Attempt again;
    EXPECT_TRUE(brax::sms::SmsResend(a1.resend, &again));
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].target, first.target);
    EXPECT_EQ(reqs[2].body, first.body);
    EXPECT_TRUE(again.sent);
    EXPECT_EQ(again.target, "**********789");
    Attempt bad;
    // A record without the needed members fails while the request is being composed; the unchanged
    // count of three shows that nothing was sent.
    EXPECT_FALSE(brax::sms::SmsResend("{}", &bad));
    EXPECT_EQ(bad.stage, "compose");
    EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(SmsSendTest, CallerRecordIsUsedAsGiven)
{
    // The record points into this string and the arrays below, so they must stay alive and
    // unchanged for as long as rec is in use.
    std::string tmpl = server_.Url("/r?to=@@PHONE@@&t=@@TEXT@@&k=@@APIKEY@@");
    char provider[] = "mine", sep[] = "_", user[] = "u", pw[] = "p", ph1[] = "4912", ph2[] = "", method[] = "get",
         empty[] = "", key[] = "KK", sender[] = "S";
    BRAXSMS_V2 rec{provider, tmpl.data(), sep, user, pw, ph1, ph2, 443, 1, 0, 0, nullptr,
                   method,   empty,       empty, key, sender};
    BRAXSmsSendMessage_v2("TestMail", nullptr, &rec, 0, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The key KK arrives as given, without the decryption that a stored api_key goes through, and
    // the empty second phone produces no request.
    EXPECT_EQ(reqs[0].target, "/r?to=4912&t=Test_from_nas1&k=KK");
    EXPECT_FALSE(Exists(kConf)) << "the stored settings were not read";

    // A null member makes the record unusable: the call logs an error and the request count stays
    // at one.
    rec.szSender = nullptr;
    BRAXSmsSendMessage_v2("TestMail", nullptr, &rec, 0, 0);
    EXPECT_EQ(server_.Requests().size(), 1u);
    EXPECT_TRUE(LogHas("Failed to get SMS setting.[0x0D00", "err"));
}

TEST_F(SmsSendTest, NothingIsSentForBadInput)
{
    // The stored settings are complete, so a refusal below comes from the argument and not from a
    // missing provider or phone.
    Configure("acme", Provider("/send?to=@@PHONE@@"));
    struct Bad {
        const char *name;
        std::function<void()> call;
        const char *log;
    } cases[] = {
        {"NULL record", [] { BRAXSysNotifySms(nullptr, 1, 0); }, "pNString invalid."},
        {"invalid record",
         [&] {
             NStringPtr n = Subject("x");
             n->valid = 0;
             BRAXSysNotifySms(n.get(), 1, 0);
             n->valid = 1;  // so that the record is freed whole
         },
         "pNString invalid."},
        {"NULL subject", [&] { BRAXSysNotifySms(Subject(nullptr).get(), 1, 0); }, "no content to send."},
        {"unknown tag", [] { BRAXSmsSendMessage_v2("NoSuchTag", nullptr, nullptr, 1, 0); },
         "Failed to get SMS message content."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows expect the same message, so the log is emptied first to keep an earlier row
        // from satisfying a later one.
        ClearLog();
        c.call();
        EXPECT_TRUE(LogHas(c.log, "err"));
        EXPECT_TRUE(server_.Requests().empty());
    }
}

TEST_F(SmsSendTest, LongTextAndTemplateAreCutAndTheCutIsLogged)
{
    std::string longText(1500, 'a');
    Configure("acme", Provider("/send?to=@@PHONE@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSysNotifySms(Subject(longText.c_str()).get(), 1, 0);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The limit of 1024 bytes includes the terminating null, so 1023 of the 1500 letters are sent.
    EXPECT_EQ(reqs[0].target, "/send?to=886123456789&t=" + std::string(1023, 'a'));
    EXPECT_TRUE(LogHas("The SMS text (1500 bytes) does not fit 1024 bytes and was cut"));

    // The message about the text also contains "was cut", so without clearing the log the last
    // check would pass on the old entry.
    ClearLog();
    Configure("acme", Provider("/send?t=@@TEXT@@&pad=" + std::string(2100, 'p')),
              {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSysNotifySms(Subject("Hi").get(), 1, 0);
    EXPECT_TRUE(LogHas("The request URL template"));
    EXPECT_TRUE(LogHas("was cut"));
}

// The forms that fork return before the request is answered, and leave no
// child of the caller behind.
TEST_F(SmsSendTest, ForkingFormsReturnAtOnce)
{
    struct Fork {
        const char *name;
        std::function<void()> call;
    } cases[] = {
        {"BRAXSysNotifySms", [&] { BRAXSysNotifySms(Subject("Hi").get(), 0, 0); }},
        {"BRAXSmsSendMessageWithoutBlock_v2",
         [] { BRAXSmsSendMessageWithoutBlock_v2("TestMail", nullptr, nullptr, 1, 0); }},
    };
    Configure("acme", Provider("/send?to=@@PHONE@@"), {{"phone2code", ""}, {"phone2num", ""}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Holds back the server's answer until Open. The handler shares ownership because it stays
        // installed, and may still run, after this loop pass has ended.
        auto gate = std::make_shared<HttpGate>();
        server_.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
        size_t before = server_.Requests().size();
        c.call();
        // Opened only once the call has returned. A caller that waited for the answer would still
        // be blocked in the call until the gate gave up, which TimedOut reports.
        gate->Open();
        ASSERT_TRUE(gate->WaitAnswered());
        // The request comes from another process, so its arrival has to be waited for before the
        // list is read.
        ASSERT_TRUE(server_.WaitForRequests(before + 1));
        EXPECT_FALSE(gate->TimedOut()) << "the caller waited for the answer";
        EXPECT_EQ(server_.Requests().back().target, "/send?to=886123456789");
        EXPECT_TRUE(NoChildren());
    }
    // An empty or null tag must return without leaving a child behind as well.
    BRAXSmsSendMessageWithoutBlock_v2("", nullptr, nullptr, 1, 0);
    BRAXSmsSendMessageWithoutBlock_v2(nullptr, nullptr, nullptr, 1, 0);
    EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

std::vector<Attempt> gReported;
void Keep(const Attempt &a) { gReported.push_back(a); }

// A setting without a phone number cannot send: it is reported as skipped
// with the reason, and no request is made.
TEST_F(SmsSendTest, UnusableSettingIsSkipped)
{
    struct Case {
        const char *name;
        std::string server;
        Pairs conf;
        const char *target;
        const char *detail;
    } cases[] = {
        {"no phone", "acme", {{"phone1code", ""}, {"phone1num", ""}, {"phone2code", ""}, {"phone2num", ""}}, "acme",
         "no phone number is set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.server, Provider("/send?to=@@PHONE@@&text=@@TEXT@@"), c.conf);
        gReported.clear();
        AttemptSink old = SetAttemptSink(Keep);
        BRAXSysNotifySms(Subject("Hi").get(), 1, 0);
        SetAttemptSink(old);
        ASSERT_EQ(gReported.size(), 1u) << gReported.back().target << " " << gReported.back().detail;
        EXPECT_EQ(gReported[0].outcome, "skipped");
        // With no number to mask, the attempt names the provider as its target.
        EXPECT_EQ(gReported[0].target, c.target);
        EXPECT_EQ(gReported[0].detail, c.detail);
        // The stage stays empty because sending never began, unlike a failed attempt, which names
        // the stage it reached.
        EXPECT_EQ(gReported[0].stage, "");
        EXPECT_FALSE(gReported[0].sent);
    }
    EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace brax::test
