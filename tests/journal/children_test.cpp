// What the library's requests and children take from their caller: no proxy
// of the environment (only the one the settings name), a fixed environment,
// and none of the caller's descriptors.
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../sysnotify/dispatch_fixture.h"
#include "common/child.h"
#include "common/detach.h"
#include "common/log.h"
#include "http_gate.h"
#include "http_server.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

const char *const kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy",
                                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

// Sets variables of this process for one scope.
class PlantedEnvironment {
public:
    void Set(const std::string &name, const std::string &value)
    {
        names_.push_back(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~PlantedEnvironment()
    {
        for (const auto &n : names_)
            ::unsetenv(n.c_str());
    }

private:
    std::vector<std::string> names_;
};

struct Process {
    std::string pid;
    std::vector<std::string> environment;
    std::vector<std::string> descriptors;  // "N -> target"
};

std::vector<std::string> NulSeparated(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string e; std::getline(in, e, '\0');)
        out.push_back(e);
    return out;
}

std::vector<std::string> Descriptors(const std::string &pid)
{
    std::vector<std::string> out;
    const std::string dir = "/proc/" + pid + "/fd";
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[512] = "";
            ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : ""));
        }
        ::closedir(d);
    }
    return out;
}

// "socket:[INODE]" of a descriptor of this process.
std::string SocketName(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? "socket:[" + std::to_string(st.st_ino) + "]" : "";
}

// A listening socket on 127.0.0.1 that a caller holds (inherited across exec).
int ListeningSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0)
        return -1;
    return fd;
}

class ChildrenTest : public DispatchTest {
protected:
    std::unique_ptr<SmtpServer> Smtp()
    {
        SmtpServerOptions o;
        o.dir = P("/var/smtp-server");
        auto s = std::make_unique<SmtpServer>(o);
        EXPECT_TRUE(s->ok()) << "SMTP server did not start, see " << o.dir << "/server.log";
        return s;
    }

    // The processes other than this one whose environment names this test's
    // root and whose program is the given one (by the end of its path); none
    // when none appears within 10 s.
    std::vector<Process> RootProcesses(const std::string &program) const
    {
        const std::string mark = "BRAX_ROOT=" + Root();
        for (int i = 0; i < 1000; ++i) {
            std::vector<Process> found;
            if (DIR *d = ::opendir("/proc")) {
                while (struct dirent *e = ::readdir(d)) {
                    const std::string pid = e->d_name;
                    if (!std::isdigit(static_cast<unsigned char>(pid[0])) || pid == std::to_string(::getpid()))
                        continue;
                    char exe[512] = "";
                    ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof(exe) - 1);
                    const std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "";
                    if (path.size() < program.size() || path.compare(path.size() - program.size(), program.size(), program) != 0)
                        continue;
                    Process p{pid, NulSeparated("/proc/" + pid + "/environ"), Descriptors(pid)};
                    for (const auto &entry : p.environment)
                        if (entry == mark) {
                            found.push_back(p);
                            break;
                        }
                }
                ::closedir(d);
            }
            if (!found.empty())
                return found;
            ::usleep(10 * 1000);
        }
        return {};
    }
};

// Every proxy variable, in both cases, names a recording proxy: the mail,
// the SMS and the webhook reach their peers and the proxy sees nothing; once
// the settings name that proxy, the HTTP requests go through it and the
// mail still goes straight to its server.
TEST_F(ChildrenTest, OnlyTheProxyTheSettingsNameIsUsed)
{
    HttpServer proxy;
    HttpServer peer;
    auto smtp = Smtp();
    PlantedEnvironment env;
    for (const char *name : kProxyVariables)
        env.Set(name, proxy.Url(""));
    env.Set("no_proxy", "");
    MailOn("127.0.0.1", smtp->Port());
    SmsOn(peer.Url("/"));
    WebhookOn(peer.Url("/"));

    auto expectDelivered = [](const CliResult &r) {
        for (const char *line : {"\nmail admin@example.com: sent", "\nsms **********789: sent", "\nwebhook loop ("})
            EXPECT_NE(("\n" + r.out).find(line), std::string::npos) << line << " in " << r.out << r.err;
    };
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "--blocking"});
    expectDelivered(r);
    EXPECT_TRUE(proxy.Requests().empty());
    std::vector<std::string> paths;
    for (const auto &req : peer.Requests())
        paths.push_back(req.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/hook", "/sms"}));
    EXPECT_TRUE(smtp->WaitForMessages(1));

    Info("notification_proxy", proxy.Url(""));
    r = RunBraxnotify({"send", "DiskStatusWarning", "--blocking"});
    expectDelivered(r);
    std::vector<std::string> through;
    for (const auto &req : proxy.Requests())
        through.push_back(req.method + " " + req.target.substr(0, req.target.find('?')));
    std::sort(through.begin(), through.end());
    EXPECT_EQ(through, (std::vector<std::string>{"GET " + peer.Url("/sms"), "POST " + peer.Url("/hook")}));
    EXPECT_EQ(peer.Requests().size(), 2u);
    EXPECT_TRUE(smtp->WaitForMessages(2));

    // A host on the exception list is reached directly.
    Info("notification_no_proxy", "127.0.0.1");
    r = RunBraxnotify({"send", "DiskStatusWarning", "--blocking"});
    expectDelivered(r);
    EXPECT_EQ(proxy.Requests().size(), 2u);
    EXPECT_EQ(peer.Requests().size(), 4u);
}

// The delivery program of a send that does not block: none of the caller's
// variables but the locale and the sandbox's own, standard input on the
// send's document, output and error on /dev/null, and none of the caller's
// sockets or files.
TEST_F(ChildrenTest, DeliveryProgramStartsWithAFixedEnvironmentAndNoCallerDescriptor)
{
    auto gate = std::make_shared<HttpGate>();
    HttpServer peer;
    peer.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
    WebhookOn(peer.Url("/"));
    PlantedEnvironment env;
    env.Set("LD_AUDIT", "/nonexistent/planted-audit.so");
    env.Set("http_proxy", "http://127.0.0.1:9/");
    env.Set("PLANTED_VARIABLE", "planted");
    env.Set("LANG", "C.UTF-8");
    const int listening = ListeningSocket();
    ASSERT_GE(listening, 0);
    const std::string socketName = SocketName(listening);

    // Both stay open across the command's exec: the command holds them.
    WriteFile("/var/open-file", "held by the caller");
    const int file = ::open(P("/var/open-file").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning"});
    ::close(file);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Process> found = RootProcesses("/braxsysnotify-deliver");
    gate->Open();
    ::close(listening);
    ASSERT_EQ(found.size(), 1u) << "the delivery program was not seen";
    const Process &p = found[0];
    const std::vector<std::string> allowed = {"PATH", "LANG", "LC_ALL", "BRAX_ROOT", "BRAX_LOG_FILE"};
    for (const auto &e : p.environment) {
        SCOPED_TRACE(e);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), e.substr(0, e.find('='))), allowed.end());
    }
    for (const char *entry : {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"})
        EXPECT_NE(std::find(p.environment.begin(), p.environment.end(), entry), p.environment.end()) << entry;
    for (const auto &d : p.descriptors) {
        SCOPED_TRACE(d);
        EXPECT_EQ(d.find(socketName), std::string::npos);
        EXPECT_EQ(d.find("/var/open-file"), std::string::npos);
    }
    EXPECT_NE(std::find(p.descriptors.begin(), p.descriptors.end(), "1 -> /dev/null"), p.descriptors.end());
    EXPECT_NE(std::find(p.descriptors.begin(), p.descriptors.end(), "2 -> /dev/null"), p.descriptors.end());
    ASSERT_TRUE(WaitForRootProcesses());
}

// The socket inodes of this machine's TCP connections to a port of 127.0.0.1.
std::vector<std::string> ConnectionsTo(int port)
{
    char remote[16];
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string slot, local, rem, state, queues, timer, retr, uid, timeout, inode;
        ss >> slot >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (rem == remote)
            inodes.push_back("socket:[" + inode + "]");
    }
    return inodes;
}

// A detached child of the caller (the per-channel sends that do not block,
// and the fallback without a delivery program) keeps no listening socket or
// open file of its caller, and has 0-2 on /dev/null.
TEST_F(ChildrenTest, DetachedChildKeepsNoCallerDescriptor)
{
    auto gate = std::make_shared<HttpGate>();
    HttpServer peer;
    peer.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
    WebhookOn(peer.Url("/"));
    const int listening = ListeningSocket();
    ASSERT_GE(listening, 0);
    const std::string socketName = SocketName(listening);
    WriteFile("/var/open-file", "held by the caller");
    const int file = ::open(P("/var/open-file").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);

    Params params{{"%DISKNAME%", "Disk 3"}};
    BRAXWebhookSendMessageByTag("DiskStatusWarning", nullptr, &params.map, nullptr, 0);
    ASSERT_TRUE(peer.WaitForRequests(1));
    // The child is the process holding the connection to the peer.
    const int port = std::stoi(peer.Url("").substr(peer.Url("").rfind(':') + 1));
    std::vector<Process> children;
    const std::vector<std::string> connections = ConnectionsTo(port);
    if (DIR *d = ::opendir("/proc")) {
        while (struct dirent *e = ::readdir(d)) {
            const std::string pid = e->d_name;
            if (!std::isdigit(static_cast<unsigned char>(pid[0])) || pid == std::to_string(::getpid()))
                continue;
            Process p{pid, {}, Descriptors(pid)};
            for (const auto &fd : p.descriptors)
                for (const auto &c : connections)
                    if (fd.size() > c.size() && fd.compare(fd.size() - c.size(), c.size(), c) == 0)
                        p.environment.push_back(c);
            if (!p.environment.empty())
                children.push_back(p);
        }
        ::closedir(d);
    }
    gate->Open();
    ::close(listening);
    ::close(file);
    ASSERT_EQ(children.size(), 1u) << "the detached child was not seen";
    for (const auto &d : children[0].descriptors) {
        SCOPED_TRACE(d);
        EXPECT_EQ(d.find(socketName), std::string::npos);
        EXPECT_EQ(d.find("/var/open-file"), std::string::npos);
    }
    for (const char *std : {"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"})
        EXPECT_NE(std::find(children[0].descriptors.begin(), children[0].descriptors.end(), std),
                  children[0].descriptors.end())
            << std;
    ASSERT_TRUE(WaitForRootProcesses());
}

// In a forked copy of this process: the ids given, then TakeOneIdentity;
// the ids it leaves as "r e s / r e s".
std::string IdsAfterTaking(uid_t ru, uid_t eu, uid_t su)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string said = "cannot set up";
        if (::setresgid(ru == 0 ? 0 : ru + 1, 0, 0) == 0 && ::setresuid(ru, eu, su) == 0) {
            said = brax::TakeOneIdentity() ? "" : "refused ";
            uid_t r, e, s;
            gid_t rg, eg, sg;
            ::getresuid(&r, &e, &s);
            ::getresgid(&rg, &eg, &sg);
            said += std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " / " +
                    std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg);
        }
        ssize_t n = ::write(fds[1], said.data(), said.size());
        (void)n;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[128];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

// A set-user-ID caller (real id the user's, effective and saved root) and one
// that lowered its effective id: their children keep root in all three ids,
// so the user who invoked them cannot signal them. A caller without root
// keeps its own ids.
TEST_F(ChildrenTest, ChildIdsAreOneSoTheInvokingUserCannotSignalThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing ids needs root";
    struct Case {
        const char *name;
        uid_t r, e, s;
        std::string ids;
    } cases[] = {
        {"set-user-ID root", 5001, 0, 0, "0 0 0 / 0 0 0"},
        {"root lowered to the user", 5001, 5001, 0, "0 0 0 / 0 0 0"},
        {"no root at all", 5001, 5001, 5001, "5001 5001 5001 / 0 0 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IdsAfterTaking(c.r, c.e, c.s), c.ids);
    }
}

// A detached child of a set-user-ID caller: one set of ids, the fixed
// environment, only 0-2 open. It says so in a file of the root.
TEST_F(ChildrenTest, DetachedChildOfASetUserIdCallerStartsClean)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing ids needs root";
    MakeDir("/var/child");
    const std::string report = P("/var/child/report");
    pid_t caller = ::fork();
    if (caller == 0) {
        ::setenv("PLANTED_VARIABLE", "planted", 1);
        ::setenv("https_proxy", "http://127.0.0.1:9/", 1);
        if (::setresuid(5001, 0, 0) != 0)
            ::_exit(1);
        brax::RunDetached(BRAX_HERE, [&report] {
            std::string text;
            uid_t r, e, s;
            ::getresuid(&r, &e, &s);
            text += "ids " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + "\n";
            for (char **v = environ; *v; ++v)
                text += std::string("env ") + *v + "\n";
            for (const auto &d : Descriptors(std::to_string(::getpid())))
                text += "fd " + d + "\n";
            const std::string tmp = report + ".tmp";
            FILE *f = std::fopen(tmp.c_str(), "w");
            if (f) {
                std::fputs(text.c_str(), f);
                std::fclose(f);
                std::rename(tmp.c_str(), report.c_str());
            }
        });
        ::_exit(0);
    }
    ::waitpid(caller, nullptr, 0);
    for (int i = 0; i < 1000 && !Exists("/var/child/report"); ++i)
        ::usleep(10 * 1000);
    ASSERT_TRUE(Exists("/var/child/report"));
    const std::string text = ReadFile("/var/child/report");
    EXPECT_NE(text.find("ids 0 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << text;
    EXPECT_NE(text.find("env BRAX_ROOT=" + Root() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("PLANTED_VARIABLE"), std::string::npos) << text;
    EXPECT_EQ(text.find("https_proxy"), std::string::npos) << text;
    for (const auto &line : Lines(text)) {
        if (line.rfind("fd ", 0) != 0)
            continue;
        SCOPED_TRACE(line);
        const int fd = std::atoi(line.c_str() + 3);
        // 0-2 and the directory this listing read.
        EXPECT_TRUE(fd <= 2 || line.find("/proc/") != std::string::npos);
        if (fd <= 2) {
            EXPECT_NE(line.find("/dev/null"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace brax::test
