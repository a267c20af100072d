// braxnotify history and retry over a journal filled through the library.
#include <json/json.h>

#include "http_server.h"
#include "journal_fixture.h"

namespace brax::test {
namespace {

// Fills the journal and the spool through the library, runs the braxnotify commands over them and
// compares exit status and output exactly. The helper here rebuilds the text line that history
// prints for a row, so the filter cases can name their expected rows by index. It adds the next
// attempt only when that time is not zero, and the detail only when there is one. The last test
// needs no prepared rows: it sends a webhook test to a local server and reads the JSON report.
std::string Line(const journal::Row &r)
{
    std::string line = journal::IsoTime(r.timeMs) + " " + r.sendId + " " + r.tag + " #" + std::to_string(r.attempt) +
                       " " + r.channel + " " + r.target + ": " + r.outcome + " at " + r.stage;
    if (r.nextMs)
        line += " (next attempt " + journal::IsoTime(r.nextMs) + ")";
    return line + (r.detail.empty() ? "" : ": " + r.detail) + "\n";
}

TEST_F(JournalTest, HistoryCommand)
{
    CliResult r = RunBraxnotify({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // An empty journal prints nothing as text but an empty array as JSON, so a reader of the JSON
    // always has a document to parse.
    r = RunBraxnotify({"history", "--json"});
    EXPECT_EQ(r.out, "[]\n");

    {
        // Both attempts are reported within one scope and so share a send id, which the --send
        // case below relies on.
        journal::SendScope send;
        ReportAttempt(Make("mail", "admin@example.com", false, "auth", "535 5.7.8 Authentication failed"));
        ReportAttempt(Make("webhook", "Chat (hooks.example.com)", true, "done", ""));
    }
    // Appended directly, outside the scope, with a send id and tag of its own. The attempt number
    // is left at its default, which prints as #1.
    journal::Row waiting;
    waiting.timeMs = journal::NowMs();
    waiting.sendId = "00000000000000aa";
    waiting.tag = "UPSOnBattery";
    waiting.channel = "sms";
    waiting.target = "+886******789";
    waiting.outcome = "pending";
    waiting.stage = "connect";
    waiting.detail = "Couldn't connect to server";
    waiting.nextMs = waiting.timeMs + 30000;
    ASSERT_TRUE(journal::Append(waiting));
    // Newest first: rows[0] is the waiting SMS, rows[1] the delivered webhook, rows[2] the failed
    // mail.
    std::vector<journal::Row> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A pending row does not count as failed. In the --tag case the limit has to apply after the
    // filter: the newest row of all has another tag, so limiting first would leave nothing to
    // print.
    const Case cases[] = {
        {{"history"}, Line(rows[0]) + Line(rows[1]) + Line(rows[2])},
        {{"history", "--failed"}, Line(rows[2])},
        {{"history", "--pending"}, Line(rows[0])},
        {{"history", "--channel", "webhook"}, Line(rows[1])},
        {{"history", "--tag", "DiskWarn", "--limit", "1"}, Line(rows[1])},
        {{"history", "--send", rows[2].sendId}, Line(rows[1]) + Line(rows[2])},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        r = RunBraxnotify(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // Written out by hand because the cases above compare with the helper; this ties the helper
    // itself to the exact text.
    EXPECT_EQ(Line(rows[0]), "" + journal::IsoTime(rows[0].timeMs) +
                                 " 00000000000000aa UPSOnBattery #1 sms +886******789: pending at connect (next attempt " +
                                 journal::IsoTime(rows[0].nextMs) + "): Couldn't connect to server\n");

    r = RunBraxnotify({"history", "--json", "--pending"});
    EXPECT_EQ(r.status, 0);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(r.out, v)) << r.out;
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["outcome"].asString(), "pending");
    EXPECT_EQ(v[0]["next"].asString(), journal::IsoTime(rows[0].nextMs));
    EXPECT_EQ(v[0]["time"].asString(), journal::IsoTime(rows[0].timeMs));
    EXPECT_EQ(v[0]["target"].asString(), "+886******789");

    // Each of these is a usage error: status 2, the usage on standard error and nothing on
    // standard output. A limit of 0 is refused like one that is no number.
    const std::vector<std::string> bad[] = {
        {"history", "--limit", "0"}, {"history", "--limit", "x"}, {"history", "extra"}, {"history", "--bogus"},
        {"retry", "now"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args.back());
        r = RunBraxnotify(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: braxnotify"), std::string::npos) << r.err;
    }
}

TEST_F(JournalTest, RetryCommand)
{
    CliResult r = RunBraxnotify({"retry"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    journal::Pending p;
    p.sendId = "0123456789abcdef";
    p.tag = "DiskWarn";
    p.channel = "relay";
    p.target = "cms";
    // Due at once, so the retry below takes the entry instead of leaving it for later.
    p.nextMs = journal::NowMs();
    p.resend = "{}";
    ASSERT_TRUE(journal::Spool(p));
    r = RunBraxnotify({"retry"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The entry stands for a first attempt, so this one is #2. The relay cannot send again, which
    // ends the entry: it leaves the spool, and the command still exits with 0 because the run
    // itself worked.
    EXPECT_EQ(r.out, "0123456789abcdef DiskWarn #2 relay cms: failed at resend: this channel cannot send again\n");
    EXPECT_TRUE(journal::SpoolEntries().empty());

    // Taken only now, since the runs above need the lock themselves. While this process holds it,
    // the command gives up with status 1 instead of waiting.
    journal::RunnerLock lock;
    ASSERT_EQ(lock.Take(), 1);
    r = RunBraxnotify({"retry"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "braxnotify: another retry runner is at work\n");
}

TEST_F(JournalTest, ChannelTestAsJson)
{
    WriteFile("/usr/brax/braxman/webman/texts/enu/mails", "[TestMail]\nSubject: Test from the unit\nA test.\n");
    struct Case {
        int reply;
        int status;
    };
    for (const Case &c : {Case{200, 0}, Case{500, 1}}) {
        SCOPED_TRACE(c.reply);
        // A new server for each case, so the request count at the end covers this case alone. Its
        // URL differs each time, which is why the webhook settings are written again in the loop.
        HttpServer http;
        http.SetReply({c.reply, "{\"answer\":1}"});
        WriteFile(BRAX_WEBHOOK_CONF_FILE,
                  "{\"loop\": {\"needssl\": false, \"port\": 80, \"req_header\": \"\", \"req_method\": \"post\","
                  " \"template\": \"" + http.Url("/hook") + "\", \"type\": \"custom\", \"url\": \"" + http.Url("/") +
                      "\", \"req_param\": \"@@TEXT@@\", \"prefix\": \"\", \"sepchar\": \" \"}}");
        CliResult r = RunBraxnotify({"test", "webhook", "--json"});
        EXPECT_EQ(r.status, c.status) << r.err;
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(r.out, v)) << r.out;
        // The first line end must be the last character.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
        EXPECT_EQ(v["channel"].asString(), "webhook");
        EXPECT_EQ(v["ok"].asBool(), c.status == 0);
        EXPECT_EQ(v["exit"].asInt(), c.status);
        ASSERT_TRUE(v["stages"].isArray());
        EXPECT_FALSE(v["stages"].empty());
        EXPECT_TRUE(v["attempts"].isArray());
        // One request even after the 500: a channel test does not try again.
        EXPECT_EQ(http.Requests().size(), 1u);
    }
}

}  // namespace
}  // namespace brax::test
