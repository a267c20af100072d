// System patterns, URL lists, dates and times, localized values,
// substitution and the full lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include <sys/wait.h>

#include "text/port_queries.h"
#include "text/text_internal.h"
#include "text_fixture.h"

namespace brax::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Most tests follow one pattern: set up settings, interfaces or programs below the test root, call
// Fill() on a map, and compare single patterns. The interface list starts empty, so addresses of
// the machine running the tests cannot get into the expected URL lists.
class ParameterTest : public TextTest {
protected:
    void SetUp() override
    {
        TextTest::SetUp();
        SetInterfaces("");
    }

    // Fills the system patterns into a map with the given pairs.
    void Fill(Map &m, int want = 0) { ASSERT_EQ(BRAXNotifyParamGetReplacePattens(m.Addr()), want); }

    static void SetTexts(NString *rec, const char *desktop, const char *subject, const char *content)
    {
        // Each field's old text is freed before it is replaced, so a loop can call this again and
        // again on the same record. A null argument leaves the field null.
        for (auto f : {std::make_pair(&rec->desktop, desktop), std::make_pair(&rec->subject, subject),
                       std::make_pair(&rec->content, content)}) {
            std::free(*f.first);
            *f.first = f.second ? strdup(f.second) : nullptr;
        }
    }
};

TEST_F(ParameterTest, DefaultsWithoutSettings)
{
    Map m;
    Fill(m);
    EXPECT_EQ(m.Value("%COMPANY_NAME%"), "Har Box");
    EXPECT_EQ(m.Value("%HARBOX%"), "HarBox");
    EXPECT_EQ(m.Value("%HOST_SN%"), "Unknown SN");
    // The address and URL patterns exist with an empty value when there is nothing to list. An
    // absent entry would leave the pattern's name standing in the text.
    EXPECT_EQ(m.Value("%IP_ADDR%"), "");
    EXPECT_EQ(m.Value("%HTTP_URL%"), "");
    EXPECT_EQ(m.Value("%HTTPS_URL%"), "");
    EXPECT_EQ(m.Value("%OSNAME%"), "HXM");
    EXPECT_EQ(m.Value("%HOSTNAME%"), LocalHostToken());
    EXPECT_TRUE(m.Value("%DATE%").has_value());
    EXPECT_TRUE(m.Value("%TIME%").has_value());
    // The link is an input that callers may supply; the fill reads it but does not create it.
    EXPECT_FALSE(m.Value("%LINK_URI%").has_value());
}

TEST_F(ParameterTest, ValuesFromTheSettingsStoreAndIdentity)
{
    // The two settings differ when they have no value. An empty product falls back to HarBox,
    // while a missing mailfrom gives an empty company name as soon as the store can be read.
    SetInfo({{"product", ""}, {"os_name", "HXM 7"}});
    // Both serials are present, and original_serial must win.
    WriteFile("/usr/brax/etc/platform/identity.conf", "serial=\"SN1\"\noriginal_serial=\"SN0\"\n");
    Map m;
    Fill(m);
    EXPECT_EQ(m.Value("%COMPANY_NAME%"), "") << "mailfrom absent from a readable store";
    EXPECT_EQ(m.Value("%HARBOX%"), "HarBox");
    EXPECT_EQ(m.Value("%OSNAME%"), "HXM 7");
    EXPECT_EQ(m.Value("%HOST_SN%"), "SN0");

    SetInfo({{"mailfrom", "Acme Storage"}, {"product", "DS-420"}});
    Map n;
    Fill(n);
    EXPECT_EQ(n.Value("%COMPANY_NAME%"), "Acme Storage");
    EXPECT_EQ(n.Value("%HARBOX%"), "DS-420");
}

TEST_F(ParameterTest, CallerValuesWin)
{
    // Entries already in the map are not overwritten, nor is their form checked: "today" stays as
    // the date.
    Map m({{"%HOSTNAME%", "mine.local"}, {"%HARBOX%", "X"}, {"%DATE%", "today"}});
    Fill(m);
    EXPECT_EQ(m.Value("%HOSTNAME%"), "mine.local");
    EXPECT_EQ(m.Value("%HARBOX%"), "X");
    EXPECT_EQ(m.Value("%DATE%"), "today");
}

TEST_F(ParameterTest, InterfacesListedAndSkipped)
{
    SetPorts("8080", "8443");
    // Two lines survive. eth1 has state 0, tun0 and TUN1 are tunnels whatever the case of their
    // names, bond0 has no real address, eth2 has none at all, and eth3 repeats the address of
    // eth0. States 2 and 3 are both accepted.
    SetInterfaces("eth0 2 192.0.2.5\n"
                  "eth1 0 192.0.2.6\n"
                  "tun0 2 10.8.0.1\n"
                  "TUN1 2 10.8.0.2\n"
                  "bond0 2 0.0.0.0\n"
                  "eth2 2\n"
                  "eth3 2 192.0.2.5\n"
                  "bond1 3 198.51.100.7\n");
    // The link is appended to each URL in both lists, after the slash that follows the port.
    Map m({{"%LINK_URI%", "app/x"}});
    Fill(m);
    EXPECT_EQ(m.Value("%IP_ADDR%"), "192.0.2.5, 198.51.100.7");
    EXPECT_EQ(m.Value("%HTTP_URL%"), "http://192.0.2.5:8080/app/x, http://198.51.100.7:8080/app/x");
    EXPECT_EQ(m.Value("%HTTPS_URL%"), "https://192.0.2.5:8443/app/x, https://198.51.100.7:8443/app/x");
}

TEST_F(ParameterTest, AnAddressInsideAnotherIsStillListed)
{
    SetInterfaces("eth0 2 192.0.2.15\neth1 2 92.0.2.15\neth2 2 92.0.2.15\n");
    Map m;
    Fill(m);
    EXPECT_EQ(m.Value("%IP_ADDR%"), "192.0.2.15, 92.0.2.15");
}

TEST_F(ParameterTest, PortsDefaultWhenTheProgramSaysNothing)
{
    // A failing program must not cost the URLs: HTTP falls back to 5000 and HTTPS to 5001.
    InstallProgram("/usr/brax/bin/braxw3", "exit 1");
    SetInterfaces("eth0 2 192.0.2.5\n");
    Map m;
    Fill(m);
    EXPECT_EQ(m.Value("%HTTP_URL%"), "http://192.0.2.5:5000/");
    EXPECT_EQ(m.Value("%HTTPS_URL%"), "https://192.0.2.5:5001/");
}

// Port queries started ahead serve the next fill of the thread only; the
// fill after it runs the program itself, and queries nobody took are waited
// for when they go.
TEST_F(ParameterTest, PortQueriesStartedAheadServeOneFill)
{
    auto runs = [this] {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile("/var/log/w3_runs"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The two queries may run side by side and log in either order, so the lines are sorted
        // before they are compared.
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // The script logs its argument before it answers, so the log counts the runs. It prints 8080
    // for --get-hxm-port and 8443 for anything else.
    InstallProgram("/usr/brax/bin/braxw3",
                   "echo \"$1\" >> \"$BRAX_ROOT/var/log/w3_runs\"\n"
                   "[ \"$1\" = --get-hxm-port ] && echo 8080 || echo 8443");
    SetInterfaces("eth0 2 192.0.2.5\n");
    WriteFile("/var/log/w3_runs", "");
    {
        text::PortQueriesAhead ahead;
        Map first, second;
        Fill(first);
        EXPECT_EQ(first.Value("%HTTP_URL%"), "http://192.0.2.5:8080/");
        EXPECT_EQ(first.Value("%HTTPS_URL%"), "https://192.0.2.5:8443/");
        // Two runs are the two started ahead. A higher count would mean that the fill had asked
        // again instead of taking the waiting answers.
        EXPECT_EQ(runs().size(), 2u);
        Fill(second);
        EXPECT_EQ(second.Value("%HTTPS_URL%"), "https://192.0.2.5:8443/");
        // The second fill found nothing left to take and ran both queries itself, which makes
        // four, although the object that started the first two is still alive.
        EXPECT_EQ(runs().size(), 4u);
    }
    // The log is emptied so that the next check sees just the queries of the object that nobody
    // uses.
    WriteFile("/var/log/w3_runs", "");
    { text::PortQueriesAhead unused; }
    // Both lines are there right after the object has gone, so its end waited for the programs to
    // finish.
    EXPECT_EQ(runs(), (std::vector<std::string>{"--get-hxm-port", "--get-hxm-ssl-port"}));
    // With WNOHANG, waitpid returns -1 when the process has no children at all. A query still
    // running would give 0, and a finished one that was not collected would give its process id.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a port query was left unreaped";
}

TEST_F(ParameterTest, ExternalAndDdnsUrls)
{
    struct Case {
        const char *name;
        Pairs info;
        const char *ddnsOutput;  // nullptr: no program
        const char *link;
        const char *http, *https;
    };
    // With no interfaces the lists begin with the separator, because these URLs are appended to an
    // empty local list. A missing external port falls back to the local one, 5000 or 5001. An
    // external port without a host adds nothing. When both DDNS and an external host are set, the
    // external host is listed and the DDNS name is not.
    const std::vector<Case> cases = {
        {"external host, port from the local port", {{"external_host_ip", "nas.example.org"}}, nullptr, "l",
         ", http://nas.example.org:5000/l", ", https://nas.example.org:5001/l"},
        {"external host and ports",
         {{"external_host_ip", "nas.example.org"}, {"external_port_hxm_http", "80"}, {"external_port_hxm_https", "443"}},
         nullptr, "", ", http://nas.example.org:80/", ", https://nas.example.org:443/"},
        {"no external host", {{"external_port_hxm_http", "80"}}, nullptr, "", "", ""},
        {"DDNS names", {{"ddns_update", "yes"}}, "a.example.net b.example.net", "",
         ", http://a.example.net:5000/, http://b.example.net:5000/",
         ", https://a.example.net:5001/, https://b.example.net:5001/"},
        {"DDNS with external host and port",
         {{"ddns_update", "yes"}, {"external_host_ip", "ext.example"}, {"external_port_hxm_http", "81"},
          {"external_port_hxm_https", "444"}},
         "a.example.net", "p", ", http://ext.example:81/p", ", https://ext.example:444/p"},
        {"DDNS without names", {{"ddns_update", "yes"}}, "", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetInfo(c.info);
        // The program of an earlier row must not answer for a row that expects none.
        Remove("/usr/brax/sbin/braxddnsinfo");
        if (c.ddnsOutput)
            InstallProgram("/usr/brax/sbin/braxddnsinfo",
                           std::string("[ \"$1\" = --get-hostname ] && echo '") + c.ddnsOutput + "'");
        Map m({{"%LINK_URI%", c.link}});
        Fill(m);
        EXPECT_EQ(m.Value("%HTTP_URL%"), c.http);
        EXPECT_EQ(m.Value("%HTTPS_URL%"), c.https);
    }
}

TEST_F(ParameterTest, DdnsProgramMissingIsReportedAndTheFillGoesOn)
{
    // DDNS is on but its program is not installed. The fill still returns 0 and keeps the local
    // URL; the failure shows in the log alone.
    SetInfo({{"ddns_update", "yes"}});
    SetInterfaces("eth0 2 192.0.2.5\n");
    Map m;
    Fill(m);
    EXPECT_EQ(m.Value("%HTTP_URL%"), "http://192.0.2.5:5000/");
    EXPECT_TRUE(LogHas("failed to popen 'braxddnsinfo --get-hostname', errno=", "err"));
    EXPECT_TRUE(LogMessage("err", "parameter", "Failed to get DDNS info by select name ."));
}

TEST_F(ParameterTest, NotifyHttpUrlReplacesBothLists)
{
    struct Case {
        const char *url;
        const char *link;
        const char *want;
    };
    // Exactly one slash joins the URL and the link, whether or not the URL ends in one. Without a
    // link the URL is used as it stands, with no slash added.
    const std::vector<Case> cases = {
        {"https://nas.example.org/", "photo/view", "https://nas.example.org/photo/view"},
        {"https://nas.example.org", "photo/view", "https://nas.example.org/photo/view"},
        {"https://nas.example.org", "", "https://nas.example.org"},
    };
    SetInterfaces("eth0 2 192.0.2.5\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " + " + c.link);
        // The external host is set as well, to show that the fixed URL also displaces it.
        // %IP_ADDR% is not a URL list and keeps the local address.
        SetInfo({{"notify_http_url", c.url}, {"external_host_ip", "ext.example"}});
        Map m({{"%LINK_URI%", c.link}});
        Fill(m);
        EXPECT_EQ(m.Value("%HTTP_URL%"), c.want);
        // The HTTPS list gets the same text, so the scheme is that of the setting for both
        // patterns.
        EXPECT_EQ(m.Value("%HTTPS_URL%"), c.want);
        EXPECT_EQ(m.Value("%IP_ADDR%"), "192.0.2.5");
    }
}

TEST_F(ParameterTest, ExternalUrlsRejectBadArguments)
{
    char list[16] = "";
    // A null list, a size of zero and a negative third argument are each refused.
    EXPECT_EQ(text::AppendExternalUrls(nullptr, 16, 0, "", false), -1);
    EXPECT_EQ(text::AppendExternalUrls(list, 0, 0, "", false), -1);
    EXPECT_EQ(text::AppendExternalUrls(list, sizeof(list), -1, "", false), -1);
    EXPECT_TRUE(LogMessage("err", "parameter", "Bad parameter."));
    SetInfo({{"external_host_ip", "a-very-long-host.example"}});
    EXPECT_EQ(text::AppendExternalUrls(list, sizeof(list), 0, "", false), 0);
    EXPECT_STREQ(list, ", http://a-very") << "cut to the room left";
}

TEST_F(ParameterTest, ReplacePattensRejectsANullMap)
{
    EXPECT_EQ(BRAXNotifyParamGetReplacePattens(nullptr), -1);
    bool found = false;
    // The message carries a number in parentheses that changes with the source, so only its start
    // and its last 16 characters are compared. The size check comes first because size() - 16 is
    // unsigned and would wrap around for a shorter line.
    for (const auto &l : LogLines())
        found = found || (l.rfind("err parameter (", 0) == 0 && l.size() > 16 &&
                          l.compare(l.size() - 16, 16, ") Bad parameter.") == 0);
    EXPECT_TRUE(found) << "\"parameter (<line>) Bad parameter.\"";
}

TEST_F(ParameterTest, DateAndTimeFormats)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const long ts = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        const char *name;
        std::optional<std::string> file;
        const char *date, *time;
    };
    // A missing or unreadable format file gives the default formats, and so does a single missing
    // key: the row with other letters sets no time format and gets 22:13. The D there is not a
    // known letter and stays as it is. In the 12-hour row 22:13 becomes 10:13, and the letter a
    // gives PM in capitals.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "2023-11-14", "22:13"},
        {"day first", R"({"date_format":"d/m/Y","time_format":"H:i"})", "14/11/2023", "22:13"},
        {"12-hour clock", R"({"date_format":"Y-m-d","time_format":"h:i a"})", "2023-11-14", "10:13 PM"},
        {"other letters pass", R"j({"date_format":"Y.m.d (D)"})j", "2023.11.14 (D)", "22:13"},
        {"not JSON", "date_format=Y", "2023-11-14", "22:13"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the row before would still provide a format to a row that has no file.
        Remove("/usr/brax/etc/date_time_format");
        if (c.file)
            WriteFile("/usr/brax/etc/date_time_format", *c.file);
        char date[64], time[64];
        ASSERT_EQ(BRAXSysNotifyGetDateTime(ts, date, sizeof(date), time, sizeof(time)), 0);
        EXPECT_STREQ(date, c.date);
        EXPECT_STREQ(time, c.time);
    }
    // These two errors were logged by the rows without a file and without JSON. Both rows still
    // returned 0, so a bad format file is reported but does not stop the call.
    EXPECT_TRUE(LogHas("/usr/brax/etc/date_time_format read failed [0x0900 parameter:", "err"));
    EXPECT_TRUE(LogHas("BRAXJsonStringToHash failed [0x0A00 json:", "err"));

    char date[64], time[64];
    EXPECT_EQ(BRAXSysNotifyGetDateTime(-1, date, sizeof(date), time, sizeof(time)), -1);
    EXPECT_TRUE(LogMessage("err", "parameter", "timestamp is negative value. -1"));
}

TEST_F(ParameterTest, OsnameIsCutToTheBuffer)
{
    SetInfo({{"os_name", "HXM 7.2"}});
    char buf[4];
    // Four bytes leave room for three characters and the terminating zero. The result is the
    // length stored, 3, and not the full length of 7, so it cannot be used to detect a cut.
    EXPECT_EQ(BRAXNotifyParamGetOsname(buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "HXM");
    char big[32];
    EXPECT_EQ(BRAXNotifyParamGetOsname(big, sizeof(big)), 7);
    EXPECT_STREQ(big, "HXM 7.2");
    EXPECT_EQ(BRAXNotifyParamGetOsname(nullptr, 8), -1);
}

TEST_F(ParameterTest, LocalizesTranslationReferences)
{
    InstallSampleTexts();
    // A reference has the form package:section:key. 12:30 and common:ok have just two parts and
    // stay, and so does a reference to an unknown package. In hxm:common:cancel:more the fourth
    // part is ignored and the first three are looked up.
    Map m({{"%A%", "hxm:common:ok"},
           {"%B%", "12:30"},
           {"%C%", "Nopkg:common:ok"},
           {"%D%", "common:ok"},
           {"%E%", "hxm:common:cancel:more"},
           {"%F%", ""}});
    EXPECT_EQ(BRAXNotifyParamL10NString(m.Addr(), "enu"), 0);
    EXPECT_EQ(m.Value("%A%"), "OK");
    EXPECT_EQ(m.Value("%B%"), "12:30");
    EXPECT_EQ(m.Value("%C%"), "Nopkg:common:ok");
    EXPECT_EQ(m.Value("%D%"), "common:ok");
    EXPECT_EQ(m.Value("%E%"), "Cancel");
    EXPECT_EQ(m.Value("%F%"), "");
    EXPECT_EQ(BRAXNotifyParamL10NString(nullptr, "enu"), -1);
    EXPECT_TRUE(LogMessage("err", "parameter", "Failed to get param"));
}

// The params are applied to the content, and want is the text expected in all three fields of the
// record.
struct ReplaceCase {
    const char *name;
    Pairs params;
    const char *content;
    const char *want;
};

TEST_F(ParameterTest, SubstitutionPassesAndPhases)
{
    // A value may hold further patterns, so replacing is repeated, but the passes are limited.
    // With %A% set to "x%A%" each of five passes adds one x, and the last %A% is left standing;
    // without a limit this would not end. In "a%P%Q%" the value "%" replaces %P% and gives "a%Q%",
    // whose new pattern is then resolved to "aq".
    const std::vector<ReplaceCase> cases = {
        {"plain", {{"%A%", "a"}, {"%B%", "b"}}, "%A%-%B%-%A%", "a-b-a"},
        {"single percent value", {{"%P%", "50%"}}, "used %P%", "used 50%"},
        {"pattern value resolved in the same pass", {{"%H%", "x"}, {"%T%", "on %H%"}}, "%T%!", "on x!"},
        {"value holding its own key grows five times", {{"%A%", "x%A%"}}, "%A%", "xxxxx%A%"},
        {"empty value", {{"%A%", ""}}, "[%A%]", "[]"},
        {"lone percent key", {{"%", "pct"}}, "5% of %", "5pct of pct"},
        {"lone percent value joins the text after it", {{"%P%", "%"}, {"%Q%", "q"}}, "a%P%Q%", "aq"},
        {"empty key changes nothing", {{"", "x"}}, "abc", "abc"},
        {"no occurrence", {{"%Z%", "z"}}, "nothing here", "nothing here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same text goes into desktop, subject and content, so one row covers the three fields
        // that are substituted.
        SetTexts(Rec(), c.content, c.content, c.content);
        Map m(c.params);
        ASSERT_EQ(BRAXNotifyParamReplace(Rec(), m.Get()), 0);
        EXPECT_STREQ(Rec()->desktop, c.want);
        EXPECT_STREQ(Rec()->subject, c.want);
        EXPECT_STREQ(Rec()->content, c.want);
    }
}

TEST_F(ParameterTest, SubstitutionLeavesOtherFieldsAlone)
{
    // Two of the substituted fields are null and must stay null, while title and category hold the
    // pattern and must keep it.
    SetTexts(Rec(), nullptr, "%A%", nullptr);
    Rec()->title = strdup("%A%");
    Rec()->category = strdup("%A%");
    Map m({{"%A%", "a"}});
    ASSERT_EQ(BRAXNotifyParamReplace(Rec(), m.Get()), 0);
    EXPECT_STREQ(Rec()->subject, "a");
    EXPECT_STREQ(Rec()->title, "%A%");
    EXPECT_STREQ(Rec()->category, "%A%");
    EXPECT_EQ(Rec()->desktop, nullptr);
    // A null map means that there is nothing to replace and counts as success; a null record is an
    // error.
    EXPECT_EQ(BRAXNotifyParamReplace(Rec(), nullptr), 0);
    EXPECT_EQ(BRAXNotifyParamReplace(nullptr, m.Get()), -1);
}

TEST_F(ParameterTest, ReplaceAllAllocatesOnlyForAnOccurrence)
{
    char *text = strdup("abc");
    const char *before = text;
    EXPECT_FALSE(text::ReplaceAll(&text, "%X%", "y"));
    // The pointer itself is compared, not the text: without an occurrence the buffer must not be
    // allocated anew.
    EXPECT_EQ(text, before);
    EXPECT_FALSE(text::ReplaceAll(&text, "", "y"));
    // The key does occur here, so it is the null value that prevents the change. An empty value,
    // in contrast, is allowed and deletes the key.
    EXPECT_FALSE(text::ReplaceAll(&text, "b", nullptr));
    EXPECT_TRUE(text::ReplaceAll(&text, "b", "BBB"));
    EXPECT_STREQ(text, "aBBBc");
    // In "aBBBc" the first two Bs are removed and one is left, since matches are taken from the
    // left and do not overlap.
    EXPECT_TRUE(text::ReplaceAll(&text, "BB", ""));
    EXPECT_STREQ(text, "aBc");
    std::free(text);
    char *null = nullptr;
    EXPECT_FALSE(text::ReplaceAll(&null, "a", "b"));
}

TEST_F(ParameterTest, FullLookupFillsTheSampleText)
{
    InstallSampleTexts();
    SetInfo({{"product", "DS-420"}});
    SetInterfaces("eth0 2 192.0.2.5\n");
    // The caller's host name has to reach the subject in place of the one the fill would find.
    Map m({{"%DISKNAME%", "Disk 3"}, {"%HOSTNAME%", "nas1"}});
    ASSERT_EQ(BRAXNotifyStringGet(kBuiltinEnglish, "DiskStatusWarning", m.Addr(), Rec()), 0);
    EXPECT_STREQ(Rec()->subject, "[nas1] Health warning on Disk 3");
    EXPECT_STREQ(Rec()->id, "27");
    ASSERT_NE(Rec()->content, nullptr);
    std::string body = Rec()->content;
    EXPECT_NE(body.find("http://192.0.2.5:5000/"), std::string::npos);
    EXPECT_NE(body.find("(DS-420, serial number Unknown SN)"), std::string::npos);
    // No percent sign is left, so every pattern of the sample text got a value.
    EXPECT_EQ(body.find('%'), std::string::npos) << body;
    EXPECT_EQ(m.Value("%HTTP_URL%"), "http://192.0.2.5:5000/") << "the caller's map gets the system patterns";
}

TEST_F(ParameterTest, FullLookupWithoutCallerMapAndWithHa)
{
    InstallSampleTexts();
    SetHa(true, "cluster1");
    // A null address is allowed when the caller has no parameters. HA is on, but the subject shows
    // the local host name and carries no cluster prefix.
    ASSERT_EQ(BRAXNotifyStringGet(kBuiltinEnglish, "UPSOnAC", nullptr, Rec()), 0);
    EXPECT_STREQ(Rec()->subject, ("[" + LocalHostToken() + "] Mains power restored").c_str());
    // This subject does not name the host, so the cluster prefix is added and filled in. The same
    // record is used again, and its old subject must be replaced.
    WriteFile("/tmp/mails", "[X]\nSubject: Power restored on %OSNAME%\n");
    ASSERT_EQ(BRAXNotifyStringGet("/tmp/mails", "X", nullptr, Rec()), 0);
    EXPECT_STREQ(Rec()->subject, "[cluster1] Power restored on HXM");
}

TEST_F(ParameterTest, FullLookupLocalizesValues)
{
    InstallSampleTexts();
    // The value is a reference, not a text. It has to be translated before it is put into the
    // subject, or the reference itself would be shown.
    Map m({{"%RESULT%", "hxm:task_scheduler:result_success"}, {"%TASKNAME%", "Backup"}});
    ASSERT_EQ(BRAXNotifyStringGet(kBuiltinEnglish, "TaskSchedulerResult", m.Addr(), Rec()), 0);
    EXPECT_NE(std::string(Rec()->subject).find("Backup: The task finished successfully."), std::string::npos);
}

TEST_F(ParameterTest, FullLookupFailures)
{
    InstallSampleTexts();
    Map m;
    EXPECT_EQ(BRAXNotifyStringGet(kBuiltinEnglish, "NoSuchTag", m.Addr(), Rec()), -1);
    EXPECT_TRUE(LogMessage("err", "string", "Get tag raw string: NoSuchTag failed"));
    // The raw text is fetched before the system patterns are filled in, so an unknown tag ends the
    // call while the map is still empty.
    EXPECT_EQ(m.Count(), 0) << "a failed raw lookup leaves the map alone";
    // The address of a null map pointer is refused, although a null address in its place is
    // accepted. Callers without parameters have to pass nullptr itself.
    SzHash *none = nullptr;
    EXPECT_EQ(BRAXNotifyStringGet(kBuiltinEnglish, "TestMail", &none, Rec()), -1);
    EXPECT_TRUE(LogMessage("err", "string", "parameter error."));
}

}  // namespace
}  // namespace brax::test
