// The dispatcher: HA hand-over, language and text file, relay, the desktop
// notifier's arguments, the channel choice, the temporary files and the
// summary line, each against the stand-ins and peers behind it.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "common/attempt.h"
#include "dispatch_fixture.h"
#include "http_server.h"
#include "push_service.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

// The shell notifier from SetUp writes one argument a line, so the recorded file can be compared
// as a vector. In the first case that gives eleven entries: three option pairs, "@administrators",
// the tag, the "--fn" pair and the JSON. An "-e" passed for "False", or a pair out of place, fails
// the comparison.
TEST_F(DispatchTest, DesktopArgumentsInOrderWithEveryOptionalPair)
{
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> pairs;
        std::vector<std::string> options;  // before "@administrators"
        std::vector<std::string> fn;       // after the tag
    };
    const Case cases[] = {
        {"every optional pair",
         {{"DESKTOP_NOTIFY_HTML_ENCODE", "false"},
          {"MAIL_TYPE", "plain"},
          {"DESKTOP_NOTIFY_CLASSNAME", "SYNO.App.Disk"},
          {"DESKTOP_NOTIFY_FN", "SYNO.App.Disk.Open"}},
         {"-e", "false", "-p", "plain", "-c", "SYNO.App.Disk"},
         {"--fn", "SYNO.App.Disk.Open"}},
        {"html encoding other than exactly false", {{"DESKTOP_NOTIFY_HTML_ENCODE", "False"}}, {}, {}},
        {"a map without options", {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // DesktopArgv gives an empty vector for a missing file, so a send that starts no notifier
        // cannot pass on the record of the case before. The plug-in reports go too, because
        // exactly one report is expected for each send.
        Remove(kDesktopArgv);
        Remove(kPluginReport);
        Params p;
        for (const auto &kv : c.pairs)
            BLIBCSzHashSetValue(&p.map, kv.first, kv.second);
        // The date and time are set after the case's own pairs because the expected JSON lists
        // keys in the order they were set. Fixing them also makes the whole string comparable, not
        // just its start.
        Fixed(p);
        ASSERT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", &p.map, 1), 0);

        // Rebuilds the JSON by hand: the caller's pairs in order, then the host and system names
        // that the send adds last. With no options it is { "%DATE%": "2026-12-24", "%TIME%":
        // "03:00", "%HOSTNAME%": ..., "%OSNAME%": "HXM" }. Options that also became arguments stay
        // in the JSON.
        std::string json = "{ ";
        for (const auto &kv : c.pairs)
            json += std::string("\"") + kv.first + "\": \"" + kv.second + "\", ";
        json += "\"%DATE%\": \"2026-12-24\", \"%TIME%\": \"03:00\", \"%HOSTNAME%\": \"" + Host() + "\", \"%OSNAME%\": \"HXM\" }";
        std::vector<std::string> argv;
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("@administrators");
        argv.push_back("TestMail");
        argv.insert(argv.end(), c.fn.begin(), c.fn.end());
        argv.push_back(json);
        EXPECT_EQ(DesktopArgv(), argv);
        auto reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].back(), "PARAMETERS=" + json);
        // Only the first case has more than one pair, and it is the one that sets MAIL_TYPE. In
        // the other two the key must stay absent: mail is not turned on here, so the send has no
        // reason to write its default into the caller's map.
        EXPECT_EQ(p.Get("MAIL_TYPE"), c.pairs.size() > 1 ? "plain" : "<absent>");
    }
}

TEST_F(DispatchTest, WithoutAMapTheDesktopGetsTagAndSystemJsonOnly)
{
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", nullptr, 1), 0);
    auto argv = DesktopArgv();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[0], "@administrators");
    EXPECT_EQ(argv[1], "TestMail");
    // Here the host and system names come first and the date and time last, since no caller's keys
    // precede them. The date is the real one, so only the text up to its value is compared; rfind
    // with position 0 matches at the start alone.
    EXPECT_EQ(argv[2].rfind("{ \"%HOSTNAME%\": \"" + Host() + "\", \"%OSNAME%\": \"HXM\", \"%DATE%\": ", 0), 0u)
        << argv[2];
    EXPECT_EQ(Summary(), "SYSNOTIFY: [TestMail] was sent to desktop");
}

TEST_F(DispatchTest, MailIsSkippedSilentlyUnlessEverythingIsSet)
{
    struct Case {
        const char *name;
        // Runs after the complete mail setup and breaks one thing in it, so each case differs from
        // the working one by a single setting. The first case changes nothing and proves that the
        // setup itself sends mail.
        std::function<void()> arrange;
        const char *summary;
    };
    const Case cases[] = {
        {"everything set", [] {}, "SYSNOTIFY: [TestMail] was sent to desktop,mail"},
        {"smtp_mail_enabled not yes", [this] { Info("smtp_mail_enabled", "Yes"); },
         "SYSNOTIFY: [TestMail] was sent to desktop"},
        {"no server", [this] { MailOn(""); }, "SYSNOTIFY: [TestMail] was sent to desktop"},
        {"no recipients",
         [this] {
             MailOn();
             BLIBCFileSetKeyValue("/usr/brax/etc/braxsmtp.conf", "eventmails", "", nullptr);
         },
         "SYSNOTIFY: [TestMail] was sent to desktop"},
        {"filter without mail",
         [this] { BLIBCFileSetKeyValue(kFilterFile, "TestMail", "sms", nullptr); },
         "SYSNOTIFY: [TestMail] was sent to desktop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The filter and the mail settings are written anew each time, because the case before
        // left its broken setting behind. This must come before arrange, or it would undo the
        // change under test.
        WriteFile(kFilterFile, "TestMail=\"mail\"\n");
        MailOn();
        c.arrange();
        ClearLog();
        // Each case needs a map of its own: a send with mail writes MAIL_TYPE into it, and a
        // shared map would carry "html" over into the cases that must leave the key absent.
        Params p;
        Fixed(p);
        ASSERT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", &p.map, 1), 0);
        EXPECT_EQ(Summary(), c.summary);
        // The search is case-sensitive, so the "Mail" of the tag "TestMail" does not count; "mail"
        // is found only as a channel name.
        const bool sent = std::string(c.summary).find("mail") != std::string::npos;
        // The mail got "html" unless the caller chose a type.
        EXPECT_EQ(p.Get("MAIL_TYPE"), sent ? "html" : "<absent>");
        // A skipped channel must leave no error in the log. The sending case is exempt because the
        // test starts no SMTP server, so its delivery may log a failure.
        for (const auto &line : LogLines()) {
            if (!sent) {
                EXPECT_NE(line.compare(0, 4, "err "), 0) << line;
            }
        }
    }
}

// Settings of one channel that cannot be read (a secret that no longer
// decrypts) turn that channel off for the send; the others still go out.
TEST_F(DispatchTest, UnreadableChannelSettingsTurnOnlyThatChannelOff)
{
    struct Case {
        const char *name;
        const char *file;
        // The text to find in the settings just written, and what replaces it. The replacement
        // puts a value that does not decrypt in an encrypted field and leaves the rest of the file
        // valid.
        std::string from, to;
        const char *message;
        const char *summary;
    };
    const Case cases[] = {
        {"mail password", "/usr/brax/etc/braxsmtp.conf", "eventauth=\"no\"\n",
         "eventauth=\"no\"\neventpasscrypted=\"garbled\"\n", "BRAXMailGet failed",
         "SYSNOTIFY: [TestMail] was sent to desktop,sms,mobile"},
        {"SMS provider key", "/usr/brax/etc/braxsms.conf", "api_key=\"\"", "api_key=\"garbled\"",
         "BRAXSmsGet failed", "SYSNOTIFY: [TestMail] was sent to desktop,mail,mobile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kFilterFile, "TestMail=\"mail,sms,mobile\"\n");
        // Nothing is started on port 9 by this test. The summary still names mail and sms, because
        // it lists the channels chosen for the send and not those that delivered. "mobile" appears
        // for the same reason, from the filter alone, with no webhook or push service set up.
        MailOn("127.0.0.1", 9);
        SmsOn("http://127.0.0.1:9/");
        std::string text = ReadFile(c.file);
        // Without this check a changed fixture text would make find return npos, and replace would
        // throw std::out_of_range instead of giving a clear failure.
        ASSERT_NE(text.find(c.from), std::string::npos);
        WriteFile(c.file, text.replace(text.find(c.from), c.from.size(), c.to));
        Remove(kDesktopArgv);
        Remove(kPluginReport);
        ClearLog();
        Params p;
        Fixed(p);
        // The unreadable settings cost one channel and one logged error, but the send as a whole
        // still returns 0, and the desktop and the plug-in report go on as usual.
        EXPECT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", &p.map, 1), 0);
        EXPECT_TRUE(LogHas(c.message, "err"));
        EXPECT_EQ(Summary(), c.summary);
        EXPECT_FALSE(DesktopArgv().empty());
        EXPECT_EQ(Reports().size(), 1u);
    }
}

TEST_F(DispatchTest, AMissingTagFailsBeforeAnyChannel)
{
    RelayOn();
    Params p;
    // The tag is looked up in the text file before anything is started. That is why the failure
    // leaves no desktop call, no summary and no plug-in report, and why the error can name the
    // file that was searched.
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("NoSuchTag", &p.map, 1), -1);
    EXPECT_TRUE(LogHas("get tag(NoSuchTag) from /usr/brax/braxman/webman/texts/enu/mails failed", "err"));
    EXPECT_TRUE(DesktopArgv().empty());
    EXPECT_EQ(Summary(), "");
    EXPECT_TRUE(Reports().empty());

    ClearLog();
    // The tag and the filter file are both required: the first call lacks the tag, the second the
    // filter file. The text directory and the map may be null, as other tests here pass them so.
    EXPECT_EQ(BRAXSysNotifySendNotificationCustomized(nullptr, nullptr, kFilterFile, nullptr, 1), -1);
    EXPECT_EQ(BRAXSysNotifySendNotificationCustomized("TestMail", nullptr, nullptr, nullptr, 1), -1);
    EXPECT_TRUE(LogHas("Wrong parameters", "err"));
    EXPECT_TRUE(DesktopArgv().empty());
}

TEST_F(DispatchTest, MailLanguage)
{
    struct Case {
        const char *name;
        const char *maillang;  // nullptr: key absent
        bool gerTexts;
        int result;
        const char *message;  // logged, or nullptr for no message at all
    };
    // "def" and a missing key both end in the enu texts, but only the missing key is logged. A
    // language that is set and has no texts fails with -1 instead of falling back to enu, so the
    // last two cases differ only in whether the ger file exists.
    const Case cases[] = {
        {"def is enu", "def", false, 0, nullptr},
        {"missing is enu with a message", nullptr, false, 0,
         "Failed to get maillang, use enu instead. braxerr=[0x2000]"},
        {"a language of its own", "ger", true, 0, nullptr},
        {"a language without texts is not replaced", "ger", false, -1,
         "get tag(TestMail) from /usr/brax/braxman/webman/texts/ger/mails failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A null maillang writes an empty file, which is how the key becomes absent. The whole
        // file is replaced, so no language is left over from the case before.
        WriteFile(kInfo, c.maillang ? std::string("maillang=\"") + c.maillang + "\"\n" : "");
        // The ger texts of the third case must be gone before the fourth, which expects the same
        // language to fail.
        Remove("/var/cache/texts");
        if (c.gerTexts)
            WriteFile("/var/cache/texts/ger/mails", "[TestMail]\nSubject: Testnachricht\nEin Test.\n");
        ClearLog();
        Remove(kDesktopArgv);
        EXPECT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", nullptr, 1), c.result);
        if (c.message)
            EXPECT_TRUE(LogHas(c.message, "err"));
        else
            EXPECT_FALSE(LogHas("maillang"));
        // The desktop notifier starts exactly when the send succeeds, so a failed lookup must
        // leave no record of its arguments.
        EXPECT_EQ(DesktopArgv().empty(), c.result != 0);
    }
}

TEST_F(DispatchTest, HaPartnerDecidesWhetherTheLocalSendGoesOn)
{
    // A definite answer other than 1 keeps the notification with the partner;
    // a hand-over that failed (no answer) lets the local send go on.
    struct Case {
        const char *remote;
        int result;
        bool local;
        bool failure;  // the failed hand-over is logged
    };
    // "0" and "2" are returned to the caller as they are, and nothing is sent here. "1", "-1" and
    // "no answer" all end in a local send that returns 0, so the caller cannot tell them apart;
    // only the log shows that the hand-over failed in the last two.
    for (const Case &c : {Case{"0", 0, false, false}, Case{"2", 2, false, false}, Case{"1", 0, true, false},
                          Case{"-1", 0, true, true}, Case{"no answer", 0, true, true}}) {
        SCOPED_TRACE(std::string("partner answers ") + c.remote);
        WriteFile("/usr/brax/etc/platform/ha.conf", std::string("running=\"yes\"\nha_hostname=\"cluster\"\n"
                                                                "remote_result=\"") + c.remote + "\"\n");
        Remove(kHaRecord);
        Remove(kDesktopArgv);
        Remove(kPluginReport);
        ClearLog();
        // The partner's record holds the tag, the number of pairs and the pairs, here 1 and the
        // disk name. The host and system names are not among them, so the hand-over gets the map
        // as the caller filled it.
        Params p{{"%DISKNAME%", "Disk 3"}};
        EXPECT_EQ(BRAXSysNotifySendNotifictionEx("TestMail", &p.map, 1), c.result);
        EXPECT_EQ(ReadFile(kHaRecord), "TestMail\t1\t%DISKNAME%=Disk 3\n");
        EXPECT_EQ(DesktopArgv().empty(), !c.local);
        EXPECT_EQ(Summary().empty(), !c.local);
        EXPECT_EQ(Reports().size(), c.local ? 1u : 0u);
        EXPECT_EQ(LogHas("Failed to hand [TestMail] over to the HA partner", "err"), c.failure);
    }
    // Without a map the partner gets an empty one of the dispatcher's own.
    Remove(kHaRecord);
    // The settings of the last case, "no answer", are still in place, so this send goes on locally
    // and returns 0. The 0 in the record is the number of pairs in the empty map.
    EXPECT_EQ(BRAXSysNotifySendNotifiction("UPSOnBattery", nullptr), 0);
    EXPECT_EQ(ReadFile(kHaRecord), "UPSOnBattery\t0\n");
}

TEST_F(DispatchTest, CustomizedContentIsReadWithTheNotificationLanguage)
{
    // The customized file holds the tag itself, so the send does not need the ger texts. With the
    // same language and no such file, the send in MailLanguage fails with -1.
    WriteFile(kContentFile, "[DiskStatusWarning]\nSubject: Custom warning for %DISKNAME%\nOwn body.\n");
    WriteFile(kInfo, "maillang=\"ger\"\n");  // no German texts: the language plays no part
    RelayOn();
    Params p{{"%DISKNAME%", "Disk 3"}};
    Fixed(p);
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    EXPECT_FALSE(LogHas("get tag"));
    auto relay = Lines(ReadFile(kRelayRecord));
    ASSERT_GE(relay.size(), 2u);
    // The relay program is told the directory the text was taken from. With built-in texts this
    // value is empty, as RelayRecordsTagParametersAndTextDirectory shows.
    EXPECT_EQ(relay[1], "textdir=/usr/brax/etc/notification/");
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop,mobile");

    // The same tag from a directory of the caller's own: DIR/LANG/mails.
    WriteFile("/opt/pkg/texts/ger/mails", "[DiskStatusWarning]\nSubject: Paket\nText.\n");
    Remove(kRelayRecord);
    // The customized file still holds this tag, yet the caller's own directory is used. Once its
    // ger file is removed the send fails with -1, so there is no fallback from a caller's
    // directory to the customized or the built-in texts.
    ASSERT_EQ(BRAXSysNotifySendNotificationCustomized("DiskStatusWarning", "/opt/pkg/texts", kFilterFile, &p.map, 1),
              0);
    EXPECT_EQ(Lines(ReadFile(kRelayRecord))[1], "textdir=/opt/pkg/texts");
    Remove("/opt/pkg/texts/ger/mails");
    EXPECT_EQ(BRAXSysNotifySendNotificationCustomized("DiskStatusWarning", "/opt/pkg/texts", kFilterFile, &p.map, 1),
              -1);
    EXPECT_TRUE(LogHas("get tag(DiskStatusWarning) from /opt/pkg/texts/ger/mails failed"));
}

TEST_F(DispatchTest, RelayRecordsTagParametersAndTextDirectory)
{
    RelayOn();
    Params p{{"%DISKNAME%", "Disk \"3\""}};
    Fixed(p);
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    auto relay = Lines(ReadFile(kRelayRecord));
    // Four header lines, three pairs and the empty line that ends a block make 8. The count is
    // asserted first because the checks below index into the vector.
    ASSERT_EQ(relay.size(), 8u);
    // The parameters file has a name of its own: the prefix and six characters.
    const std::string prefix = "hashfile=/tmp/tempparams.";
    EXPECT_EQ(relay[2].compare(0, prefix.size(), prefix), 0) << relay[2];
    EXPECT_EQ(relay[2].size(), prefix.size() + 6) << relay[2];
    // The six characters differ from send to send. Once prefix and length are checked, a fixed
    // word takes their place so that the whole block can be compared at once.
    relay[2] = "hashfile";
    // The file holds the caller's three pairs only, with quotes in a value escaped by a backslash:
    // Disk "3" becomes "Disk \"3\"". Mode 600 keeps the parameters readable by their owner alone.
    // The host and system names are not written to it.
    EXPECT_EQ(relay, (std::vector<std::string>{"tag=DiskStatusWarning", "textdir=", "hashfile", "mode=600",
                                               "%DISKNAME%=\"Disk \\\"3\\\"\"", "%DATE%=\"2026-12-24\"",
                                               "%TIME%=\"03:00\"", ""}));
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop,mobile");
    EXPECT_TRUE(TmpLeft().empty());

    // Without "cms" in the filter value there is no relay.
    Remove(kRelayRecord);
    ClearLog();
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("UPSOnBattery", &p.map, 1), 0);
    EXPECT_FALSE(Exists(kRelayRecord));
    EXPECT_EQ(Summary(), "SYSNOTIFY: [UPSOnBattery] was sent to desktop");
}

TEST_F(DispatchTest, SelfJoinedApplianceSendsOnlyToTheRelay)
{
    RelayOn();
    Info("hxm_cms_self_join", "yes");
    MailOn();
    // A link planted at the shared name: neither followed nor read.
    WriteFile("/etc/secret", "password=\"hunter2\"\n", 0600);
    ASSERT_EQ(::symlink(P("/etc/secret").c_str(), P("/tmp/self_join_notification_filter").c_str()), 0);
    Params p{{"%DISKNAME%", "Disk 3"}};
    // The filter file allows mail, sms, mobile and cms for this tag, and mail is fully set up.
    // That the summary names only the relay and the desktop shows that the self-join filter
    // replaced those choices.
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop");
    EXPECT_EQ(ReadFile("/etc/secret"), "password=\"hunter2\"\n");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // regular file behind it, and the check would pass wrongly.
    ASSERT_EQ(::lstat(P("/tmp/self_join_notification_filter").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile("/tmp/self_join_notification_filter"), "DiskStatusWarning=\"cms\"\n");

    // FILTER_SETTING wins over the self-join file.
    ClearLog();
    // The relay still runs although the value is only "mail", so FILTER_SETTING picks among the
    // later channels and does not turn the relay off.
    BLIBCSzHashSetValue(&p.map, "FILTER_SETTING", "mail");
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop,mail");
    // The self-join filter stays after the send under its fixed name, while the per-send filter
    // and parameters files are gone.
    EXPECT_EQ(TmpLeft(), std::vector<std::string>{"self_join_notification_filter"});
}

TEST_F(DispatchTest, PerSendFilesAreOurOwnAndGoAway)
{
    // The desktop notifier runs while the per-send filter file exists.
    InstallProgram("/usr/brax/bin/braxhxmnotify",
                   "for f in \"$BRAX_ROOT\"/tmp/temp_notification_target_filter.??????; do\n"
                   "  { stat -c '%a %u' \"$f\"; cat \"$f\"; } > \"$BRAX_ROOT/var/log/filter_seen\"\n"
                   "done");
    HttpServer http;
    http.SetReply({200, "{\"success\":true}"});
    MailOn();
    SmsOn(http.Url("/"));
    WebhookOn(http.Url("/"));
    PushOn(http.Url("/"));
    // The filter file allows every channel for this tag and all of them are set up, so it is
    // FILTER_SETTING alone that narrows the send to sms.
    Params p{{"%DISKNAME%", "Disk 3"}, {"FILTER_SETTING", "sms"}};
    Fixed(p);
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    // The notifier copied the mode, the owner and the content while the send was running.
    // Afterwards the file is gone, so this record is the only way to check it.
    EXPECT_EQ(ReadFile("/var/log/filter_seen"), "600 " + std::to_string(::geteuid()) + "\nDiskStatusWarning=\"sms\"\n");
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to desktop,sms");
    EXPECT_TRUE(TmpLeft().empty());
    std::vector<std::string> targets;
    for (const auto &r : http.Requests())
        targets.push_back(r.target);
    // Comparing the full list also proves that the webhook and the push service, which share this
    // server, got nothing. The "+" of the country code is sent as %2B, and the text is the subject
    // with the disk name filled in: "Disk Disk 3 warning".
    EXPECT_EQ(targets, std::vector<std::string>{"/sms?to=%2B886123456789&text=Disk%20Disk%203%20warning"});

    // Files and links planted at the names of the process id are neither
    // used nor touched: each send makes names of its own.
    RelayOn();
    WriteFile("/etc/target", "x=\"1\"\n");
    const std::string filter = "/tmp/temp_notification_target_filter." + Pid();
    const std::string params = "/tmp/tempparams." + Pid();
    // This planted filter would allow mail and mobile as well. The summary below names neither,
    // which shows that it was not read.
    WriteFile(filter, "DiskStatusWarning=\"mail,sms,mobile\"\n", 0644);
    // Parameters written through this link would overwrite /etc/target, so its unchanged content
    // below shows that the link was not followed.
    ASSERT_EQ(::symlink(P("/etc/target").c_str(), P(params).c_str()), 0);
    ClearLog();
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop,sms");
    EXPECT_EQ(Lines(ReadFile(kRelayRecord)).at(3), "mode=600");
    EXPECT_EQ(ReadFile("/etc/target"), "x=\"1\"\n");
    EXPECT_EQ(ReadFile(filter), "DiskStatusWarning=\"mail,sms,mobile\"\n");
    auto left = TmpLeft();
    // readdir gives names in no fixed order. After sorting, "temp_..." comes before
    // "tempparams..." because "_" sorts before "p".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"temp_notification_target_filter." + Pid(), "tempparams." + Pid()}));
}

// Two threads of one process send at once: each send keeps its own
// parameters file for the relay and its own filter file.
TEST_F(DispatchTest, TwoThreadsSendAtOnce)
{
    RelayOn();
    SmsOn("http://127.0.0.1:9/");
    // Both tags allow the relay, so the channels after it depend only on each sender's own
    // FILTER_SETTING. A filter file shared between the threads would show up as a wrong channel
    // list.
    WriteFile(kFilterFile, "DiskStatusWarning=\"cms\"\nUPSOnBattery=\"cms\"\n");
    struct Sender {
        const char *tag;
        const char *filter;
        const char *channels;
        // Each thread changes only the counter of its own Sender, and the counters are read after
        // the join, so no lock is needed. The array must outlive the threads, since they hold
        // references into it.
        int failed = 0;
    };
    Sender senders[] = {{"DiskStatusWarning", "sms", "cms,desktop,sms"}, {"UPSOnBattery", "none", "cms,desktop"}};
    constexpr int kSends = 20;
    std::vector<std::thread> threads;
    for (Sender &s : senders)
        threads.emplace_back([&s] {
            for (int i = 0; i < kSends; ++i) {
                // Every send gets a new map, because a send may add keys and replace the handle.
                // %WHO% repeats the tag, so a parameters file that reached the wrong relay run can
                // be recognized.
                Params p{{"%WHO%", s.tag}, {"FILTER_SETTING", s.filter}};
                s.failed += BRAXSysNotifySendNotifictionEx(s.tag, &p.map, 1) != 0;
            }
        });
    for (auto &t : threads)
        t.join();

    std::map<std::string, int> summaries;
    for (const auto &line : LogLines()) {
        size_t at = line.find(kSummaryPrefix);
        if (at != std::string::npos)
            ++summaries[line.substr(at)];
    }
    // Each relay block: tag, text directory, file name, mode, the two pairs
    // and an empty line.
    std::map<std::string, int> relayed;
    std::set<std::string> names;
    const auto relay = Lines(ReadFile(kRelayRecord));
    // A block has 7 lines, so 40 sends give 280 lines and i runs from 0 to 273. Adding to both
    // sides instead of subtracting from size() keeps the unsigned arithmetic from wrapping when
    // the record is short. The last index read is i + 4, which the condition keeps in range.
    for (size_t i = 0; i + 6 < relay.size() + 1; i += 7) {
        names.insert(relay[i + 2]);
        // The key joins the tag with the mode and the %WHO% pair. A block with one sender's tag
        // and the other's parameters forms a different key, and the expected count of 20 is then
        // missed.
        ++relayed[relay[i] + " " + relay[i + 3] + " " + relay[i + 4]];
    }
    for (const Sender &s : senders) {
        SCOPED_TRACE(s.tag);
        EXPECT_EQ(s.failed, 0);
        EXPECT_EQ(summaries[std::string("SYSNOTIFY: [") + s.tag + "] was sent to " + s.channels], kSends);
        EXPECT_EQ(relayed[std::string("tag=") + s.tag + " mode=600 %WHO%=\"" + s.tag + "\""], kSends);
    }
    // A set drops duplicates, so 40 names mean that no two sends used the same parameters file
    // name.
    EXPECT_EQ(names.size(), 2u * kSends);
    EXPECT_TRUE(TmpLeft().empty());
}

// The programs a send waits for run side by side: the relay is still
// running when the desktop notifier starts (it waits for it), and both have
// ended, with the parameters file gone, when the send returns.
TEST_F(DispatchTest, RelayAndDesktopRunSideBySide)
{
    RelayOn();
    InstallProgram("/usr/brax/bin/braxhxmnotify", "touch \"$BRAX_ROOT/var/log/desktop_started\"");
    InstallProgram("/usr/brax/bin/braxnclient_send",
                   "log=\"$BRAX_ROOT/var/log/relay_saw\"\n"
                   "for i in $(seq 200); do\n"
                   "  [ -e \"$BRAX_ROOT/var/log/desktop_started\" ] && { echo desktop > \"$log\"; break; }\n"
                   "  sleep 0.05\n"
                   "done\n"
                   "[ -e \"$log\" ] || echo alone > \"$log\"\n"
                   "sleep 0.2\n"
                   "f=${2#hashfile=}; [ -f \"$BRAX_ROOT$f\" ] && echo params >> \"$log\"; echo done >> \"$log\"");
    // Both modes must behave alike here: a non-blocking send detaches the delivery of the channels
    // but still waits for the relay and the desktop program.
    for (int blocking : {0, 1}) {
        SCOPED_TRACE(blocking ? "blocking" : "not blocking");
        // A marker left by the first round would let the relay script see "desktop" at once in the
        // second, even if the notifier had not yet started.
        Remove("/var/log/desktop_started");
        Remove("/var/log/relay_saw");
        Params p{{"%DISKNAME%", "Disk 3"}};
        ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, blocking), 0);
        // "desktop" means the notifier started while the relay was polling; run one after the
        // other, the relay would give up after 200 waits of 0.05 s and write "alone". "params"
        // means its file was still there 0.2 s later, and "done" that the send waited for its end.
        EXPECT_EQ(Lines(ReadFile("/var/log/relay_saw")), (std::vector<std::string>{"desktop", "params", "done"}));
        EXPECT_TRUE(TmpLeft().empty());
    }
}

// KeepAttempt is a plain function with no state of its own, so the attempts it copies are kept
// here. The vector is cleared before each send so that the indexes start at 0 again.
std::vector<Attempt> g_attempts;
void KeepAttempt(const Attempt &a) { g_attempts.push_back(a); }

// The relay and desktop programs are reported as attempts: sent when the
// program started and exited with 0.
TEST_F(DispatchTest, RelayAndDesktopRunsAreReportedAsAttempts)
{
    struct Case {
        const char *name;
        const char *relayBody;    // nullptr: no relay program
        const char *desktopBody;
        bool relaySent, desktopSent;
        const char *relayStage, *relayDetail, *desktopStage, *desktopDetail;
    };
    const Case cases[] = {
        {"both exit 0", "exit 0", "exit 0", true, true, "done", "", "done", ""},
        {"both fail", nullptr, "exit 1", false, false, "exec", "not started", "exec", "exit status 1"},
    };
    RelayOn();
    AttemptSink previous = SetAttemptSink(KeepAttempt);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Remove("/usr/brax/bin/braxnclient_send");
        if (c.relayBody)
            InstallProgram("/usr/brax/bin/braxnclient_send", c.relayBody);
        InstallProgram("/usr/brax/bin/braxhxmnotify", c.desktopBody);
        g_attempts.clear();
        Params p{{"%DISKNAME%", "Disk 3"}};
        Fixed(p);
        // The send returns 0 even when both programs fail; their failure is visible only in the
        // reported attempts.
        ASSERT_EQ(BRAXSysNotifySendNotifictionEx("DiskStatusWarning", &p.map, 1), 0);
        // Other channels may report after these two, so only the minimum is checked. The relay
        // comes first and the desktop second. The references below stay valid because nothing is
        // added to the vector after the send.
        ASSERT_GE(g_attempts.size(), 2u);
        const Attempt &relay = g_attempts[0], &desktop = g_attempts[1];
        EXPECT_EQ(relay.channel, "cms");
        EXPECT_EQ(relay.target, "braxnclient_send");
        EXPECT_EQ(relay.tag, "DiskStatusWarning");
        EXPECT_EQ(relay.sent, c.relaySent);
        EXPECT_EQ(relay.stage, c.relayStage);
        EXPECT_EQ(relay.detail, c.relayDetail);
        // What is kept for a later resend holds the caller's pairs without the host and system
        // names, and an empty text directory because the built-in texts were used.
        EXPECT_EQ(relay.resend, "{\"tag\":\"DiskStatusWarning\",\"textdir\":\"\",\"params\":{ \"%DISKNAME%\": "
                                "\"Disk 3\", \"%DATE%\": \"2026-12-24\", \"%TIME%\": \"03:00\" }}");
        EXPECT_EQ(desktop.channel, "desktop");
        EXPECT_EQ(desktop.target, "@administrators");
        EXPECT_EQ(desktop.sent, c.desktopSent);
        EXPECT_EQ(desktop.stage, c.desktopStage);
        EXPECT_EQ(desktop.detail, c.desktopDetail);
        // The desktop's JSON is one string inside the argument list, so its quotes are escaped
        // once more. Only the start is compared, up to the first pair.
        EXPECT_EQ(desktop.resend.rfind("{\"tag\":\"DiskStatusWarning\",\"args\":[\"@administrators\","
                                       "\"DiskStatusWarning\",\"{ \\\"%DISKNAME%\\\": \\\"Disk 3\\\", ",
                                       0),
                  0u)
            << desktop.resend;
    }
    SetAttemptSink(previous);
}

TEST_F(DispatchTest, RelayTagGetsNeitherRelayNorDesktop)
{
    RelayOn();
    // The filter allows "cms" and the relay is on, so only the tag itself can be what keeps the
    // relay and the desktop out. The other channels and the plug-in report are not affected.
    WriteFile(kFilterFile, "cms_relaying_tag=\"cms,mail,sms,mobile\"\n");
    SmsOn("http://127.0.0.1:9/");
    Params p{{"%CMS_SUBJECT%", "Relayed"}, {"%CMS_BODY%", "From the server"}};
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("cms_relaying_tag", &p.map, 1), 0);
    EXPECT_FALSE(Exists(kRelayRecord));
    EXPECT_TRUE(DesktopArgv().empty());
    EXPECT_EQ(Summary(), "SYSNOTIFY: [cms_relaying_tag] was sent to sms,mobile");
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(DispatchTest, AFilterWithoutMobileSuppressesPushAndWebhooks)
{
    HttpServer server;
    server.SetReply({200, "{\"success\":true}"});
    SmsOn(server.Url("/"));
    WebhookOn(server.Url("/"));
    PushOn(server.Url("/"));
    Params p;
    ASSERT_EQ(BRAXSysNotifySendNotifictionEx("UPSOnBattery", &p.map, 1), 0);
    // The webhook and the push service are both ready to send, but the filter value for this tag
    // is "sms". The list of paths below confirms it from the server's side.
    EXPECT_EQ(Summary(), "SYSNOTIFY: [UPSOnBattery] was sent to desktop,sms");
    std::vector<std::string> paths;
    for (const auto &r : server.Requests())
        paths.push_back(r.path);
    EXPECT_EQ(paths, std::vector<std::string>{"/sms"});
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// sqlite3_exec calls this for each row; a result other than 0 would stop the query. Columns are
// joined by "|", as in 0|{...}|1, and a NULL column becomes empty text.
int CollectRow(void *arg, int n, char **values, char **)
{
    auto *rows = static_cast<std::vector<std::string> *>(arg);
    std::string row;
    for (int i = 0; i < n; ++i)
        row += std::string(i ? "|" : "") + (values[i] ? values[i] : "");
    rows->push_back(row);
    return 0;
}

std::vector<std::string> DesktopRows()
{
    sqlite3 *db = nullptr;
    std::vector<std::string> rows;
    // EXPECT is used because the ASSERT macros return without a value, which a function that
    // returns rows cannot do.
    EXPECT_EQ(hxmnotifyDbOpen(&db), 0);
    EXPECT_EQ(hxmnotifyDbRunSql(db,
                                "SELECT h.uid, m.message_content, m.message_counter FROM hxmnotify h JOIN message m "
                                "ON h.message_id = m.message_id ORDER BY h._id;",
                                CollectRow, &rows),
              0);
    hxmnotifyDbClose(db);
    return rows;
}

TEST_F(DispatchTest, OneSendReachesEveryChannel)
{
    HttpServer http;
    http.SetReply({200, "{\"success\":true}"});
    // Replaces the script that only records arguments, so the notification ends up as rows in the
    // database that DesktopRows can read.
    InstallDesktopStandin();
    WriteFile("/var/cache/texts/enu/mails", Texts());  // the push channel renders from the cached texts
    // The desktop is addressed to "@administrators". With root as the only member there is one
    // row, with uid 0.
    WriteFile("/usr/brax/etc/platform/groups", "administrators=\"root\"\n");
    // Ties the tag to a package, which is where PACKAGE and VERSION in the plug-in report come
    // from.
    WriteFile("/usr/local/share/notification/config",
              R"({"DiskTools": {"keyArray": ["DiskStatusWarning"], "version": "1.0-7"}})");
    RelayOn();
    SmtpServerOptions options;
    options.dir = P("/var/smtp-server");
    SmtpServer smtp(options);
    ASSERT_TRUE(smtp.ok()) << "see " << options.dir << "/server.log";
    MailOn("127.0.0.1", smtp.Port());
    SmsOn(http.Url("/"));
    WebhookOn(http.Url("/"));
    PushOn(http.Url("/"));

    Params p{{"%DISKNAME%", "Disk 3"}};
    Fixed(p);
    // The children connect while the send forks the next one; the server
    // takes their requests once every fork is done.
    http.HoldConnections();
    ASSERT_EQ(BRAXSysNotifySendNotifiction("DiskStatusWarning", &p.map), 0);
    http.ReleaseConnections();

    // The summary is complete when the send returns, although the detached deliveries may still be
    // running.
    EXPECT_EQ(Summary(), "SYSNOTIFY: [DiskStatusWarning] was sent to cms,desktop,mail,sms,mobile");
    EXPECT_EQ(DesktopRows(), std::vector<std::string>{"0|{\"params\":{\"%DATE%\":\"2026-12-24\",\"%DISKNAME%\":"
                                                      "\"Disk 3\",\"%HOSTNAME%\":\"" + Host() +
                                                      "\",\"%OSNAME%\":\"HXM\",\"%TIME%\":\"03:00\"},"
                                                      "\"tag\":\"DiskStatusWarning\",\"target\":\"@administrators\"}|1"});
    auto relay = Lines(ReadFile(kRelayRecord));
    ASSERT_GE(relay.size(), 5u);
    EXPECT_EQ(relay[0], "tag=DiskStatusWarning");
    EXPECT_EQ(relay[3], "mode=600");
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    // The last field holds the parameters as JSON and is left out; the fields before it are
    // compared exactly.
    EXPECT_EQ(std::vector<std::string>(reports[0].begin(), reports[0].end() - 1),
              (std::vector<std::string>{"notification", "notification", "5", "ID=27", "KEY=DiskStatusWarning",
                                        "PACKAGE=DiskTools", "VERSION=1.0-7"}));
    EXPECT_EQ(p.Get("MAIL_TYPE"), "html");

    // The channels deliver in detached children; wait for their requests.
    EXPECT_TRUE(http.WaitForRequests(3, std::chrono::seconds(60)));
    std::vector<std::string> paths;
    for (const auto &r : http.Requests())
        paths.push_back(r.path);
    // The detached deliveries arrive in any order, so the paths are sorted before they are
    // compared.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/event.php", "/hook", "/sms"}));
    for (const auto &r : http.Requests()) {
        if (r.path == "/event.php") {
            PushRequest event = PushService::Parse(r);
            EXPECT_EQ(event.Field("event_category"), "system");
            EXPECT_EQ(event.Field("target_filter"), "mobile");
            EXPECT_EQ(event.Field("hx_token"), "token-1");
            EXPECT_NE(event.Field("event_content").find("\"raw_data\":\"Disk Disk 3 warning\""), std::string::npos)
                << event.Field("event_content");
        } else if (r.path == "/hook") {
            EXPECT_EQ(r.body, "{\"text\":\"[" + Host() + "]\\nDisk Disk 3 warning\"}");
        } else if (r.path == "/sms") {
            EXPECT_EQ(r.query, "to=%2B886123456789&text=Disk%20Disk%203%20warning");
        }
    }

    ASSERT_TRUE(smtp.WaitForMessages(1));
    auto mails = smtp.Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, "nas@example.com");
    EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"admin@example.com"});
    EXPECT_NE(mails[0].Body().find("Disk Disk 3 on " + Host() + " is failing."), std::string::npos) << mails[0].data;

    // The temporary files and the zombies can be judged only after the last detached process has
    // ended. The SMTP server is a child of this process, so the wait does not count it.
    EXPECT_TRUE(WaitForRootProcesses());
    EXPECT_EQ(Zombies(), 0);
    EXPECT_TRUE(TmpLeft().empty());
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

// The desktop stand-in stores its rows while another connection reads the
// database: its COMMIT meets the reader's lock for longer than SQLite waits.
TEST_F(DispatchTest, DesktopStandinStoresItsRowsUnderAReader)
{
    InstallDesktopStandin();
    // Called for its side effect: opening creates the database, which the read-only connection
    // below could not do.
    DesktopRows();  // the database with its tables
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(P("/usr/brax/etc/hxmnotify.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // BEGIN alone takes no lock. The SELECT takes the shared lock, and the open transaction holds
    // it until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM message;", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::string program = P("/usr/brax/bin/braxhxmnotify");
    // The program is started by hand because the test has to go on while it runs, to release the
    // reader's lock. A failed exec ends the child with 127, which the status check below reports.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), "/usr/brax/bin/braxhxmnotify", "root", "DiskStatusWarning", "{\"a\":\"1\"}",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::usleep(600 * 1000);
    EXPECT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DesktopRows(), std::vector<std::string>{
                                 "0|{\"params\":{\"a\":\"1\"},\"tag\":\"DiskStatusWarning\",\"target\":\"root\"}|1"});
}

// The desktop stand-in's stored message: members in name order, those of the
// parameters' objects too; parameters that are no JSON are kept as text.
TEST_F(DispatchTest, DesktopStandinStoresOneMessagePerNotification)
{
    InstallDesktopStandin();
    WriteFile("/usr/brax/etc/platform/groups", "administrators=\"root\"\nnobodies=\"nobody\"\n");
    struct passwd *nobody = ::getpwnam("nobody");
    // The uid of "nobody" differs between systems, so it is looked up. If there is no such user, 0
    // is expected, as in the case with an unknown user.
    const std::string nobodyUid = nobody ? std::to_string(nobody->pw_uid) : "0";
    // The row is the uid and the stored message; the counter is added when comparing. Of a
    // repeated member or option the last one counts: "a": "b", "a": "c" keeps "c", and "-e yes ...
    // -e false" gives false. The string "}{," checks that braces and commas inside strings do not
    // split the objects.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string row;
    } cases[] = {
        {"nested objects sorted, arrays kept",
         {"@administrators", "T", R"({"z": {"y": [2, {"b": 1, "a": "}{,"}], "x": null}, "a": "b", "a": "c"})"},
         R"(0|{"params":{"a":"c","z":{"x":null,"y":[2,{"a":"}{,","b":1}]}},"tag":"T","target":"@administrators"})"},
        {"options in name order, last one counts",
         {"-p", "mail", "-e", "yes", "-c", "cls", "-e", "false", "nobody", "T", "--fn", "f", "not {json}"},
         nobodyUid + R"(|{"className":"cls","fn":"f","htmlEncode":false,"mailType":"mail","params":"not {json}",)"
                     R"("tag":"T","target":"nobody"})"},
        {"group members from the platform's file",
         {"-e", "true", "@nobodies", "T", "[1, \"\\\"\"]"},
         nobodyUid + R"(|{"htmlEncode":true,"params":[1,"\""],"tag":"T","target":"@nobodies"})"},
        {"a JSON string, no such user", {"no-such-user", "T", "\"s\""},
         R"(0|{"params":"s","tag":"T","target":"no-such-user"})"},
        {"JSON with text after it", {"root", "T", "{} x"}, R"(0|{"params":"{} x","tag":"T","target":"root"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case leaves one row to compare and lets the counter start at 1.
        Remove("/usr/brax/etc/hxmnotify.db");
        CliResult r = RunProgram(P("/usr/brax/bin/braxhxmnotify"), c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(DesktopRows(), std::vector<std::string>{c.row + "|1"});
    }
    // The parameters argument is missing, which is a usage error with status 2 and not an empty
    // message.
    EXPECT_EQ(RunProgram(P("/usr/brax/bin/braxhxmnotify"), {"root", "T"}).status, 2);
}

// The web server stand-in prints the port of the first line of its key.
TEST_F(DispatchTest, WebServerStandinPrintsThePorts)
{
    const std::string w3 = P("/usr/brax/bin/braxw3");
    struct Case {
        const char *name;
        const char *file;  // nullptr: no ports file
        // The expected output with its newline. 5000 and 5001 are printed when a key is absent or
        // its value is empty. A key counts only at the start of a line and directly before "=", so
        // "httpx=1" and " http=2" are both ignored, and of two "http" lines the first wins.
        std::string http, https;
    } cases[] = {
        {"no file", nullptr, "5000\n", "5001\n"},
        {"first line of a key", "https=8443\nhttp=8080\nhttp=9\n", "8080\n", "8443\n"},
        {"empty value, last line without newline", "http=\nhttps=44", "5000\n", "44\n"},
        {"other keys only", "httpx=1\n http=2\n", "5000\n", "5001\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, so that a null file really means that none exists.
        Remove("/usr/brax/etc/platform/webman_ports");
        if (c.file)
            WriteFile("/usr/brax/etc/platform/webman_ports", c.file);
        CliResult http = RunProgram(w3, {"--get-hxm-port"}), https = RunProgram(w3, {"--get-hxm-ssl-port"});
        EXPECT_EQ(http.status, 0);
        EXPECT_EQ(http.out, c.http);
        EXPECT_EQ(https.status, 0);
        EXPECT_EQ(https.out, c.https);
    }
    // No argument and an unknown option are treated alike: status 2, the usage text on standard
    // error and nothing on standard output, where a caller would read a port.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"--port"}}) {
        CliResult r = RunProgram(w3, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "usage: braxw3 --get-hxm-port | --get-hxm-ssl-port\n");
    }
}

}  // namespace
}  // namespace brax::test
