// Peers that echo the request back in their error replies, with every secret
// of the settings planted: no form of any secret reaches the journal, the
// spool, the log, the event log or anything the command prints.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include "../sysnotify/dispatch_fixture.h"
#include "http_server.h"
#include "smtp_server.h"
#include "journal/journal.h"

namespace brax::test {
namespace {

// Encodes everything but letters, digits and the four marks - . _ ~. Both cases of the hex digits
// are valid in a URL, so the caller asks for each: a plus sign, 0x2B, becomes %2B or %2b.
std::string Percent(const std::string &in, bool upper)
{
    static const char *const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string out;
    // The bytes are read as unsigned because isalnum needs that range, and because a negative
    // value would index outside the digit table.
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[upper][c >> 4];
            out += kDigits[upper][c & 15];
        }
    }
    return out;
}

// A decoded AUTH PLAIN answer separates its parts with NUL bytes. Turned into spaces, they no
// longer end the text early for a reader of C strings, so the password after them reaches the
// client.
std::string Readable(std::string s)
{
    for (char &c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

// A loopback SMTP server that offers one AUTH mechanism and refuses every
// login with a 535 reply quoting the exchange, encoded and decoded.
class EchoingSmtp {
public:
    // Binding to port 0 lets the system choose a free port, which getsockname reads back. If any
    // step fails, the port stays 0 and no thread is started, which the test checks before using
    // the server.
    explicit EchoingSmtp(std::string mechanism) : mechanism_(std::move(mechanism))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // The socket is already listening here, so a client may connect before the thread reaches
        // accept.
        thread_ = std::thread([this] { Serve(); });
    }
    ~EchoingSmtp()
    {
        // The flag is set before the shutdown that wakes a blocked accept, so the serving loop
        // finds it and ends. Joining also waits for a conversation still open.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
    }
    int Port() const { return port_; }

private:
    // Clients are served one after another on the single thread; others wait in the listen queue.
    void Serve()
    {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            Talk(c);
            ::close(c);
        }
    }
    // Reads one byte at a time so that nothing beyond the line is taken from the socket. Strips
    // the CR before the newline, and returns false when the peer closes or the read fails.
    static bool ReadLine(int c, std::string &line)
    {
        line.clear();
        char ch;
        while (::read(c, &ch, 1) == 1) {
            if (ch == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            line += ch;
        }
        return false;
    }
    static void Say(int c, const std::string &text)
    {
        const std::string out = text + "\r\n";
        ssize_t n = ::write(c, out.data(), out.size());
        (void)n;
    }
    void Talk(int c)
    {
        Say(c, "220 echo ESMTP");
        std::string line;
        while (ReadLine(c, line)) {
            // A line shorter than four characters gives a shorter verb, which matches none of the
            // commands and gets the 503 reply.
            const std::string verb = line.substr(0, 4);
            if (verb == "EHLO" || verb == "ehlo") {
                Say(c, "250-echo");
                Say(c, "250 AUTH " + mechanism_);
            } else if (line.rfind("AUTH PLAIN", 0) == 0) {
                // "AUTH PLAIN " is 11 characters long. A client may send its answer on the same
                // line or wait for the empty 334 challenge and send it on the next, and both ways
                // end in the same refusal.
                std::string blob = line.size() > 11 ? line.substr(11) : "";
                if (blob.empty()) {
                    Say(c, "334 ");
                    ReadLine(c, blob);
                }
                Say(c, "535 5.7.8 refused: AUTH PLAIN " + blob + " means [" + Readable(DecodeBase64(blob)) + "]");
            } else if (line.rfind("AUTH LOGIN", 0) == 0) {
                // The user name may come with the command or after a prompt of its own, but the
                // password always follows a second prompt. Both are quoted as sent and as decoded.
                std::string user, pass;
                if (line.size() > 11)
                    user = line.substr(11);
                else {
                    Say(c, "334 VXNlcm5hbWU6");
                    ReadLine(c, user);
                }
                Say(c, "334 UGFzc3dvcmQ6");
                ReadLine(c, pass);
                Say(c, "535 5.7.8 refused: AUTH LOGIN " + user + " " + pass + " means [" + DecodeBase64(user) + "] [" +
                           DecodeBase64(pass) + "]");
            } else if (verb == "QUIT" || verb == "quit") {
                Say(c, "221 bye");
                return;
            } else {
                // Commands sent without a login are echoed too, so no path through the
                // conversation gives a reply free of the client's text.
                Say(c, "503 5.5.1 authenticate first: " + line);
            }
        }
    }

    std::string mechanism_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every HTTP request answered with itself: request line, header lines and
// body; the SMS gateway with 503 (a delivery that is tried again later), the
// hook with 403.
HttpReply Echo(const HttpRequest &r)
{
    // The request line brings back secrets in the path and query, the header lines those in
    // credentials, and the body whatever the template put there.
    std::string text = r.requestLine + "\n";
    for (const auto &h : r.headerLines)
        text += h + "\n";
    text += r.body;
    return HttpReply(r.path == "/sms" ? 503 : 403, text);
}

class SecretsEchoTest : public DispatchTest {
protected:
    // Each secret is different, so a form that is found tells which setting it came from. The plus
    // and slash in the first two change under percent encoding, which makes their encoded forms
    // distinct from the plain ones.
    const std::string password = "Ma1l+Pass/Word";
    const std::string apiKey = "Sk+Enc/Slash-K3y9";
    const std::string pathToken = "T0kenInPath8Xq2";
    const std::string queryKey = "Qk3yInQuery77";
    const std::string bearer = "Br3arerT0ken55";
    const std::string userPassword = "Us3rInf0Pw66";

    void Plant(int smtpPort, const std::string &base)
    {
        char crypted[512] = "";
        // The settings file holds the password encrypted, so the plain text can only show up after
        // the sender has decrypted it for the login.
        ASSERT_NE(BLIBCCryptSzEncrypt(password.c_str(), crypted, sizeof(crypted)), 0);
        WriteFile("/usr/brax/etc/braxsmtp.conf",
                  "eventsmtp=\"127.0.0.1\"\neventport=\"" + std::to_string(smtpPort) +
                      "\"\neventauth=\"yes\"\neventuser=\"mailer\"\neventpasscrypted=\"" + crypted +
                      "\"\neventusessl=\"no\"\neventmails=\"admin@example.com\"\neventsubjectprefix=\"\"\n"
                      "smtp_from_name=\"\"\nsmtp_from_mail=\"nas@example.com\"\n");
        Info("smtp_mail_enabled", "yes");
        char key[512] = "";
        ASSERT_NE(BLIBCCryptSzEncrypt(apiKey.c_str(), key, sizeof(key)), 0);
        WriteFile("/usr/brax/etc/braxsms.conf",
                  "[braxsms]\n\tpasswd=\"\"\n\tsms_enable=\"yes\"\n\tphone1code=\"886\"\n\tphone1num=\"123456789\"\n"
                  "\tphone2code=\"\"\n\tphone2num=\"\"\n\tserver=\"loop\"\n\tuser=\"joe\"\n\tinterval=\"0\"\n"
                  "\tsender=\"NAS\"\n[loop]\n\tsepchar=\" \"\n\turl=\"" + base + "sms\"\n\ttemplate=\"" + base +
                      "sms?key=@@APIKEY@@&to=@@PHONE@@&text=@@TEXT@@\"\n\tport=\"80\"\n\tneedssl=\"no\"\n"
                      "\treq_method=\"get\"\n\treq_header=\"\"\n\treq_param=\"\"\n\tapi_key=\"" + key + "\"\n");
        const std::string hook = "http://hookuser:" + userPassword + "@" + base.substr(7) + "hooks/" + pathToken +
                                 "?key=" + queryKey + "&room=ops";
        // The carriage return inside req_header separates two header lines, and the second carries
        // the bearer token.
        WriteFile(BRAX_WEBHOOK_CONF_FILE,
                  "{\"loop\": {\"needssl\": false, \"port\": 80, \"req_header\": \"Content-Type: application/json\\r"
                  "Authorization: Bearer " + bearer + "\", \"req_method\": \"post\", \"template\": \"" + hook +
                      "\", \"type\": \"custom\", \"url\": \"" + base + "\", \"req_param\": \"{\\\"text\\\":"
                      "\\\"@@FULLTEXT@@\\\"}\", \"prefix\": \"\", \"sepchar\": \" \"}}");
        // A wait of two seconds leaves time to see the spooled entry before the runner takes it,
        // and a single retry keeps the test short.
        Info(journal::kScheduleKey, "2");
    }

    // Reads the directory directly, because journal::SpoolEntries deletes files it cannot parse
    // and would disturb what is being examined. A directory not made yet gives an empty list.
    std::vector<std::string> SpoolFiles() const
    {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(P(journal::kSpoolDir).c_str())) {
            while (struct dirent *e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }

    // Every form in which a peer or a writer may carry the secrets.
    std::vector<std::string> Forms() const
    {
        std::vector<std::string> forms;
        for (const std::string &s : {password, apiKey, pathToken, queryKey, bearer, userPassword}) {
            // The quoting adds a pair of quotation marks, which are cut off so that the form is
            // also found in the middle of a longer JSON string.
            const std::string quoted = Json::valueToQuotedString(s.c_str());
            for (const std::string &f : {s, Percent(s, true), Percent(s, false), quoted.substr(1, quoted.size() - 2),
                                         EncodeBase64(s)})
                forms.push_back(f);
        }
        // The length 8 is given because the text starts with a NUL, at which a plain C string
        // would end. Base64 works in groups of three bytes, so after these 8 bytes the password
        // encodes differently than it does alone.
        forms.push_back(EncodeBase64(std::string("\0mailer\0", 8) + password));
        // The form in which HTTP Basic authentication sends the user name and password.
        forms.push_back(EncodeBase64("hookuser:" + userPassword));
        return forms;
    }

    // What the delivery wrote: the journal, the spool and the lock beside it,
    // the event log and error files, the log.
    void ExpectNoFormLeft(const std::string &shown) const
    {
        const std::string log = [this] {
            std::string all;
            for (const auto &l : LogLines())
                all += l + "\n";
            return all;
        }();
        for (const std::string &form : Forms()) {
            SCOPED_TRACE(form);
            EXPECT_EQ(shown.find(form), std::string::npos) << shown;
            EXPECT_EQ(log.find(form), std::string::npos) << log;
            for (const char *dir : {"/usr/brax/etc/notification", "/var", "/tmp"})
                EXPECT_EQ(FileHolding(P(dir), form), "");
        }
    }
};

TEST_F(SecretsEchoTest, NoEchoedSecretIsStoredPrintedOrLogged)
{
    // The two mechanisms put the password on the wire in different ways, so the whole run is
    // repeated for each, with new servers and therefore new settings.
    for (const char *mechanism : {"PLAIN", "LOGIN"}) {
        SCOPED_TRACE(mechanism);
        EchoingSmtp smtp(mechanism);
        ASSERT_GT(smtp.Port(), 0);
        HttpServer http;
        http.SetHandler(Echo);
        Plant(smtp.Port(), http.Url("/"));

        std::string shown;
        // The verbose and JSON variants are there because they print in different formats. The
        // last send does not block, and only such a send leaves its transient failure in the
        // spool, which the wait below relies on.
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"send", "DiskStatusWarning", "--blocking"},
                                                   {"send", "DiskStatusWarning", "--blocking", "--json"},
                                                   {"-v", "send", "DiskStatusWarning", "--blocking"},
                                                   {"test", "mail", "--json"},
                                                   {"-v", "test", "mail"},
                                                   {"test", "sms", "--json"},
                                                   {"-v", "test", "sms"},
                                                   {"test", "webhook", "--json"},
                                                   {"-v", "test", "webhook"},
                                                   {"send", "DiskStatusWarning"}}) {
            CliResult r = RunBraxnotify(args);
            shown += r.out + r.err;
        }
        // The SMS the gateway refused waits in the spool for its runner.
        std::vector<std::string> spooled;
        // The command may return before its detached child has spooled anything, so the directory
        // is polled for up to about ten seconds: 1000 rounds of 10 ms.
        for (int i = 0; i < 1000 && spooled.empty(); ++i) {
            spooled = SpoolFiles();
            if (spooled.empty())
                ::usleep(10 * 1000);
        }
        ASSERT_FALSE(spooled.empty());
        // The spool has to be searched now, while the entry waits. The runner removes it when the
        // delivery ends, so the search at the end would miss it.
        for (const std::string &form : Forms())
            EXPECT_EQ(FileHolding(P(journal::kSpoolDir), form), "") << form;
        // All processes must be done before the history is read and the files are searched, or a
        // late write would escape the check.
        ASSERT_TRUE(WaitForRootProcesses());
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"history"}, {"history", "--json"}, {"history", "--pending"}}) {
            CliResult r = RunBraxnotify(args);
            EXPECT_EQ(r.status, 0) << r.err;
            shown += r.out + r.err;
        }
        // The peers were reached and answered with their echo, and the
        // refused SMS waits in the spool.
        EXPECT_NE(shown.find("535"), std::string::npos) << shown;
        EXPECT_NE(shown.find("403"), std::string::npos) << shown;
        EXPECT_NE(shown.find("503"), std::string::npos) << shown;
        // Proves that the history shows the first SMS attempt. Like the three status codes above,
        // it keeps the test from passing merely because nothing was sent or printed.
        EXPECT_NE(shown.find("pending"), std::string::npos) << shown;
        EXPECT_FALSE(http.Requests().empty());
        ExpectNoFormLeft(shown);
        // Starts the next mechanism with an empty log, so that what is found there belongs to its
        // own run.
        ClearLog();
    }
}

}  // namespace
}  // namespace brax::test
