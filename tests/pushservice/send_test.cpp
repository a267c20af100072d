// Push delivery: the event request and its document, chat accounts, the
// description check and the sending interval.
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <json/json.h>

#include "common/utf8.h"
#include "push_fixture.h"
#include "pushservice/push_resend.h"
#include "utils/curl_limits.h"

using namespace brax::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class SendTest : public PushTest {
protected:
    void SetUp() override
    {
        PushTest::SetUp();
        // Registration marks the description as up to date, so a plain send goes straight to
        // event.php. Tests of the register step set pushservice_hx_info_updated back to "no".
        Register();
    }
    void Send(const char *filter, SzHash **extra = nullptr, const char *tmpl = nullptr, SzHash **files = nullptr)
    {
        // The final 1 makes the call wait for the delivery, so Events() can be read as soon as
        // Send() returns. With 0 the work moves to a forked process.
        BRAXPushserviceSendNotificationCustomized("system", "PushTest", tmpl, filter, params_.addr(), extra, files, 1);
    }
    std::vector<PushRequest> Events() const { return service_.Requests("event.php"); }
    Map params_;
};

// The filter shapes the document: "mobile" alone carries the rendered subject as raw_data, while
// "mobile,mail" adds the rendered body as raw_context. Here %VOL% becomes vol1 in both texts.
TEST_F(SendTest, EventRequestCarriesIdentityAndDocument)
{
    params_.Set("%VOL%", "vol1");
    struct Case {
        const char *filter;
        const char *document;
    } cases[] = {
        {"mobile", "{\"lan\":\"enu\",\"raw_data\":\"Volume vol1 is full\"}"},
        {"mobile,mail",
         "{\"lan\":\"enu\",\"raw_data\":\"Volume vol1 is full\",\"raw_context\":\"Dear user,\\nvolume vol1 has no "
         "space left.\\n\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter);
        size_t before = Events().size();
        Send(c.filter);
        auto events = Events();
        ASSERT_EQ(events.size(), before + 1);
        const PushRequest &r = events.back();
        // ElementsAre also fixes the order of the form fields, not just their presence.
        EXPECT_THAT(r.Names(), ElementsAre("local_time", "target_filter", "event_category", "hx_token", "hx_version",
                                           "event_content"));
        EXPECT_EQ(r.Field("target_filter"), c.filter);
        EXPECT_EQ(r.Field("event_category"), "system");
        EXPECT_EQ(r.Field("hx_token"), kStoredToken);
        EXPECT_EQ(r.Field("hx_version"), "4711");
        EXPECT_EQ(r.Field("event_content"), c.document);
        // The time itself varies from run to run, so just its length is compared: date, time and
        // zone offset with two spaces make 25 characters.
        EXPECT_EQ(r.Field("local_time").size(), std::string("2026-12-24 02:50:00 +0000").size());
    }
    EXPECT_EQ(service_.Requests().size(), 2u) << "only events: the description was up to date";
    EXPECT_NE(Info("pushservice_last_sending_time"), "<absent>");
    // The default answer carries an interval of 0, which is stored; an answer without one would
    // have logged the error checked next.
    EXPECT_EQ(Info("pushservice_sending_interval"), "0");
    EXPECT_FALSE(LogHas("Failed to set interval."));
}

// 500 repetitions give 4000 raw bytes but 7500 bytes once escaped. The raw text would fit the 4094
// byte limit and the escaped text does not, so shortening that measures unescaped text fails here.
TEST_F(SendTest, LongTextsAreShortenedIntoAWholeDocument)
{
    std::string vol;
    for (int i = 0; i < 500; ++i)
        vol += "\u00e9\u4e2d\"\n\x01";  // 8 bytes that take 15 in JSON text
    params_.Set("%VOL%", vol);
    const std::string subject = "Volume " + vol + " is full";
    const std::string body = "Dear user,\nvolume " + vol + " has no space left.\n";
    for (const char *filter : {"mobile", "mobile,mail"}) {
        SCOPED_TRACE(filter);
        size_t before = Events().size();
        Send(filter);
        auto events = Events();
        ASSERT_EQ(events.size(), before + 1);
        const std::string content = events.back().Field("event_content");
        EXPECT_LE(content.size(), 4094u);
        // The lower bound catches a document cut far shorter than the limit requires.
        EXPECT_GT(content.size(), 4000u);
        // A cut in the middle of a two or three byte character would leave invalid UTF-8.
        EXPECT_TRUE(brax::IsValidUtf8(content));
        Json::CharReaderBuilder builder;
        // Strict mode also rejects extra characters after the closing brace, so a cut that damages
        // the end of the document is noticed.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        Json::Value doc;
        std::string errors;
        std::istringstream in(content);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << errors;
        const std::string gotSubject = doc["raw_data"].asString();
        EXPECT_FALSE(gotSubject.empty());
        EXPECT_EQ(subject.compare(0, gotSubject.size(), gotSubject), 0);
        // This check must come before doc["raw_context"] is read, because operator[] on a
        // non-const Json::Value inserts a null member under a missing name. For "mobile" the body
        // then reads as an empty string, which passes as a prefix.
        EXPECT_EQ(doc.isMember("raw_context"), std::string(filter) == "mobile,mail");
        const std::string gotBody = doc["raw_context"].asString();
        EXPECT_EQ(body.compare(0, gotBody.size(), gotBody), 0);
    }
}

// Runs a push to a known outcome, compares the reported attempt, then feeds its resend text to
// ResendPush and expects a delivery. HTTP 503 and a missing answer count as transient; HTTP 400
// and a refused description do not. In the detail text the escape byte appears as the characters
// \x1B, and the returned hx_token value is replaced by asterisks.
TEST_F(SendTest, EachPushIsOneReportedAttemptThatCanBeSentAgain)
{
    struct Case {
        const char *name;
        HttpReply reply;         // event.php's answer
        bool descriptionRefused; // the description update is refused first
        bool sent;
        const char *stage;
        bool transient;
        const char *detail;
    } cases[] = {
        {"delivered", {200, "{\"success\":true,\"interval\":0}"}, false, true, "done", false,
         "HTTP 200: {\"success\":true,\"interval\":0}"},
        {"service error", {503, "{\"success\":false}"}, false, false, "http", true, "HTTP 503: {\"success\":false}"},
        {"refused", {400, "bad\x1b[2J"}, false, false, "http", false, "HTTP 400: bad\\x1B[2J"},
        {"service not answering", HttpReply::Hang(), false, false, "http", true, "no answer"},
        {"description refused", {200, "{\"success\":true}"}, true, false, "register", false,
         "appliance description not accepted: HTTP 200: {\"success\":false,\"hx_token\":\"********\"}"},
    };
    // One recorder serves the whole table; Take() empties it after the first send and again after
    // the resend, so an attempt cannot leak into the next comparison.
    brax::test::AttemptRecorder recorder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new service per case starts with no requests, which the event counts further down rely
        // on.
        PushService service;
        UseService(service);
        service.Answer("event.php", "", c.reply);
        if (c.descriptionRefused) {
            // With the flag at "no" the description goes out before the event, so its refusal ends
            // the push in the "register" stage.
            SetInfo("pushservice_hx_info_updated", "no");
            service.Answer("register.php", "hx_info", {200, "{\"success\":false,\"hx_token\":\"tok-leak\"}"});
        }
        // A hanging reply ends just by running into the time limit, so short limits keep this case
        // quick. They are put back before the resend.
        if (c.reply.hang)
            sysnotify::utils::SetCurlTimeLimitsForTest({1000, 1000});
        Map params, extra, files;
        params.Set("%VOL%", "vol1");
        extra.Set("volume", "vol1");
        WriteFile("/tmp/shot.png", "PNG");
        files.Set("snapshot", P("/tmp/shot.png"));
        BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "mobile,mail", params.addr(),
                                                  extra.addr(), files.addr(), 1);
        auto attempts = recorder.Take();
        ASSERT_EQ(attempts.size(), 1u);
        const brax::Attempt &a = attempts[0];
        EXPECT_EQ(a.channel, "push");
        EXPECT_EQ(a.target, "system (mobile,mail)");
        EXPECT_EQ(a.tag, "PushTest");
        EXPECT_EQ(a.sent, c.sent);
        EXPECT_EQ(a.stage, c.stage);
        EXPECT_EQ(a.transient, c.transient);
        EXPECT_EQ(a.detail, c.detail);
        // The report holds what a repeat needs: category, tag, filter and the three maps. An
        // attachment is kept as its path, not its content, so the file must still exist when the
        // push is sent again.
        EXPECT_EQ(a.resend, "{\"category\":\"system\",\"tag\":\"PushTest\",\"filter\":\"mobile,mail\","
                            "\"params\":{\"%VOL%\":\"vol1\"},\"extra\":{\"volume\":\"vol1\"},"
                            "\"files\":{\"snapshot\":\"" + P("/tmp/shot.png") + "\"}}");

        // The same push once more, from the report alone.
        service.Answer("event.php", "", {200, "{\"success\":true}"});
        // The description flag is still "no" after a refusal, so the resend registers again and
        // needs an accepting answer.
        service.Answer("register.php", "hx_info", {200, "{\"success\":true}"});
        sysnotify::utils::SetCurlTimeLimitsForTest(sysnotify::utils::kCurlTimeLimits);
        EXPECT_EQ(brax::push::ResendPush(a.resend), 0);
        auto again = recorder.Take();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again[0].sent);
        // Counts the first send and the resend together: the hanging case has two tries plus one
        // resend, 3 in total; the refused description has 0 plus 1; the others have 1 plus 1.
        auto events = service.Requests("event.php");
        // A request without an answer is tried twice; a refused description sends no event.
        ASSERT_EQ(events.size(), c.descriptionRefused ? 1u : c.reply.hang ? 3u : 2u);
        EXPECT_EQ(events.back().Field("event_content"),
                  "{\"lan\":\"enu\",\"raw_data\":\"Volume vol1 is full\",\"raw_context\":\"Dear user,\\nvolume "
                  "vol1 has no space left.\\n\",\"extra_data\":{\"volume\":\"vol1\"}}");
        EXPECT_EQ(events.back().files.at("snapshot").content, "PNG");
        // The resend must rebuild the same document as the first send. In the refused case there
        // is a single event, so it is compared with itself.
        EXPECT_EQ(events.front().Field("event_content"), events.back().Field("event_content"));
    }
    // A report without the other fields is rejected with -1 before a delivery starts, so no
    // attempt is recorded either.
    EXPECT_EQ(brax::push::ResendPush("{\"tag\":\"x\"}"), -1);
    EXPECT_TRUE(recorder.Take().empty());
}

// A root whose defaults name no push service has no push channel: the
// attempt is reported as skipped with the reason, and no request is made.
TEST_F(SendTest, NoServiceAddressIsSkipped)
{
    WriteFile("/etc.defaults/braxinfo.conf", "unique=\"DS420-D\"\n");
    SetInfo("pushservice_hx_info_updated", "no");
    brax::test::AttemptRecorder recorder;
    Map params;
    BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "mobile", params.addr(), nullptr,
                                              nullptr, 1);
    auto attempts = recorder.Take();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_FALSE(attempts[0].sent);
    EXPECT_EQ(attempts[0].outcome, "skipped");
    EXPECT_EQ(attempts[0].stage, "");
    EXPECT_EQ(attempts[0].detail, "no push service address is configured");
    EXPECT_FALSE(attempts[0].transient);
    EXPECT_TRUE(service_.Requests().empty());
}

// Covers three sends: HTML with extra data, text with the same extra data, and HTML with none.
// MAIL_TYPE "html" adds is_html after the caller's own pairs, and creates extra_data when the
// caller passed no map.
TEST_F(SendTest, ExtraDataAndHtml)
{
    Map extra;
    extra.Set("volume", "vol1").Set("path", "/share/a");
    params_.Set("MAIL_TYPE", "html");
    Send("mobile", extra.addr());
    // Setting the key again replaces "html", so is_html has to disappear from the second document.
    params_.Set("MAIL_TYPE", "text");
    Send("mobile", extra.addr());
    Map html;
    html.Set("MAIL_TYPE", "html");
    BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "mobile", html.addr(), nullptr, nullptr, 1);
    auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    // Parsing proves that the documents are valid JSON. The comparisons below use the raw text,
    // since a parsed Json::Value no longer shows the order of the members.
    Json::Value doc[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Json::Reader().parse(events[i].Field("event_content"), doc[i]));
    EXPECT_THAT(events[0].Field("event_content"),
                HasSubstr(",\"extra_data\":{\"volume\":\"vol1\",\"path\":\"/share/a\",\"is_html\":\"true\"}}"));
    EXPECT_THAT(events[1].Field("event_content"),
                HasSubstr(",\"extra_data\":{\"volume\":\"vol1\",\"path\":\"/share/a\"}}"));
    EXPECT_THAT(events[2].Field("event_content"), HasSubstr(",\"extra_data\":{\"is_html\":\"true\"}}"));
}

TEST_F(SendTest, TemplateFileRendersFromItsDirectoryInTheConfiguredLanguage)
{
    SetInfo("maillang", "ger");
    // The fixture has mail texts just for enu, so with the language set to ger this subject can
    // come from the template file alone. The language still reaches the document as "lan".
    WriteFile("/usr/brax/etc/notification/mails", "[PushTest]\nSubject: Custom subject\nCustom body\n");
    Send("mobile", nullptr, "/usr/brax/etc/notification/mails");
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Field("event_content"), "{\"lan\":\"ger\",\"raw_data\":\"Custom subject\"}");

    // The Ex entry point finds the customized content itself.
    BRAXPushserviceSendNotificationEx("system", "mobile", "PushTest", params_.addr(), nullptr, nullptr, 1);
    // Fetches the list again, as Events() returns a copy; the second entry belongs to the Ex call.
    events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Field("event_content"), "{\"lan\":\"ger\",\"raw_data\":\"Custom subject\"}");
}

TEST_F(SendTest, FilesAreUploadedWithTheEvent)
{
    WriteFile("/tmp/shot.png", "PNG");
    Map files;
    // The key becomes the name of the upload part and the value is the real path of the file to
    // read.
    files.Set("snapshot", P("/tmp/shot.png"));
    Send("mobile", nullptr, nullptr, files.addr());
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    // An attachment turns the request into a multipart form, and the ordinary fields such as
    // hx_token must still arrive in it.
    EXPECT_EQ(events[0].contentType, "multipart/form-data");
    EXPECT_EQ(events[0].files.at("snapshot").content, "PNG");
    EXPECT_EQ(events[0].Field("hx_token"), kStoredToken);
}

// A missing flag is treated like "no": the description is sent, and its acceptance stores "yes".
// The second round therefore has to remove the key that the first one left behind.
TEST_F(SendTest, DescriptionIsSentFirstWhenNotUpToDate)
{
    for (const char *state : {"no", "<absent>"}) {
        SCOPED_TRACE(state);
        PushService service;
        UseService(service);
        if (std::string(state) == "no")
            SetInfo("pushservice_hx_info_updated", "no");
        else
            ASSERT_EQ(BLIBCINFORemoveKey("pushservice_hx_info_updated"), 0);
        Send("mobile");
        auto reqs = service.Requests();
        // Exactly two requests are expected, and their order matters: the description comes first,
        // then the event.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].Field("action"), "hx_info");
        EXPECT_EQ(reqs[1].script, "event.php");
        EXPECT_EQ(Info("pushservice_hx_info_updated"), "yes");
    }
    EXPECT_TRUE(LogHas("Failed to get pushservice_hx_info_updated, use no instead.", "err"));

    PushService refusing;
    UseService(refusing);
    SetInfo("pushservice_hx_info_updated", "no");
    refusing.Answer("register.php", "hx_info", {200, "{\"success\":false}"});
    Send("mobile");
    EXPECT_TRUE(refusing.Requests("event.php").empty()) << "a refused description drops the event";
}

// A chat filter needs a registered account. With the flag at "yes" the event goes out directly,
// even if the account is empty. Otherwise a non-empty account is first sent to im.php, and the
// event follows if that succeeds. Without an account nothing is sent, and this holds for
// "mobile,msn" as well, so the mobile part is dropped too.
TEST_F(SendTest, ChatAccounts)
{
    struct Case {
        const char *name;
        const char *filter;
        const char *updated;  // pushservice_<chat>_account_updated, NULL: absent
        const char *account;  // NULL: absent
        const char *answer;   // im.php's answer
        std::vector<std::string> scripts;
    } cases[] = {
        {"msn without account", "mobile,msn", nullptr, "", "{\"success\":true}", {}},
        {"msn account absent", "msn", "no", nullptr, "{\"success\":true}", {}},
        {"msn account registered first", "msn", "no", "bob@example.com", "{\"success\":true}", {"im.php", "event.php"}},
        {"msn registration refused", "msn", nullptr, "bob@example.com", "{\"success\":false}", {"im.php"}},
        {"msn already registered", "msn", "yes", "", "{\"success\":true}", {"event.php"}},
        {"skype account registered first", "skype", "no", "carol", "{\"success\":true}", {"im.php", "event.php"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PushService service;
        UseService(service);
        service.Answer("im.php", "", {200, c.answer});
        std::string chat = std::string(c.filter).find("skype") != std::string::npos ? "skype" : "msn";
        // Clears what earlier cases stored. The result is ignored because a key may already be
        // absent.
        for (const char *key : {"_account_updated", "_account"})
            BLIBCINFORemoveKey(("pushservice_" + chat + key).c_str());
        if (c.updated)
            SetInfo("pushservice_" + chat + "_account_updated", c.updated);
        if (c.account)
            SetInfo("pushservice_" + chat + "_account", c.account);
        Send(c.filter);
        std::vector<std::string> scripts;
        for (const auto &r : service.Requests())
            scripts.push_back(r.script);
        EXPECT_EQ(scripts, c.scripts);
        // The cases that expect im.php have an account set, so c.account is not null in the
        // comparison below. For msn the expected action is update_msn_account.
        if (!c.scripts.empty() && c.scripts[0] == "im.php") {
            auto im = service.Requests("im.php");
            EXPECT_EQ(im[0].Field("action"), "update_" + chat + "_account");
            EXPECT_EQ(im[0].Field("account"), c.account);
        }
    }
}

TEST_F(SendTest, IntervalFromTheAnswer)
{
    service_.SetInterval(30);
    Send("mobile");
    EXPECT_EQ(Info("pushservice_sending_interval"), "30");
    long last = std::stol(Info("pushservice_last_sending_time"));
    // The stored time is that of the send just made; five seconds allow for a slow run.
    EXPECT_LE(std::labs(last - std::time(nullptr)), 5);

    // An answer without an interval keeps the old one.
    SetInfo("pushservice_sending_interval", "0");
    service_.SetInterval(-1);
    // Makes sure that the message checked below comes from the second send.
    ClearLog();
    Send("mobile");
    EXPECT_EQ(Info("pushservice_sending_interval"), "0");
    EXPECT_TRUE(LogHas("Failed to set interval.", "err"));
}

TEST_F(SendTest, WaitForTheInterval)
{
    struct Case {
        const char *name;
        long interval;
        long lastFromNow;  // last sending time relative to now
        bool capped;
    } cases[] = {
        {"last time in the future counts as now", 1, 1000, false},
        {"interval beyond the maximum is capped", 9999999, -(BRAX_PUSH_MAX_SENDING_INTERVAL - 1), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        SetInfo("pushservice_sending_interval", std::to_string(c.interval));
        time_t start = std::time(nullptr);
        SetInfo("pushservice_last_sending_time", std::to_string(start + c.lastFromNow));
        CheckSendingInterval();
        EXPECT_GE(std::time(nullptr), start + 1);
        EXPECT_EQ(LogHas("is above the maximum, waiting at most 3600 s", "warning"), c.capped);
    }
    // Nothing to wait for: the call returns long before the interval it
    // would wait for if it took the wrong time.
    struct Idle {
        const char *name;
        const char *interval;  // nullptr: no interval kept
        long lastFromNow;
    } idle[] = {{"no interval kept", nullptr, 0}, {"the interval is over", "3600", -3601}};
    for (const auto &c : idle) {
        SCOPED_TRACE(c.name);
        if (c.interval)
            SetInfo("pushservice_sending_interval", c.interval);
        else
            ASSERT_EQ(BLIBCINFORemoveKey("pushservice_sending_interval"), 0);
        SetInfo("pushservice_last_sending_time", std::to_string(std::time(nullptr) + c.lastFromNow));
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> returned = done->get_future();
        std::thread([done] {
            CheckSendingInterval();
            done->set_value();
        }).detach();
        ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
}

// The first call lacks a tag and the second lacks the parameter map. The log is read right after
// they return, so the first call must report its error before returning, although it asks for a
// non-blocking send.
TEST_F(SendTest, WrongParametersAndFailures)
{
    BRAXPushserviceSendNotificationCustomized("system", nullptr, nullptr, "mobile", params_.addr(), nullptr, nullptr, 0);
    BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "mobile", nullptr, nullptr, nullptr, 1);
    auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines)
        EXPECT_THAT(line, ::testing::MatchesRegex(
                              "err pushservice_send_notification:[0-9]+ "
                              "BRAXPushserviceSendNotificationForToken failed: wrong parameter"));
    // An empty filter returns silently, without forking.
    BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "", params_.addr(), nullptr, nullptr, 0);

    // Still the two lines from before, so the empty filter added no message.
    EXPECT_EQ(LogLines().size(), 2u);
    // A tag without a mail section ends the push before a request is made; the log names the
    // language and tag, and "(null)" because no template was given.
    BRAXPushserviceSendNotificationCustomized("system", "NoSuchTag", nullptr, "mobile", params_.addr(), nullptr,
                                              nullptr, 1);
    EXPECT_TRUE(LogHas("Fail to get mail content, lan: enu, tag: NoSuchTag, dir: (null)", "err"));
    service_.Answer("event.php", "", {500, "{\"success\":false}"});
    ClearLog();
    Send("mobile");
    EXPECT_TRUE(LogHas("BRAXSendSnsRequest failed.", "err"));
    // One request in total: the unknown tag sent none, and an HTTP 500 answer is not tried again
    // within the call, unlike a request that gets no answer.
    EXPECT_EQ(Events().size(), 1u);
    // Nothing was delivered earlier in this test, so the key would exist just if the failed event
    // had stored it.
    EXPECT_EQ(Info("pushservice_last_sending_time"), "<absent>") << "a failed event is not counted";
}

TEST_F(SendTest, NonBlockingSendersForkAndReturn)
{
    params_.Set("%VOL%", "vol2");
    BRAXPushserviceSendNotificationCustomized("system", "PushTest", nullptr, "mobile", params_.addr(), nullptr, nullptr, 0);
    BRAXPushserviceSendNotification("system", "mobile", "PushTest", params_.addr(), nullptr);
    ASSERT_TRUE(service_.WaitForRequests(2));
    for (const auto &r : Events())
        EXPECT_EQ(r.Field("event_content"), "{\"lan\":\"enu\",\"raw_data\":\"Volume vol2 is full\"}");
    ExpectSendersDoneAndNothingToRetry();
}

}  // namespace
