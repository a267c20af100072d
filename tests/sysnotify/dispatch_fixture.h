// The dispatcher tests' fixture: a root with texts, channel settings, the
// stand-in outside programs, and readers of what each peer recorded.
#ifndef BRAX_TESTS_SYSNOTIFY_DISPATCH_FIXTURE_H
#define BRAX_TESTS_SYSNOTIFY_DISPATCH_FIXTURE_H

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {


inline constexpr const char *kInfo = "/etc/braxinfo.conf";
inline constexpr const char *kFilterFile = "/usr/brax/etc/notification/notification_filter.settings";
inline constexpr const char *kContentFile = "/usr/brax/etc/notification/mails";
inline constexpr const char *kBuiltinEnu = "/usr/brax/braxman/webman/texts/enu/mails";
inline constexpr const char *kPluginReport = "/var/log/brax/plugin_report";
inline constexpr const char *kRelayRecord = "/var/log/brax/cms_relay";
inline constexpr const char *kHaRecord = "/var/log/brax/ha_notify";
inline constexpr const char *kDesktopArgv = "/var/log/desktop_argv";
inline constexpr const char *kSummaryPrefix = "SYSNOTIFY: [";

// Owner of a parameter map handle (adding keys may replace it).
struct Params {
    SzHash *map = BLIBCSzHashAlloc(512);
    Params() = default;
    Params(std::initializer_list<std::pair<const char *, const char *>> pairs)
    {
        for (const auto &p : pairs)
            BLIBCSzHashSetValue(&map, p.first, p.second);
    }
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;
    ~Params() { BLIBCSzHashFree(map); }
    std::string Get(const char *key) const
    {
        const char *v = BLIBCSzHashGetValue(map, key);
        return v ? v : "<absent>";
    }
};

class DispatchTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        WriteFile(kBuiltinEnu, Texts());
        CopyFromSource("data/root/usr/brax/etc.defaults/braxsmtp.conf", "/usr/brax/etc.defaults/braxsmtp.conf");
        CopyFromSource("data/root/usr/brax/etc.defaults/braxsms.conf", "/usr/brax/etc.defaults/braxsms.conf");
        CopyFromSource("data/root/usr/brax/etc/date_time_format", "/usr/brax/etc/date_time_format");
        WriteFile(kInfo, "maillang=\"enu\"\nmailfrom=\"Har Box Inc.\"\n");
        WriteFile("/etc.defaults/VERSION", "productversion=\"7.2\"\nbuildnumber=\"64570\"\nsmallfixnumber=\"3\"\n");
        WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=\"nas1\"\nserial=\"SN1\"\n");
        WriteFile("/usr/brax/etc/platform/interfaces", "eth0 2 192.0.2.10 255.255.255.0\n");
        WriteFile(kFilterFile, "DiskStatusWarning=\"mail,sms,mobile,cms\"\nTestMail=\"mail\"\n"
                               "cms_relaying_tag=\"mail,sms,mobile\"\nUPSOnBattery=\"sms\"\n");
        InstallStandin("braxw3", "/usr/brax/bin/braxw3");
        InstallStandin("braxnclient_send", "/usr/brax/bin/braxnclient_send");
        MakeDir("/var/log");
        RecordDesktopArguments();
    }

    // "%HOSTNAME%" as the system fills it: the host name up to a space, dot or tab.
    static std::string Host()
    {
        char name[1024] = "";
        ::gethostname(name, sizeof(name) - 1);
        std::string host = name;
        return host.substr(0, host.find_first_of(" .\t"));
    }

    // Sample texts: a few system tags and the relay's own tag.
    static std::string Texts()
    {
        return "[TestMail]\nSubject: Test mail from %HOSTNAME%\nThis is a test.\n"
               "[DiskStatusWarning]\nDesktop: %DISKNAME% is failing\nSubject: Disk %DISKNAME% warning\n"
               "Disk %DISKNAME% on %HOSTNAME% is failing.\n"
               "[UPSOnBattery]\nSubject: On battery\nThe UPS runs on battery.\n"
               "[cms_relaying_tag]\nSubject: %CMS_SUBJECT%\n%CMS_BODY%\n";
    }

    // The parameters every test passes, with fixed date and time.
    static void Fixed(Params &p)
    {
        BLIBCSzHashSetValue(&p.map, "%DATE%", "2026-12-24");
        BLIBCSzHashSetValue(&p.map, "%TIME%", "03:00");
    }

    // A desktop notifier that writes its arguments (after the program), one a line.
    void RecordDesktopArguments()
    {
        InstallProgram("/usr/brax/bin/braxhxmnotify",
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$BRAX_ROOT" + std::string(kDesktopArgv) +
                           "\"");
    }
    // The real desktop stand-in, built beside the tests.
    void InstallDesktopStandin()
    {
        std::ifstream in(BinaryDir() + "/tools/braxhxmnotify", std::ios::binary);
        ASSERT_TRUE(in.good()) << "braxhxmnotify not built";
        std::ostringstream ss;
        ss << in.rdbuf();
        WriteFile("/usr/brax/bin/braxhxmnotify", ss.str(), 0755);
    }
    std::vector<std::string> DesktopArgv() const
    {
        if (!Exists(kDesktopArgv))
            return {};
        return Lines(ReadFile(kDesktopArgv));
    }

    // Mail on with one recipient at the given server.
    void MailOn(const std::string &server = "127.0.0.1", int port = 25)
    {
        WriteFile("/usr/brax/etc/braxsmtp.conf",
                  "eventsmtp=\"" + server + "\"\neventport=\"" + std::to_string(port) +
                      "\"\neventauth=\"no\"\neventuser=\"\"\neventusessl=\"no\"\n"
                      "eventmails=\"admin@example.com\"\neventsubjectprefix=\"\"\n"
                      "smtp_from_name=\"\"\nsmtp_from_mail=\"nas@example.com\"\n");
        Info("smtp_mail_enabled", "yes");
    }
    // SMS on, provider "loop" posting to the URL's "/sms" (one phone).
    void SmsOn(const std::string &baseUrl)
    {
        WriteFile("/usr/brax/etc/braxsms.conf",
                  "[braxsms]\n\tpasswd=\"\"\n\tsms_enable=\"yes\"\n\tphone1code=\"886\"\n\tphone1num=\"123456789\"\n"
                  "\tphone2code=\"\"\n\tphone2num=\"\"\n\tserver=\"loop\"\n\tuser=\"joe\"\n\tinterval=\"0\"\n"
                  "\tsender=\"NAS\"\n"
                  "[loop]\n\tsepchar=\" \"\n\turl=\"" + baseUrl + "sms\"\n\ttemplate=\"" + baseUrl +
                      "sms?to=@@PHONE@@&text=@@TEXT@@\"\n\tport=\"80\"\n\tneedssl=\"no\"\n\treq_method=\"get\"\n"
                      "\treq_header=\"\"\n\treq_param=\"\"\n\tapi_key=\"\"\n");
    }
    // One webhook provider posting the full text as JSON to the URL's "/hook".
    void WebhookOn(const std::string &baseUrl)
    {
        WriteFile(BRAX_WEBHOOK_CONF_FILE,
                  "{\"loop\": {\"needssl\": false, \"port\": 80, \"req_header\": \"Content-Type: application/json\","
                  " \"req_method\": \"post\", \"template\": \"" + baseUrl + "hook\", \"type\": \"custom\", \"url\": \"" +
                      baseUrl + "\", \"req_param\": \"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\", \"prefix\": \"[%HOSTNAME%]\","
                      " \"sepchar\": \" \"}}");
    }
    // The push service at the URL, the appliance (serial SN1) registered with
    // it; its requests run the root's /usr/bin/curl.
    void PushOn(const std::string &baseUrl)
    {
        WriteFile("/etc.defaults/braxinfo.conf", "pushservice_server=\"" + baseUrl + "\"\n");
        Info("pushservice_hx_info_updated", "yes");
        Info("pushservice_hxtoken", "token-1");
        Info("pushservice_hxserial", "SN1");
        if (!Exists("/usr/bin/curl")) {
            MakeDir("/usr/bin");
            ASSERT_EQ(::symlink("/usr/bin/curl", P("/usr/bin/curl").c_str()), 0);
        }
    }
    void RelayOn()
    {
        Info("notification_cms_enable", "yes");
        Info("join_hxm_cms", "yes");
    }
    void Info(const char *key, const std::string &value) { ASSERT_EQ(BLIBCINFOSetKeyValue(key, value.c_str()), 0); }

    // The summary line's message part, or "" when none was logged.
    std::string Summary() const
    {
        std::string found;
        for (const auto &line : LogLines()) {
            size_t at = line.find(kSummaryPrefix);
            if (at != std::string::npos) {
                EXPECT_EQ(line.compare(0, 5, "info "), 0) << line;
                EXPECT_TRUE(found.empty()) << "two summary lines";
                found = line.substr(at);
            }
        }
        return found;
    }

    // Each plug-in report: its tab-separated fields.
    std::vector<std::vector<std::string>> Reports() const
    {
        std::vector<std::vector<std::string>> out;
        if (!Exists(kPluginReport))
            return out;
        for (const auto &line : Lines(ReadFile(kPluginReport))) {
            std::vector<std::string> fields;
            std::stringstream ss(line);
            std::string f;
            while (std::getline(ss, f, '\t'))
                fields.push_back(f);
            out.push_back(fields);
        }
        return out;
    }

    // Names in the root's /tmp other than the shared lock of the package map.
    std::vector<std::string> TmpLeft() const
    {
        std::vector<std::string> names;
        DIR *d = ::opendir(P("/tmp").c_str());
        if (!d)
            return names;
        while (struct dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "notify.config.lock")
                names.push_back(n);
        }
        ::closedir(d);
        return names;
    }

    static std::vector<std::string> Lines(const std::string &text)
    {
        std::vector<std::string> lines;
        std::stringstream ss(text);
        std::string line;
        while (std::getline(ss, line))
            lines.push_back(line);
        return lines;
    }
    static std::string Pid() { return std::to_string(::getpid()); }

    // The parent's pid of a process (0 when it is gone).
    static long ParentOf(const char *pid)
    {
        std::ifstream in(std::string("/proc/") + pid + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            return 0;
        // pid (comm) state ppid ...: comm may hold blanks, so read after its ")".
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        return ppid;
    }

    // Waits (at most 60 s) until no process this test started, directly or
    // through the library, is alive but the harness's own peers: the detached
    // children of a non-blocking send are done. True when none is left.
    bool WaitForRootProcesses() const { return WaitForTestProcesses(std::chrono::seconds(60)); }

    // The zombies among this process's children (state Z in /proc).
    static int Zombies()
    {
        int n = 0;
        DIR *d = ::opendir("/proc");
        if (!d)
            return -1;
        const long self = ::getpid();
        while (struct dirent *e = ::readdir(d)) {
            std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
            std::string stat;
            if (!std::getline(in, stat))
                continue;
            // pid (comm) state ppid ...: comm may hold blanks, so read after its ")".
            std::istringstream rest(stat.substr(stat.rfind(')') + 1));
            char state = 0;
            long ppid = 0;
            rest >> state >> ppid;
            n += state == 'Z' && ppid == self;
        }
        ::closedir(d);
        return n;
    }
};

}  // namespace brax::test

#endif
