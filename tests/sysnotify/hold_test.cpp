// Silences and repeat suppression end to end: braxnotify silence, sends to
// the loopback SMTP and HTTP peers, and the journal rows of what was held.
#include <chrono>
#include <ctime>
#include <thread>

#include <pwd.h>
#include <sqlite3.h>

#include <json/json.h>

#include "dispatch_fixture.h"
#include "http_server.h"
#include "push_service.h"
#include "journal/journal.h"
#include "smtp_server.h"
#include "storage/silence.h"
#include "sysnotify/sysnotify_hold.h"

namespace brax::test {
namespace {

// Drives the braxnotify command against a test root and compares three views of the same send: the
// attempts the command reports, what the loopback peers received, and what the journal or a store
// file holds. The first fixture starts the mail peer and rewrites the texts and filter; the second
// builds on it and turns on three more channels that share one HTTP peer. Silences, last send
// times and peer records last through a test, so the expected ids and message counts build up step
// by step and the order of the sends matters. One test skips the command and calls the repeat
// check directly, so that it can choose the clock.
class HoldTest : public DispatchTest {
protected:
    void SetUp() override
    {
        // Must come first: the base writes its own texts, filter and desktop notifier, which the
        // lines below replace.
        DispatchTest::SetUp();
        // Replaces the base's argument recorder, since a test here reads the rows back with
        // "desktop list".
        InstallDesktopStandin();
        // DiskCrashed is the one text given the Critical level, which exempts it from repeat
        // suppression.
        const std::string texts = Texts() + "[DiskCrashed]\nLevel: Critical\nSubject: Disk crashed\nThe disk crashed.\n";
        WriteFile(kBuiltinEnu, texts);
        WriteFile("/var/cache/texts/enu/mails", texts);  // the push channel renders from the cached texts
        // A channel named here still needs its own settings: mail is set up below, while SMS makes
        // no attempt until a test calls SmsOn.
        WriteFile(kFilterFile, "DiskStatusWarning=\"mail,sms\"\nUPSOnBattery=\"mail\"\nDiskCrashed=\"mail\"\n");
        // The SMS attempts quote this reply in their detail, so the expected strings below repeat
        // it.
        http_.SetReply({200, "{\"success\":true}"});
        SmtpServerOptions o;
        o.dir = P("/var/smtp-server");
        smtp_ = std::make_unique<SmtpServer>(o);
        ASSERT_TRUE(smtp_->ok()) << "see " << o.dir << "/server.log";
        // Comes after the server's start, because the settings need the port it listens on.
        MailOn("127.0.0.1", smtp_->Port());
    }

    // A blocking send through the command; its JSON (sendId, attempts).
    Json::Value Send(const std::string &tag) { return RunJson({"send", tag, "%DISKNAME%=Disk 3", "--blocking", "--json"}); }
    // Failures here are recorded without stopping the test; the caller goes on with whatever was
    // parsed.
    Json::Value RunJson(const std::vector<std::string> &args)
    {
        CliResult r = RunBraxnotify(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Json::Value v;
        EXPECT_TRUE(Json::Reader().parse(r.out, v)) << r.out;
        return v;
    }
    // "channel outcome detail" of each attempt but the desktop's.
    static std::vector<std::string> Outcomes(const Json::Value &send)
    {
        std::vector<std::string> out;
        for (const auto &a : send["attempts"])
            if (a["channel"] != "desktop")
                out.push_back(a["channel"].asString() + " " + a["outcome"].asString() +
                              (a["detail"].asString().empty() ? "" : " " + a["detail"].asString()));
        return out;
    }
    std::vector<std::string> Paths() const
    {
        std::vector<std::string> paths;
        for (const auto &r : http_.Requests())
            paths.push_back(r.path);
        return paths;
    }
    // Formats in local time, as the command prints its times. The result must fit 32 bytes with
    // its end; the longest format used here gives 19 characters.
    static std::string Clock(long long t, const char *format = "%H:%M")
    {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        char buf[32];
        std::strftime(buf, sizeof(buf), format, localtime_r(&tt, &tm));
        return buf;
    }
    // The name a silence is expected to be "set by". An account without a passwd entry, as in some
    // containers, is expected as "uid " and its number.
    static std::string User()
    {
        struct passwd *pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "uid " + std::to_string(::getuid());
    }
    // Runs one statement on a store file of the root.
    void Sql(const char *file, const std::string &sql)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(P(file).c_str(), &db), SQLITE_OK);
        // The error text belongs to the open handle, so it is read before the close. A failed
        // statement does not stop the calling test.
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    HttpServer http_;
    // Made in SetUp rather than with the fixture, because its options take a directory under the
    // root.
    std::unique_ptr<SmtpServer> smtp_;
};

// Follows silences through their life: added, listed, shown by a dry run, holding a real send,
// then ended once by removal and once by expiry.
TEST_F(HoldTest, SilenceHoldsTheMatchingChannelsOnly)
{
    SmsOn(http_.Url("/"));
    CliResult r = RunBraxnotify(
        {"silence", "add", "--tag", "Disk*", "--channel", "mail", "--for", "2h", "--reason", "replacing disk 3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command prints the new silence's id, which "silence remove" takes later.
    EXPECT_EQ(r.out, "1\n");
    const long long until = static_cast<long long>(::time(nullptr)) + 7200;
    // An end on the same local day is shown as a time alone, otherwise with its date: added at
    // 20:00, two hours give "22:00"; added at 23:00, they give the next day's date and "01:00".
    const std::string end = Clock(until, Clock(until, "%F") == Clock(::time(nullptr), "%F") ? "%H:%M" : "%F %H:%M");

    r = RunBraxnotify({"silence", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 makes this a prefix test. The list shows the date even
    // for an end today, and the time of adding after "at" is left uncompared.
    EXPECT_EQ(r.out.rfind("#1 Disk* mail until " + Clock(until, "%F %H:%M") + ", set by " + User() + " at ", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find(": replacing disk 3\n"), std::string::npos) << r.out;
    r = RunBraxnotify({"send", "DiskStatusWarning", "--dry-run"});
    EXPECT_NE(r.out.find("mail admin@example.com: silenced by #1 until " + end + " (replacing disk 3)\n"),
              std::string::npos)
        << r.out;
    // The number is masked but for its last three digits: +886123456789 has 13 characters, so ten
    // stars and "789".
    EXPECT_NE(r.out.find("sms **********789\n"), std::string::npos) << r.out;

    // The mail is held, the SMS and the desktop row are not.
    r = RunBraxnotify({"send", "DiskStatusWarning", "%DISKNAME%=Disk 3", "--blocking"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.compare(0, 5, "send "), 0) << r.out;
    // Drops the first line, whose send id differs from run to run, so that the rest can be
    // compared whole.
    r.out.erase(0, r.out.find('\n') + 1);
    // The summary still names mail although its attempt was silenced; the attempt lines tell what
    // became of each channel.
    EXPECT_EQ(r.out, "desktop @administrators: sent at done\n"
                     "mail admin@example.com: silenced by #1 until " + end + " (replacing disk 3)\n"
                     "sms **********789: sent at done: HTTP/1.1 200 OK: {\"success\":true}\n"
                     "SYSNOTIFY: [DiskStatusWarning] was sent to desktop,mail,sms\n");
    EXPECT_TRUE(smtp_->Messages().empty());
    // A single request also shows that the dry run above posted nothing.
    EXPECT_EQ(Paths(), std::vector<std::string>{"/sms"});
    std::vector<journal::Row> rows;
    // An empty string leaves that field unfiltered; here the third, the send id, is open.
    ASSERT_TRUE(journal::List({"DiskStatusWarning", "mail", "", false, false, 0}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "silenced");
    EXPECT_EQ(rows[0].detail, "by #1 until " + end + " (replacing disk 3)");
    // A silenced attempt has an empty stage, where the sent ones above print "at done".
    EXPECT_EQ(rows[0].stage, "");
    r = RunBraxnotify({"desktop", "list"});
    // One row for the real send, none from the dry run.
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;

    // Another tag's mail goes.
    int n = 1;
    // The peer numbers the mails it accepts, and n keeps step with it. The silenced mail never
    // reached the peer, so this one is still BRAX1.
    EXPECT_EQ(Outcomes(Send("UPSOnBattery")), std::vector<std::string>{"mail sent 250 2.0.0 Ok: queued as BRAX" + std::to_string(n++)});
    EXPECT_EQ(smtp_->Messages().size(), 1u);

    // Ended, the silence holds nothing.
    EXPECT_EQ(RunBraxnotify({"silence", "remove", "1"}).status, 0);
    // Removing an id that is already gone fails with status 1; a malformed id gives 2, as the next
    // test checks.
    EXPECT_EQ(RunBraxnotify({"silence", "remove", "1"}).status, 1);
    EXPECT_EQ(RunBraxnotify({"silence", "list"}).out, "");
    EXPECT_EQ(Outcomes(Send("DiskStatusWarning")), (std::vector<std::string>{"mail sent 250 2.0.0 Ok: queued as BRAX" + std::to_string(n++), "sms sent HTTP/1.1 200 OK: {\"success\":true}"}));
    EXPECT_EQ(smtp_->Messages().size(), 2u);

    // An expired silence holds nothing either, and is gone from the list.
    ASSERT_EQ(RunBraxnotify({"silence", "add", "--tag", "DiskStatusWarning", "--for", "1d", "--reason", "r"}).out,
              "2\n");
    // The id goes on to 2 although silence 1 was removed. With no channel named, mail and SMS are
    // both held, and an end a day away is shown with its date.
    EXPECT_EQ(Outcomes(Send("DiskStatusWarning")),
              (std::vector<std::string>{"mail silenced by #2 until " + Clock(::time(nullptr) + 86400, "%F %H:%M") + " (r)",
                                        "sms silenced by #2 until " + Clock(::time(nullptr) + 86400, "%F %H:%M") + " (r)"}));
    // Moves the end one second into the past instead of waiting a day. SQLite's strftime returns
    // text, which the subtraction turns into a number.
    Sql(storage::kSilenceFile, "UPDATE silences SET until = strftime('%s','now') - 1");
    EXPECT_EQ(Outcomes(Send("DiskStatusWarning")), (std::vector<std::string>{"mail sent 250 2.0.0 Ok: queued as BRAX" + std::to_string(n++), "sms sent HTTP/1.1 200 OK: {\"success\":true}"}));
    EXPECT_EQ(smtp_->Messages().size(), 3u);
    r = RunBraxnotify({"silence", "list", "--json"});
    // With --json an empty list is still a valid document, while the plain list prints nothing.
    EXPECT_EQ(r.out, "[]\n");
}

// Each refused add must give status 2, and the list must be empty afterwards; then one valid add
// shows what is stored.
TEST_F(HoldTest, RefusedSilencesChangeNothing)
{
    // The err text is a fragment, so a case need not spell out the whole message.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    const std::vector<std::string> base{"silence", "add", "--tag", "Disk*"};
    // These have the right options but a bad value. 2027-02-30T10:00 has the right shape but names
    // a day that does not exist, and 31d is one day over the limit.
    const Case cases[] = {
        {"0 days", {"--for", "0d", "--reason", "r"}, "duration '0d' is no time at all"},
        {"31 days", {"--for", "31d", "--reason", "r"}, "a silence lasts at most 30 days"},
        {"no unit", {"--for", "30", "--reason", "r"}, "duration '30' is not a number"},
        {"malformed time", {"--until", "2027-02-30T10:00", "--reason", "r"}, "time '2027-02-30T10:00' is not an ISO"},
        {"not a time", {"--until", "tomorrow", "--reason", "r"}, "time 'tomorrow' is not an ISO"},
        {"past time", {"--until", "2001-01-01T00:00Z", "--reason", "r"}, "would end before it begins"},
        {"empty reason", {"--for", "1h", "--reason", ""}, "the reason is empty"},
        {"blank reason", {"--for", "1h", "--reason", "  "}, "the reason is empty"},
        {"reason of two lines", {"--for", "1h", "--reason", "a\nb"}, "holds a control character"},
        {"desktop", {"--for", "1h", "--reason", "r", "--channel", "desktop"}, "channel 'desktop' is not one of"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = RunBraxnotify(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Here the set of options is wrong: a silence needs one end, given by --for or --until but not
    // both, and a reason.
    const Case usage[] = {
        {"both ends", {"--for", "1h", "--until", "2030-01-01T00:00", "--reason", "r"}, "give one of"},
        {"no end", {"--reason", "r"}, "give one of"},
        {"no reason", {"--for", "1h"}, "missing --reason"},
    };
    for (const Case &c : usage) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunBraxnotify(args).status, 2);
    }
    EXPECT_EQ(RunBraxnotify({"silence", "remove", "x"}).status, 2);
    EXPECT_EQ(RunBraxnotify({"silence", "list"}).out, "");

    // A time with its zone; every channel when none is named.
    const long long end = static_cast<long long>(::time(nullptr)) / 60 * 60 + 3 * 86400;
    // The end goes in as local time without a zone and is compared below in UTC, so the check
    // covers the conversion as well.
    CliResult r = RunBraxnotify({"silence", "add", "--tag", "UPS*", "--until", Clock(end, "%Y-%m-%dT%H:%M:%S") ,
                                 "--reason", "battery swap"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunBraxnotify({"silence", "list", "--json"});
    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(r.out, list)) << r.out;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["tag"], "UPS*");
    EXPECT_EQ(list[0]["reason"], "battery swap");
    EXPECT_EQ(list[0]["by"], User());
    // Naming no channel lists five of them. The desktop cannot be named for a silence, as a case
    // above shows.
    EXPECT_EQ(list[0]["channels"].size(), 5u);
    char utc[32];
    time_t t = static_cast<time_t>(end);
    struct tm tm;
    std::strftime(utc, sizeof(utc), "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
    EXPECT_EQ(list[0]["until"], utc);
    // The id is 1, so the refused adds used up none.
    EXPECT_EQ(Outcomes(Send("UPSOnBattery")), std::vector<std::string>{"mail silenced by #1 until " +
                                                                       Clock(end, "%F %H:%M") + " (battery swap)"});
}

// Adds SMS, webhook and push to the mail, so that one notification can be followed through four
// channels at once.
class RepeatTest : public HoldTest {
protected:
    void SetUp() override
    {
        HoldTest::SetUp();
        SmsOn(http_.Url("/"));
        WebhookOn(http_.Url("/"));
        PushOn(http_.Url("/"));
        // "mobile" brings in both push and webhook, so one DiskStatusWarning makes one mail and
        // three HTTP requests. DiskCrashed stays with mail, which keeps its requests out of the
        // HTTP counts.
        WriteFile(kFilterFile, "DiskStatusWarning=\"mail,sms,mobile\"\nDiskCrashed=\"mail\"\n");
    }
    // "channel outcome" of each attempt but the desktop's.
    static std::vector<std::string> Sent(const Json::Value &send)
    {
        std::vector<std::string> out;
        for (const auto &a : send["attempts"])
            if (a["channel"] != "desktop")
                out.push_back(a["channel"].asString() + " " + a["outcome"].asString());
        return out;
    }
    // What a DiskStatusWarning that is not held should report, in the order of its attempts.
    const std::vector<std::string> all_{"mail sent", "sms sent", "push sent", "webhook sent"};
};

// Sends the same notification four times within the interval, then lets the interval pass and
// checks that the next message reports the three that were held, and that the one after it does
// not.
TEST_F(RepeatTest, RepeatsWithinTheIntervalAreHeldBackAndCounted)
{
    Info("notification_repeat_interval", "600");
    const Json::Value first = Send("DiskStatusWarning");
    EXPECT_EQ(Sent(first), all_);
    // Both later sends must name the first one: a held send does not become the new reference.
    const std::string as = "as a repeat of send " + first["sendId"].asString() + " (within 600 s)";
    const Json::Value second = Send("DiskStatusWarning");
    const Json::Value third = Send("DiskStatusWarning");
    for (const Json::Value *held : {&second, &third})
        EXPECT_EQ(Outcomes(*held), (std::vector<std::string>{"mail held back " + as, "sms held back " + as,
                                                             "push held back " + as, "webhook held back " + as}));
    EXPECT_EQ(smtp_->Messages().size(), 1u);
    // SMS, push and webhook of the first send; the two held sends added none.
    EXPECT_EQ(http_.Requests().size(), 3u);
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "%DISKNAME%=Disk 3", "--blocking"});
    EXPECT_NE(r.out.find("mail admin@example.com: held back " + as + "\n"), std::string::npos) << r.out;
    // Being held back is no failure of the command.
    EXPECT_EQ(r.status, 0);
    std::vector<journal::Row> rows;
    ASSERT_TRUE(journal::List({"DiskStatusWarning", "mail", "", false, false, 0}, rows));
    ASSERT_EQ(rows.size(), 4u);
    // The rows are taken as newest first: 0 and 1 are the later held sends, 2 is the first one
    // held and 3 the one that was sent.
    const long long firstHeldMs = rows[2].timeMs;

    // Another subject is another notification; a Critical one is never held.
    EXPECT_EQ(Sent(RunJson({"send", "DiskStatusWarning", "%DISKNAME%=Disk 4", "--blocking", "--json"})),
              all_);
    // Three in a row within the interval, and each must go. The first nine characters are "mail
    // sent", which leaves out the changing queue number.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Outcomes(Send("DiskCrashed")).at(0).substr(0, 9), "mail sent");
    // One first send, one for Disk 4 and three Critical ones.
    EXPECT_EQ(smtp_->Messages().size(), 5u);

    // Once the interval is over, the next one goes and says what was held.
    Info("notification_repeat_interval", "2");
    // The interval in force at the time of a send counts, so lowering it from 600 to 2 releases
    // the earlier notification after this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    http_.SetReply({200, "{\"success\":true}"});
    const size_t before = http_.Requests().size();
    EXPECT_EQ(Sent(Send("DiskStatusWarning")), all_);
    // The second, third and fourth sends were held. The time is that of the first of them, in
    // local hours and minutes.
    const std::string line = "3 more like this were held back since " + Clock(firstHeldMs / 1000) + ".";
    ASSERT_EQ(smtp_->Messages().size(), 6u);
    const std::string body = smtp_->Messages().back().Body();
    EXPECT_NE(body.find(line), std::string::npos) << body;
    std::vector<HttpRequest> requests = http_.Requests();
    ASSERT_EQ(requests.size(), before + 3);
    // The three requests are told apart by path, so the check does not depend on the order in
    // which the channels ran.
    for (size_t i = before; i < requests.size(); ++i) {
        // The query is percent-encoded: the plus of the number is %2B, the line break before the
        // count %0A and the colon of the time %3A. In the format, %% yields a plain percent sign,
        // so 14:05 becomes "14%3A05".
        if (requests[i].path == "/sms")
            EXPECT_EQ(requests[i].query, "to=%2B886123456789&text=Disk%20Disk%203%20warning%0A3%20more%20like%20"
                                         "this%20were%20held%20back%20since%20" +
                                             Clock(firstHeldMs / 1000, "%H%%3A%M") + ".");
        else if (requests[i].path == "/hook")
            EXPECT_EQ(requests[i].body, "{\"text\":\"[" + Host() + "]\\nDisk Disk 3 warning\\n" + line + "\"}");
        else
            EXPECT_NE(PushService::Parse(requests[i]).Field("event_content").find(
                          "\"raw_data\":\"Disk Disk 3 warning\\n" + line + "\""),
                      std::string::npos);
    }
    // The count is told once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Send("DiskStatusWarning");
    ASSERT_EQ(smtp_->Messages().size(), 7u);
    // The mail goes out again, but the previous message already told the count and nothing was
    // held since.
    EXPECT_EQ(smtp_->Messages().back().Body().find("more like this"), std::string::npos);
}

// Two processes send the same notification at once; whichever is first, one mail must go and the
// other be held.
TEST_F(RepeatTest, TwoProcessesRacingDeliverOnce)
{
    Info("notification_repeat_interval", "600");
    WriteFile(kFilterFile, "DiskStatusWarning=\"mail\"\n");
    // Each round uses another disk, hence another subject, so a send from an earlier round cannot
    // hold this one back.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string disk = "%DISKNAME%=Disk " + std::to_string(10 + round);
        CliResult a, b;
        std::thread other([&] { b = RunBraxnotify({"send", "DiskStatusWarning", disk, "--blocking", "--json"}); });
        a = RunBraxnotify({"send", "DiskStatusWarning", disk, "--blocking", "--json"});
        // The thread writes b, so it must have ended before b is read.
        other.join();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        std::vector<std::string> outcomes;
        for (const CliResult *r : {&a, &b}) {
            Json::Value v;
            ASSERT_TRUE(Json::Reader().parse(r->out, v)) << r->out;
            // Cuts at the first blank after "mail ", which is five characters long: "mail held
            // back as ..." becomes "mail held" and "mail sent 250 ..." becomes "mail sent".
            for (const std::string &o : Outcomes(v))
                outcomes.push_back(o.substr(0, o.find(" ", 5)));
        }
        // Either process may win the race; sorting makes the result the same for both.
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (std::vector<std::string>{"mail held", "mail sent"}));
        EXPECT_EQ(smtp_->Messages().size(), static_cast<size_t>(round + 1));
    }
}

// Racing processes read their clocks before they wait for the store's lock,
// so the later one may find a last time a little after its own clock: still
// a repeat. Only a last time beyond the interval, either way, lets it go.
TEST_F(RepeatTest, ALastTimeJustAfterTheCallersClockIsARepeat)
{
    // Clock values are in milliseconds but the interval is in seconds: 600 s is 600000 ms. A send
    // exactly that much later is no longer a repeat, and a clock set back by 600001 ms is just
    // beyond the limit.
    const long long last = 1700000000000LL;
    struct Case {
        const char *name;
        long long now;
        bool hold;
    } cases[] = {
        {"a few milliseconds before the last time", last - 5, true},
        {"a minute after it", last + 60000, true},
        {"the interval after it", last + 600000, false},
        {"more than the interval before it (clock set back)", last - 600001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a store, so that its first call sets the last time afresh.
        Remove(sysnotify::kRepeatFile);
        // The first call finds no earlier send, lets this one go and records its time. The second
        // has the same channel, tag and subject but another send id, so the clock alone decides.
        std::vector<sysnotify::RepeatVerdict> first = sysnotify::CheckRepeats({"mail"}, "T", "S", "a", 600, last);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_FALSE(first[0].hold);
        std::vector<sysnotify::RepeatVerdict> then = sysnotify::CheckRepeats({"mail"}, "T", "S", "b", 600, c.now);
        ASSERT_EQ(then.size(), 1u);
        EXPECT_EQ(then[0].hold, c.hold);
    }
}

// A store that cannot be read holds nothing back; a key whose interval is
// over and that held nothing goes from the store.
TEST_F(RepeatTest, UnreadableStoresHoldNothingAndOldKeysGo)
{
    WriteFile(kFilterFile, "DiskStatusWarning=\"mail\"\nUPSOnBattery=\"mail\"\n");
    Info("notification_repeat_interval", "600");
    // SQLite reads the file's header at the first access to its content, so such a file can be
    // opened and fail later, at a statement.
    WriteFile(sysnotify::kRepeatFile, "not a database", 0600);
    WriteFile(storage::kSilenceFile, "not a database", 0600);
    // The second send is well within 600 s and would be held if the repeat store could be read.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Sent(Send("DiskStatusWarning")), std::vector<std::string>{"mail sent"});
    EXPECT_EQ(smtp_->Messages().size(), 2u);
    // The list reports failure, so an unreadable store cannot be mistaken for one without
    // silences.
    EXPECT_EQ(RunBraxnotify({"silence", "list"}).status, 1);

    // Lets a new repeat store be made for the second half; the silence store stays unreadable and
    // still holds nothing.
    Remove(sysnotify::kRepeatFile);
    Info("notification_repeat_interval", "1");
    Send("DiskStatusWarning");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The sweep runs along with a send of another notification: by now the DiskStatusWarning key
    // is past its one second and held nothing, so it goes.
    Send("UPSOnBattery");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(P(sysnotify::kRepeatFile).c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // Reads the table directly, because a leftover key would not show in the outcome of a send.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT tag FROM repeats", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> tags;
    while (sqlite3_step(st) == SQLITE_ROW)
        tags.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(tags, std::vector<std::string>{"UPSOnBattery"});
}

// A send that does not block is held in its delivery program.
TEST_F(HoldTest, SilenceHoldsADetachedDelivery)
{
    ASSERT_EQ(RunBraxnotify({"silence", "add", "--tag", "DiskStatusWarning", "--for", "1h", "--reason", "r"}).status, 0);
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "%DISKNAME%=Disk 3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command returns before the delivery is done; without this wait the mail's row might not
    // be in the journal yet.
    ASSERT_TRUE(WaitForRootProcesses());
    std::vector<journal::Row> rows;
    // The first 16 characters of the output are the send id; filtering by it alone returns the
    // rows of each channel.
    ASSERT_TRUE(journal::List({"", "", r.out.substr(0, 16), false, false, 0}, rows));
    std::vector<std::string> outcomes;
    for (const auto &row : rows)
        outcomes.push_back(row.channel + " " + row.outcome);
    std::sort(outcomes.begin(), outcomes.end());
    // SMS is in the filter but not set up in this test, so it leaves no row.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"desktop sent", "mail silenced"}));
    EXPECT_TRUE(smtp_->Messages().empty());
}

}  // namespace
}  // namespace brax::test
