// End to end: sends through the dispatcher to the loopback peers, and what
// the journal, the command and the peers show afterwards. A channel whose
// attempts are missing from the journal fails its test.
#include <json/json.h>

#include "../sysnotify/dispatch_fixture.h"
#include "cli.h"
#include "http_server.h"
#include "journal/journal.h"
#include "journal/json_text.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

// A macro, not a function, because ASSERT_FALSE returns from the function it stands in: here that
// is the test itself, which stops before it indexes an empty list. It works only in functions that
// return void.
#define ASSERT_REPORTED(rows, channel)                                                             \
    ASSERT_FALSE(ChannelRows(rows, channel).empty())                                               \
        << "no attempt of the " << channel << " channel in the journal"

// The helpers chain: Journal reads rows oldest first, ChannelRows narrows them to one channel and
// Outcomes turns them into short strings to compare. The order is kept throughout, so back() of a
// channel's rows is its latest attempt.
class JournalSendTest : public DispatchTest {
protected:
    // An empty id gives the rows of every send. Tests that count on this either send once or
    // remove the journal file between cases.
    static std::vector<journal::Row> Journal(const std::string &sendId = "")
    {
        journal::Query q;
        q.sendId = sendId;
        std::vector<journal::Row> rows;
        // EXPECT, not ASSERT: gtest's ASSERT macros need a void function, and this one returns the
        // rows. A failed read is reported and the test goes on with what was read.
        EXPECT_TRUE(journal::List(q, rows));
        // List gives the newest row first; the reverse iterators turn that into the order in which
        // the attempts were recorded.
        return std::vector<journal::Row>(rows.rbegin(), rows.rend());
    }
    static std::vector<journal::Row> ChannelRows(const std::vector<journal::Row> &rows, const std::string &channel)
    {
        std::vector<journal::Row> out;
        for (const auto &r : rows)
            if (r.channel == channel)
                out.push_back(r);
        return out;
    }
    // Attempt number and outcome in one string, so that a whole retry history compares at once:
    // two retries that fail as well read "1 pending", "2 pending", "3 gave up".
    static std::vector<std::string> Outcomes(const std::vector<journal::Row> &rows)
    {
        std::vector<std::string> out;
        for (const auto &r : rows)
            out.push_back(std::to_string(r.attempt) + " " + r.outcome);
        return out;
    }
    void Schedule(const std::string &value) { Info(journal::kScheduleKey, value); }

    // The caller must keep the returned pointer for as long as mail may still be sent, the retry
    // runner's included, since the server ends with it.
    std::unique_ptr<SmtpServer> Smtp(const std::string &mechanisms = "")
    {
        SmtpServerOptions o;
        o.dir = P("/var/smtp-server");
        o.mechanisms = mechanisms;
        auto s = std::make_unique<SmtpServer>(o);
        EXPECT_TRUE(s->ok()) << "SMTP server did not start, see " << o.dir << "/server.log";
        return s;
    }
    // Mail with password authentication as "mailer".
    void MailWithPassword(int port, const std::string &password)
    {
        char crypted[512] = "";
        // A result of 0 counts as failure. The ASSERT leaves only this helper, so the calling test
        // still runs on, without the mail settings below.
        ASSERT_NE(BLIBCCryptSzEncrypt(password.c_str(), crypted, sizeof(crypted)), 0);
        WriteFile("/usr/brax/etc/braxsmtp.conf",
                  "eventsmtp=\"127.0.0.1\"\neventport=\"" + std::to_string(port) +
                      "\"\neventauth=\"yes\"\neventuser=\"mailer\"\neventpasscrypted=\"" + crypted +
                      "\"\neventusessl=\"no\"\neventmails=\"admin@example.com\"\neventsubjectprefix=\"\"\n"
                      "smtp_from_name=\"\"\nsmtp_from_mail=\"nas@example.com\"\n");
        Info("smtp_mail_enabled", "yes");
    }
};

TEST_F(JournalSendTest, BlockingSendWithRefusedAuthenticationExitsOne)
{
    auto server = Smtp("LOGIN,PLAIN");
    MailWithPassword(server->Port(), "not-the-password");
    CliResult r = RunBraxnotify({"send", "TestMail", "--blocking"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<journal::Row> rows = Journal();
    ASSERT_REPORTED(rows, "mail");
    std::vector<journal::Row> mail = ChannelRows(rows, "mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].outcome, "failed");
    EXPECT_EQ(mail[0].stage, "auth");
    EXPECT_EQ(mail[0].target, "admin@example.com");
    // The detail must begin with the server's own reply code; 535 is SMTP's answer to refused
    // credentials. The text after it is left open.
    EXPECT_EQ(mail[0].detail.compare(0, 4, "535 "), 0) << mail[0].detail;
    // The expected line is built from the journal row, so the command's plain output has to show
    // the same detail as the journal, word for word.
    EXPECT_NE(r.out.find("mail admin@example.com: failed at auth: " + mail[0].detail + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(server->Messages().empty());

    // A second send that fails the same way. The journal now holds the rows of both, so the checks
    // below read only the JSON this command printed.
    r = RunBraxnotify({"send", "TestMail", "--blocking", "--json"});
    EXPECT_EQ(r.status, 1);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(r.out, v)) << r.out;
    EXPECT_EQ(v["sendId"].asString().size(), 16u);
    // Other channels may be among the attempts, so one match is enough. The flag also makes an
    // empty attempts list fail, which the loop alone would let pass.
    bool found = false;
    for (const auto &a : v["attempts"]) {
        EXPECT_EQ(a["sendId"], v["sendId"]);
        found = found || (a["channel"] == "mail" && a["stage"] == "auth" && a["outcome"] == "failed");
    }
    EXPECT_TRUE(found) << r.out;
}

TEST_F(JournalSendTest, NonBlockingSendLeavesOneRowPerChannel)
{
    auto smtp = Smtp();
    MailOn("127.0.0.1", smtp->Port());
    HttpServer http;
    SmsOn(http.Url("/"));
    WebhookOn(http.Url("/"));
    RelayOn();
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "%DISKNAME%=Disk 3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output is the send id and nothing else: 16 characters and a newline make 17.
    ASSERT_EQ(r.out.size(), 17u) << r.out;
    const std::string id = r.out.substr(0, 16);
    // The command returns before the deliveries are over; reading the journal without this wait
    // could miss rows still to be written.
    ASSERT_TRUE(WaitForRootProcesses());
    std::vector<journal::Row> rows = Journal(id);
    for (const char *channel : {"desktop", "cms", "mail", "sms", "webhook"}) {
        SCOPED_TRACE(channel);
        std::vector<journal::Row> own = ChannelRows(rows, channel);
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(own[0].outcome, "sent") << own[0].stage << ": " << own[0].detail;
        EXPECT_EQ(own[0].tag, "DiskStatusWarning");
    }
    // A push row is allowed but not required here; more than one is an error.
    EXPECT_LE(ChannelRows(rows, "push").size(), 1u);
    // The whole journal is as long as the rows of this id, so no attempt was recorded under
    // another id.
    EXPECT_EQ(Journal().size(), rows.size());
}

TEST_F(JournalSendTest, MailIsRetriedOnceTheServerIsBack)
{
    // Two delays of a second each: up to two retries after the first attempt, three attempts in
    // all.
    Schedule("1,1");
    auto server = Smtp();
    RefusedPort dead;
    MailOn("127.0.0.1", dead.Port());
    // The command returns once its delivery child is done (the retry runner
    // keeps none of its output open); the runner waits a second before it
    // tries again, with the settings of that time.
    CliResult r = RunBraxnotify({"send", "TestMail"});
    EXPECT_EQ(r.status, 0) << r.err;
    MailOn("127.0.0.1", server->Port());
    ASSERT_TRUE(WaitForRootProcesses());
    ASSERT_REPORTED(Journal(), "mail");
    ASSERT_TRUE(server->WaitForMessages(1));
    EXPECT_EQ(server->Messages().size(), 1u);
    std::vector<journal::Row> mail = ChannelRows(Journal(), "mail");
    // Usually two rows, but the runner may try once more on the dead port before the new settings
    // are written. That gives three, hence "at least".
    ASSERT_GE(mail.size(), 2u);
    EXPECT_EQ(mail.back().outcome, "sent");
    // Attempts count from 1 without gaps, so the last number equals the number of rows: pending 1
    // and sent 2 make two rows.
    EXPECT_EQ(mail.back().attempt, static_cast<int>(mail.size()));
    // Every row but the last: each is a failed try still waiting for its retry, under the same
    // send id as the final one.
    for (size_t i = 0; i + 1 < mail.size(); ++i) {
        EXPECT_EQ(mail[i].outcome, "pending");
        EXPECT_EQ(mail[i].sendId, mail.back().sendId);
    }
}

TEST_F(JournalSendTest, TransientFailuresOnlyAreRetried)
{
    Schedule("1,1");
    // The outcomes serve twice: as the expected rows and, by their number, as the count of
    // requests the peer must have seen on the path.
    struct Case {
        const char *channel;
        const char *filter;
        const char *path;
        int status;
        std::vector<std::string> outcomes;
    };
    // Server errors (500, 503) are retried until the schedule is used up; 401 and 403 fail at the
    // first attempt, with no retry.
    const Case cases[] = {
        {"webhook", "mobile", "/hook", 500, {"1 pending", "2 pending", "3 gave up"}},
        {"webhook", "mobile", "/hook", 401, {"1 failed"}},
        {"sms", "sms", "/sms", 503, {"1 pending", "2 pending", "3 gave up"}},
        {"sms", "sms", "/sms", 403, {"1 failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.status));
        // Each case starts without the rows and channel settings of the one before, as Journal()
        // below reads all sends and only the case's own channel should be set up.
        Remove(journal::kJournalFile);
        Remove("/usr/brax/etc/braxsms.conf");
        Remove(BRAX_WEBHOOK_CONF_FILE);
        HttpServer http;
        http.SetReply({c.status, "{\"error\":\"no\"}"});
        if (std::string(c.channel) == "sms")
            SmsOn(http.Url("/"));
        else
            WebhookOn(http.Url("/"));
        CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "--filter", c.filter});
        // A send that does not block exits 0 even when its delivery fails; the failure shows only
        // in the journal and the log.
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(WaitForRootProcesses());
        std::vector<journal::Row> rows = ChannelRows(Journal(), c.channel);
        ASSERT_REPORTED(rows, c.channel);
        EXPECT_EQ(Outcomes(rows), c.outcomes);
        size_t requests = 0;
        for (const auto &req : http.Requests())
            requests += req.path == c.path;
        EXPECT_EQ(requests, c.outcomes.size());
        // Compares two truths, so it checks both ways: three attempts must log that delivery was
        // given up, a single failed one must not.
        EXPECT_EQ(c.outcomes.size() == 3,
                  LogHas(std::string("Gave up delivering [DiskStatusWarning] by ") + c.channel, "err"));
        // Without this, the line logged for the webhook's 500 would still be there for its 401
        // case, which must have none.
        ClearLog();
    }
}

// Planted secrets: the mail password, the SMS provider's API key, a token in
// a webhook's URL path and query. No journal row shows one, and the command's
// masker finds nothing to mask in any row.
TEST_F(JournalSendTest, NoSecretInAnyRow)
{
    const std::string password = "Pl4nted-Passw0rd";
    const std::string apiKey = "Ap1-K3y-S3cret";
    const std::string pathToken = "T0ken-In-Path";
    const std::string queryToken = "T0ken-In-Query";
    auto smtp = Smtp("LOGIN,PLAIN");
    MailWithPassword(smtp->Port(), password);
    HttpServer http;
    // The SMS and webhook deliveries must fail, so that their rows carry error details, the
    // likeliest place for a request's URL to slip in.
    http.SetReply({500, "internal error"});
    const std::string base = http.Url("/");
    char cryptedKey[512] = "";
    ASSERT_NE(BLIBCCryptSzEncrypt(apiKey.c_str(), cryptedKey, sizeof(cryptedKey)), 0);
    // The key is stored encrypted, but the template puts it into the query of the request's URL,
    // so an error that quoted that URL would show it.
    WriteFile("/usr/brax/etc/braxsms.conf",
              "[braxsms]\n\tpasswd=\"\"\n\tsms_enable=\"yes\"\n\tphone1code=\"886\"\n\tphone1num=\"123456789\"\n"
              "\tphone2code=\"\"\n\tphone2num=\"\"\n\tserver=\"loop\"\n\tuser=\"joe\"\n\tinterval=\"0\"\n"
              "\tsender=\"NAS\"\n[loop]\n\tsepchar=\" \"\n\turl=\"" + base + "sms\"\n\ttemplate=\"" + base +
                  "sms?key=@@APIKEY@@&to=@@PHONE@@&text=@@TEXT@@\"\n\tport=\"80\"\n\tneedssl=\"no\"\n"
                  "\treq_method=\"get\"\n\treq_header=\"\"\n\treq_param=\"\"\n\tapi_key=\"" + cryptedKey +
                  "\"\n");
    WriteFile(BRAX_WEBHOOK_CONF_FILE,
              "{\"loop\": {\"needssl\": false, \"port\": 80, \"req_header\": \"Content-Type: application/json\","
              " \"req_method\": \"post\", \"template\": \"" + base + "hook/" + pathToken + "?token=" + queryToken +
                  "\", \"type\": \"custom\", \"url\": \"" + base + "\", \"req_param\": \"{\\\"text\\\":"
                  "\\\"@@FULLTEXT@@\\\"}\", \"prefix\": \"\", \"sepchar\": \" \"}}");
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "--blocking"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<journal::Row> rows = Journal();
    // A channel without rows would pass the search below with nothing searched, so each must have
    // reported first.
    for (const char *channel : {"mail", "sms", "webhook"})
        ASSERT_REPORTED(rows, channel);
    for (const auto &row : rows) {
        for (const std::string *field : {&row.target, &row.detail, &row.stage}) {
            SCOPED_TRACE(row.channel + ": " + *field);
            for (const std::string *secret : {&password, &apiKey, &pathToken, &queryToken})
                EXPECT_EQ(field->find(*secret), std::string::npos);
            EXPECT_EQ(cli::MaskSecrets(*field), *field);
        }
    }
    EXPECT_EQ(r.out.find(password), std::string::npos);
    EXPECT_EQ(r.out.find(apiKey), std::string::npos);
    EXPECT_EQ(r.out.find(pathToken), std::string::npos);
}

TEST_F(JournalSendTest, DryRunListsChannelsAndSendsNothing)
{
    auto smtp = Smtp();
    MailOn("127.0.0.1", smtp->Port());
    HttpServer http;
    SmsOn(http.Url("/"));
    WebhookOn(http.Url("/"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The strings are compared whole, so they also fix the order of channels and JSON keys. Phone
    // numbers keep only their last three digits, the mail filter leaves the desktop in, and a
    // channel that cannot be used is listed with its reason.
    const Case cases[] = {
        {{"send", "DiskStatusWarning", "--dry-run"},
         "desktop @administrators\nmail admin@example.com\nsms **********789\n"
         "push system (mobile): skipped: no push service address is configured\n"
         "webhook loop (127.0.0.1:" + std::to_string(http.Port()) + ")\n"},
        {{"send", "DiskStatusWarning", "--dry-run", "--filter", "mail"}, "desktop @administrators\nmail admin@example.com\n"},
        {{"send", "UPSOnBattery", "--dry-run", "--json"},
         "{\"channels\":[{\"channel\":\"desktop\",\"target\":\"@administrators\"},"
         "{\"channel\":\"sms\",\"target\":\"**********789\"}],\"tag\":\"UPSOnBattery\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        CliResult r = RunBraxnotify(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(http.Requests().empty());
    // Connections, not messages: a dry run that merely connected to the mail server would fail
    // here too.
    EXPECT_EQ(smtp->Connections(), 0);
    EXPECT_FALSE(Exists(kDesktopArgv));
    EXPECT_TRUE(Journal().empty());
}

// The dry run names every attempt as the send then records it: the same
// channels, targets and order (two recipients and two phones included).
TEST_F(JournalSendTest, DryRunTargetsAreTheJournalsOfTheSameSend)
{
    auto smtp = Smtp();
    MailOn("127.0.0.1", smtp->Port());
    std::string twoRecipients = ReadFile("/usr/brax/etc/braxsmtp.conf");
    // 17 is the length of the address replaced. If the settings no longer held it, find would give
    // npos and replace would throw, rather than let the test run with one recipient.
    twoRecipients.replace(twoRecipients.find("admin@example.com"), 17, "admin@example.com;ops@example.com");
    WriteFile("/usr/brax/etc/braxsmtp.conf", twoRecipients);
    HttpServer http;
    SmsOn(http.Url("/"));
    const std::string sms = ReadFile("/usr/brax/etc/braxsms.conf");
    std::string twoPhones = sms;
    twoPhones.replace(twoPhones.find("phone2code=\"\""), 13, "phone2code=\"44\"");
    twoPhones.replace(twoPhones.find("phone2num=\"\""), 12, "phone2num=\"7700900123\"");
    WriteFile("/usr/brax/etc/braxsms.conf", twoPhones);
    WebhookOn(http.Url("/"));
    InstallDesktopStandin();

    // The plan is made first, with the settings the send then uses. Journal() below reads all
    // rows, so one left by the dry run would upset the comparison as well.
    CliResult plan = RunBraxnotify({"send", "DiskStatusWarning", "--dry-run", "--json"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    Json::Value planned;
    ASSERT_TRUE(journal::ParseObject(plan.out, planned)) << plan.out;
    CliResult sent = RunBraxnotify({"send", "DiskStatusWarning", "--blocking", "--json"});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    Json::Value done;
    ASSERT_TRUE(journal::ParseObject(sent.out, done)) << sent.out;

    std::vector<std::string> fromPlan, fromSend, fromJournal;
    for (const auto &a : planned["channels"])
        fromPlan.push_back(a["channel"].asString() + " " + a["target"].asString());
    for (const auto &a : done["attempts"])
        fromSend.push_back(a["channel"].asString() + " " + a["target"].asString());
    std::vector<journal::Row> rows = Journal();
    for (const auto &row : rows)
        fromJournal.push_back(row.channel + " " + row.target);
    // Both recipients share one mail attempt, listed in the reverse of their order in the
    // settings, while each phone is an attempt of its own. Push appears in all three lists,
    // although no push address is set up here.
    EXPECT_EQ(fromPlan, (std::vector<std::string>{"desktop @administrators", "mail ops@example.com, admin@example.com",
                                                  "sms **********789", "sms **********123", "push system (mobile)",
                                                  "webhook loop (127.0.0.1:" + std::to_string(http.Port()) + ")"}));
    EXPECT_EQ(fromSend, fromPlan);
    EXPECT_EQ(fromJournal, fromPlan);
}

}  // namespace
}  // namespace brax::test
