// A local HTTP (or HTTPS) server for tests, in the test process itself.
//
// It listens on 127.0.0.1 on a free port of its own, records every request
// exactly as it arrived and answers as the test says. It is part of
// brax_testharness, which every brax_test() program links. Use:
//
//   brax::test::HttpServer server;                 // starts listening at once
//   server.SetReply({404, "unknown number"});      // default: 200, empty body
//   EXPECT_EQ(BRAXNotifyExecCurl("get", server.Url("/send?to=1").c_str(), "", ""), -1);
//   std::vector<brax::test::HttpRequest> reqs = server.Requests();
//   ASSERT_EQ(reqs.size(), 1u);
//   EXPECT_EQ(reqs[0].requestLine, "GET /send?to=1 HTTP/1.1");
//   EXPECT_EQ(reqs[0].path, "/send");
//   EXPECT_EQ(reqs[0].query, "to=1");
//   EXPECT_EQ(reqs[0].headerLines, (std::vector<std::string>{server.HostLine(), "Accept: */*"}));
//   EXPECT_EQ(reqs[0].Header("accept"), "*/*");
//
// Requests: request line, method, target, path, query (after "?", without
// it), every header line in order as received (without its CR LF), the body
// (de-chunked when sent chunked; "Expect: 100-continue" is answered).
// A request is recorded once it has been read in full, before it is answered;
// a client that runs in another process (a sender with blocking 0 forks one)
// is waited for with WaitForRequests(n); such a child must end with _exit,
// as the library's children do, so that it never runs the server's destructor.
//
// Replies: HttpReply(status, body, extra header lines), and
//   - HttpReply::Slow(delay, status, body): answers after that long;
//   - HttpReply::Trickle(interval, status, body): the header at once, then
//     one byte of the body per interval, until the body ends or the server stops;
//   - HttpReply::Hang(): the request is read, recorded and never answered;
//     the connection stays open until the server stops;
//   - SetHandler(fn) picks the reply per request (e.g. by path, or one after
//     another); otherwise every request gets the SetReply reply.
// Every answer carries "Content-Length" (not for 1xx, 204, 304) and
// "Connection: close"; one request per connection.
//
// TLS: HttpServer server(HttpServer::Tls::SelfSigned) serves HTTPS with a key
// and certificate made when it starts (P-256, CN and subjectAltName
// 127.0.0.1, valid now) that signs itself: the URL is right, the chain is not,
// so a client with normal verification rejects it. Connections() counts the
// connections accepted (also those whose handshake failed). CertificatePem()
// gives that certificate, for a test that trusts it through its CA bundle.
// HttpServer(certFile, keyFile) serves HTTPS with that certificate (chain)
// and key instead, e.g. a TestCa's server certificate.
//
// Stopping: the destructor (or Stop()) closes the listening socket and every
// connection, wakes slow and hanging replies and joins every thread; it never
// waits for a client. All member functions may be called from any thread.
#ifndef BRAX_TEST_HTTP_SERVER_H
#define BRAX_TEST_HTTP_SERVER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brax::test {

struct HttpRequest {
    std::string requestLine;               // "POST /a?b=1 HTTP/1.1"
    std::string method;                    // "POST"
    std::string target;                    // "/a?b=1"
    std::string path;                      // "/a"
    std::string query;                     // "b=1"
    std::vector<std::string> headerLines;  // "Host: 127.0.0.1:4711", ... in order
    std::string body;

    // The value of the first header of that name (any letter case), without
    // the blanks after the colon; "" when there is none.
    std::string Header(const std::string &name) const;
};

struct HttpReply {
    HttpReply(int status = 200, std::string body = "", std::vector<std::string> headerLines = {})
        : status(status), body(std::move(body)), headerLines(std::move(headerLines))
    {
    }
    // The reply sent only after the delay.
    static HttpReply Slow(std::chrono::milliseconds delay, int status = 200, std::string body = "")
    {
        HttpReply r(status, std::move(body));
        r.delay = delay;
        return r;
    }
    // The status line and header at once, then the body one byte per
    // interval (a gateway that keeps a transfer alive without finishing it).
    static HttpReply Trickle(std::chrono::milliseconds interval, int status = 200, std::string body = "")
    {
        HttpReply r(status, std::move(body));
        r.trickle = interval;
        return r;
    }
    // No reply at all: the connection stays open until the server stops.
    static HttpReply Hang()
    {
        HttpReply r;
        r.hang = true;
        return r;
    }

    int status;
    std::string body;
    std::vector<std::string> headerLines;  // extra lines, e.g. "Location: /x"
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds trickle{0};
    bool hang = false;
};

class HttpServer {
public:
    enum class Tls { Off, SelfSigned };

    explicit HttpServer(Tls tls = Tls::Off);
    HttpServer(const std::string &certFile, const std::string &keyFile);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port><pathAndQuery>" ("https://" with TLS).
    std::string Url(const std::string &pathAndQuery = "/") const;
    // "Host: 127.0.0.1:<port>", the Host line clients send.
    std::string HostLine() const;
    // The server's certificate in PEM form ("" without TLS).
    std::string CertificatePem() const;

    void SetReply(const HttpReply &reply);
    void SetHandler(std::function<HttpReply(const HttpRequest &)> handler);

    std::vector<HttpRequest> Requests() const;
    // Waits until n requests were recorded or the timeout passed; true when n arrived.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int Connections() const;

    // While held, no new connection is accepted: clients wait in the listen
    // queue and the server's threads stay parked. A test holds the server
    // around a call that forks several children, so that no server thread is
    // inside the allocator (or any other lock) at the moment of a fork, which
    // a sanitizer's allocator would hand to the child still locked.
    // Hold waits until the acceptor is parked; call it while no request is
    // being served.
    void HoldConnections();
    void ReleaseConnections();

    // Stops serving (idempotent); the destructor calls it.
    void Stop();

private:
    struct TlsContext;
    explicit HttpServer(std::unique_ptr<TlsContext> tls);

    void AcceptLoop();
    void Serve(int fd);
    HttpReply ReplyFor(const HttpRequest &req);
    // Waits for the delay (forever when hang); false when the server stops first.
    bool WaitToAnswer(const HttpReply &reply);
    // Waits for the interval; false when the server stops first.
    bool Pause(std::chrono::milliseconds interval);

    std::unique_ptr<TlsContext> tls_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int holdFd_ = -1;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    bool held_ = false, parked_ = false;
    HttpReply reply_;
    std::function<HttpReply(const HttpRequest &)> handler_;
    std::vector<HttpRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    int connections_ = 0;
    std::thread acceptor_;
    bool acceptorReady_ = false;
};

// A form or query value as sent: "+" as a space, "%XX" as its byte.
std::string UrlDecode(const std::string &in);

}  // namespace brax::test

#endif
