/*
 * Runs a Python SMTP server as a child process and learns what it did through files in
 * options_.dir. The constructor starts it and waits for the ready file, which holds the port;
 * WaitForMessages, Messages, Connections and Commands then only look at files in that directory
 * and share no memory with the server. The process is a registered peer from its start until it is
 * reaped. TestCa makes the certificates with the openssl tool, and SmtpMessage splits a stored
 * mail into headers and body.
 */
#include "smtp_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"

extern char **environ;

namespace brax::test {

namespace {

pid_t Spawn(const std::vector<std::string> &args, const std::string &logFile)
{
    // argv points into the strings of args, which outlive the call; the list must end in a null
    // pointer. posix_spawn does not search PATH, so args[0] has to be a full path.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 1 must be open on the log before it is copied to 2. Appending lets several runs
    // share one log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool Run(const std::vector<std::string> &args, const std::string &logFile)
{
    pid_t pid = Spawn(args, logFile);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives "", which the callers take as no data.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool IsFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TestCa::TestCa(const std::string &dir, bool selfSigned)
{
    MakeParents(dir + "/x");
    const std::string log = dir + "/openssl.log";
    const std::string ca = dir + "/ca", srv = dir + "/server";
    keyFile = srv + ".key";
    certFile = srv + ".pem";
    {
        // The block closes the stream, so the text is written out before openssl reads it.
        std::ofstream ext(dir + "/server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
    }
    const std::string openssl = "/usr/bin/openssl";
    // The && stops at the first command that fails. -nodes leaves the keys without a passphrase,
    // so no command waits for one.
    ok = Run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Brax Test CA",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             log) &&
         Run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              keyFile, "-out", srv + ".csr", "-subj", "/CN=127.0.0.1"},
             log);
    // Signed with its own key, the server certificate does not chain to the CA. caPem still holds
    // that CA, so a client that trusts only caPem refuses the server.
    if (ok && selfSigned)
        ok = Run({openssl, "x509", "-req", "-in", srv + ".csr", "-key", keyFile, "-out", certFile, "-days", "2",
                  "-extfile", dir + "/server.ext"},
                 log);
    else if (ok)
        ok = Run({openssl, "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                  "-CAcreateserial", "-out", certFile, "-days", "2", "-extfile", dir + "/server.ext"},
                 log);
    caPem = ok ? Slurp(ca + ".pem") : "";
    ok = ok && !caPem.empty();
}

SmtpServer::SmtpServer(const SmtpServerOptions &options) : options_(options)
{
    MakeParents(options_.dir + "/x");
    std::vector<std::string> args{"/usr/bin/python3", SourceDir() + "/tests/harness/smtp_server.py", "--dir",
                                  options_.dir, "--mode", options_.implicitTls ? "tls" : "plain"};
    if ((options_.implicitTls || options_.starttls) && options_.ca)
        args.insert(args.end(), {"--cert", options_.ca->certFile, "--key", options_.ca->keyFile});
    args.insert(args.end(), {"--mechanisms", options_.mechanisms, "--user", options_.user, "--password",
                             options_.password, "--token", options_.token});
    if (!options_.gate.empty())
        args.insert(args.end(), {"--gate", options_.gate});
    for (const auto &r : options_.refuse)
        args.insert(args.end(), {"--refuse", r});
    if (!options_.refuseReply.empty())
        args.insert(args.end(), {"--refuse-reply", options_.refuseReply});
    if (!options_.stall.empty())
        args.insert(args.end(), {"--stall", options_.stall});
    pid_ = Spawn(args, options_.dir + "/server.log");
    if (pid_ <= 0)
        return;
    AddPeer(pid_);
    const std::string ready = options_.dir + "/ready";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (IsFile(ready)) {
            // The port is read once, as soon as the file exists, so the file must be complete when
            // it appears. When the 60 seconds run out instead, port_ is left as it was and the
            // destructor still stops the process.
            port_ = std::atoi(Slurp(ready).c_str());
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            RemovePeer(pid_);
            // waitpid has reaped the process, so its number may be reused; -1 keeps the destructor
            // from signalling it.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SmtpServer::~SmtpServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // waitpid returns 0 while the process runs. Past the 10 seconds it is killed and then
        // waited for without WNOHANG, so no zombie stays behind.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        RemovePeer(pid_);
    }
}

bool SmtpServer::WaitForMessages(size_t n) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Messages are numbered from 1, so msg-3.env stands for three messages.
        if (IsFile(options_.dir + "/msg-" + std::to_string(n) + ".env"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<SmtpMessage> SmtpServer::Messages() const
{
    std::vector<SmtpMessage> out;
    for (int i = 1;; ++i) {
        const std::string base = options_.dir + "/msg-" + std::to_string(i);
        // The first gap in the numbers ends the list. The .env file alone marks a message as
        // there: the .eml is read without a check of its own, and a missing one gives empty data.
        if (!IsFile(base + ".env"))
            break;
        SmtpMessage m;
        std::istringstream env(Slurp(base + ".env"));
        std::string line;
        while (std::getline(env, line)) {
            // Splits at the first blank: "tls 1" gives the key tls and the value 1, and further
            // blanks stay in the value.
            size_t sp = line.find(' ');
            std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (key == "from")
                m.mailFrom = value;
            else if (key == "rcpt")
                m.rcptTos.push_back(value);
            else if (key == "auth")
                m.authLogin = value;
            else if (key == "mechanism")
                m.mechanism = value;
            else if (key == "tls")
                m.tls = value == "1";
        }
        m.data = Slurp(base + ".eml");
        out.push_back(std::move(m));
    }
    return out;
}

int SmtpServer::Connections() const
{
    std::string s = Slurp(options_.dir + "/connections");
    // One line end stands for one connection; without the file the count is 0.
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

int SmtpServer::PeakConnections() const { return std::atoi(Slurp(options_.dir + "/peak").c_str()); }

std::vector<std::string> SmtpServer::Commands() const
{
    std::vector<std::string> out;
    std::istringstream in(Slurp(options_.dir + "/commands"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string SmtpMessage::HeaderBlock() const
{
    size_t end = data.find("\r\n\r\n");
    // Of "A: 1\r\n\r\nhi" this keeps "A: 1\r\n", the + 2 holding the last header's line end; Body
    // gives "hi".
    return end == std::string::npos ? data : data.substr(0, end + 2);
}

std::string SmtpMessage::Body() const
{
    size_t end = data.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data.substr(end + 4);
}

std::string SmtpMessage::Header(const std::string &name) const
{
    std::string block = HeaderBlock();
    std::string want = Lower(name) + ":";
    size_t pos = 0;
    while (pos < block.size()) {
        size_t eol = block.find("\r\n", pos);
        if (eol == std::string::npos)
            eol = block.size();
        std::string line = block.substr(pos, eol - pos);
        pos = eol + 2;
        // The colon in want keeps "To" from matching "Topic:".
        if (Lower(line.substr(0, want.size())) != want)
            continue;
        std::string value = line.substr(want.size());
        // A line that starts with a blank or tab continues the header before it. Only the line end
        // is dropped: "Subject: a\r\n b" gives "a b".
        while (pos < block.size() && (block[pos] == ' ' || block[pos] == '\t')) {
            size_t e = block.find("\r\n", pos);
            value += block.substr(pos, e - pos);
            pos = e == std::string::npos ? block.size() : e + 2;
        }
        size_t first = value.find_first_not_of(" \t");
        return first == std::string::npos ? "" : value.substr(first);
    }
    return "";
}

std::string DecodeBase64(const std::string &text)
{
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : text) {
        int v = val(c);
        // Padding and line breaks are skipped like other characters outside the alphabet.
        if (v < 0)
            continue;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        // "TQ==" gives 19 and 16, so buf is 1232 with 12 bits; shifted right by 4 that is 77, "M",
        // and the 4 bits left over are dropped. Older bits stay in buf, but the mask cuts them
        // off.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace brax::test
