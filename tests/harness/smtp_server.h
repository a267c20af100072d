// A loopback SMTP server for tests: tests/harness/smtp_server.py (aiosmtpd,
// the system Python) in a child process, and a test CA to trust it.
//
//   brax::test::TestCa ca(dir + "/ca");              // CA + server certificate for 127.0.0.1
//   brax::test::SmtpServerOptions o;
//   o.dir = dir + "/smtp"; o.starttls = true; o.ca = &ca; o.mechanisms = "LOGIN,PLAIN";
//   brax::test::SmtpServer server(o);                 // listening once constructed (ok())
//   ... send to 127.0.0.1:server.Port() ...
//   ASSERT_TRUE(server.WaitForMessages(1));
//   std::vector<brax::test::SmtpMessage> m = server.Messages();
//   EXPECT_EQ(m[0].rcptTos, ...); EXPECT_EQ(m[0].Header("Subject"), ...);
//
// Messages are what the server received: the envelope, the authenticated
// user and the data after dot-unstuffing, byte for byte. The server stops
// (SIGTERM, reaped) when the object goes; a forked client must end with
// _exit so that it never runs that destructor.
#ifndef BRAX_TEST_SMTP_SERVER_H
#define BRAX_TEST_SMTP_SERVER_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace brax::test {

// A CA and a server certificate signed by it (P-256, subjectAltName
// IP 127.0.0.1 and DNS localhost), made with the openssl program in dir.
// With selfSigned the server certificate signs itself instead (no chain to
// the CA: a client that trusts only the CA refuses it).
struct TestCa {
    explicit TestCa(const std::string &dir, bool selfSigned = false);
    std::string caPem;      // the CA certificate (PEM text)
    std::string certFile;   // server certificate file
    std::string keyFile;    // server key file
    bool ok = false;
};

struct SmtpServerOptions {
    std::string dir;                  // records and the ready file (created)
    bool implicitTls = false;         // TLS from the first byte
    bool starttls = false;            // offer STARTTLS on a plain listener
    const TestCa *ca = nullptr;       // certificate for either TLS form
    std::string mechanisms;           // "LOGIN,PLAIN,XOAUTH2", "" offers no AUTH
    std::string user = "mailer";
    std::string password = "s3cret-pass";
    std::string token = "ya29.test-token";
    std::string gate;                 // real path: the end of data waits for it
    std::vector<std::string> refuse;  // recipients answered with 550
    std::string refuseReply;          // their reply instead of the standard one
    // A command never answered: "ehlo", "mail", "rcpt", "data", "eom" (the
    // end of the data) or "quit"; "" answers all.
    std::string stall;
};

struct SmtpMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string authLogin;   // "" when the client did not authenticate
    std::string mechanism;   // AUTH mechanism used
    bool tls = false;
    std::string data;        // as received

    // The unfolded value of the first top-level header field of that name
    // (any case), "" when absent.
    std::string Header(const std::string &name) const;
    // The top-level header block and the body (split at the first empty line).
    std::string HeaderBlock() const;
    std::string Body() const;
};

class SmtpServer {
public:
    explicit SmtpServer(const SmtpServerOptions &options);
    ~SmtpServer();
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    bool ok() const { return port_ > 0; }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // Waits (bounded, 60 s) until at least n messages are recorded.
    bool WaitForMessages(size_t n) const;
    std::vector<SmtpMessage> Messages() const;
    // Connections accepted so far.
    int Connections() const;
    // The most connections that were open at once so far.
    int PeakConnections() const;
    // The commands received so far, one a line: "EHLO name", "HELO name",
    // "MAIL", "RCPT", "DATA", "QUIT".
    std::vector<std::string> Commands() const;

private:
    SmtpServerOptions options_;
    pid_t pid_ = -1;
    int port_ = -1;
};

// Decodes standard Base64 (blanks and line ends skipped).
std::string DecodeBase64(const std::string &text);

}  // namespace brax::test

#endif
