/*
 * Runs a one-request-per-connection HTTP or HTTPS server on threads inside the test process. An
 * acceptor thread polls the listening socket together with two eventfds, one for stopping and one
 * for holding, and starts a worker thread per accepted socket. The worker wraps the socket in a
 * Connection, reads and parses the request, records it, picks the reply and writes it once its
 * wait is over. One mutex guards the reply settings, the recorded requests, the open sockets and
 * the state flags. The waits share one condition variable, so each tests its own predicate.
 * Stopping sets a flag, shuts the sockets down, wakes the waiters and joins the threads.
 */
#include "http_server.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace brax::test {

namespace {

// 16 MiB for the head and 64 MiB for the body. A request that fails these checks is dropped: it is
// not recorded and the connection closes without a reply.
constexpr size_t kMaxHead = 16u << 20;
constexpr size_t kMaxBody = 64u << 20;

// Returns the exception for the caller to throw; the text describes errno as it stands at the
// moment of the call.
std::runtime_error SysError(const char *what)
{
    return std::runtime_error(std::string("HttpServer: ") + what + ": " + std::strerror(errno));
}

// A peer that went away must give EPIPE, not a SIGPIPE that ends the test.
void BlockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to the calling thread, so the acceptor and each worker call this first and
    // the test's own thread keeps its mask. SSL_write has no counterpart to the MSG_NOSIGNAL flag
    // used for plain sockets.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char *Reason(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string FormatReply(const HttpReply &reply)
{
    // HTTP gives 1xx, 204 and 304 no body; sending one would leave bytes that the client does not
    // expect.
    const bool noBody = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    if (!noBody)
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto &line : reply.headerLines)
        out += line + "\r\n";
    out += "Connection: close\r\n\r\n";
    // The body goes last. Serve relies on this for trickled replies, where it finds the end of the
    // header by subtracting the body's size.
    if (!noBody)
        out += reply.body;
    return out;
}

std::vector<std::string> SplitCrlf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    // The text after the last CR LF is added even when empty, so the result has at least one
    // element and ReadRequest can take lines[0].
    lines.push_back(text.substr(start));
    return lines;
}

void ParseRequestLine(HttpRequest &req)
{
    const std::string &line = req.requestLine;
    // For "GET /a?b=1 HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?b=1"; its "?" at 2 splits it into "/a" and "b=1". A line without a blank becomes the
    // method and leaves the target empty.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    if (sp1 != std::string::npos)
        req.target = line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos)
        req.query = req.target.substr(q + 1);
}

}  // namespace

std::string HttpRequest::Header(const std::string &name) const
{
    for (const auto &line : headerLines) {
        size_t colon = line.find(':');
        // Comparing the colon's position with the name's length first rejects longer names that
        // merely begin the same way, and lines without a colon.
        if (colon != name.size() || strncasecmp(line.c_str(), name.c_str(), colon) != 0)
            continue;
        size_t v = line.find_first_not_of(" \t", colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
    }
    return "";
}

// A self-signed certificate for 127.0.0.1, made per server.
struct HttpServer::TlsContext {
    SSL_CTX *ctx = nullptr;
    std::string certPem;

    TlsContext()
    {
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        ctx = SSL_CTX_new(TLS_server_method());
        bool ok = key && cert && ctx && Sign(cert, key) && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && ToPem(cert, certPem);
        // The context holds its own references to the certificate and key, so the local ones are
        // released on success as well as on failure.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) {
            // The destructor does not run for an object whose constructor throws, so the context
            // has to be freed here.
            SSL_CTX_free(ctx);
            throw std::runtime_error("HttpServer: cannot make the TLS certificate");
        }
    }
    // The certificate chain and key of files (a TestCa's server certificate).
    TlsContext(const std::string &certFile, const std::string &keyFile)
    {
        ctx = SSL_CTX_new(TLS_server_method());
        BIO *bio = BIO_new_file(certFile.c_str(), "r");
        // Reads only the first certificate of the file, which is the one CertificatePem() reports;
        // the context loads the whole chain separately.
        X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        bool ok = ctx && cert && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 && ToPem(cert, certPem);
        X509_free(cert);
        BIO_free(bio);
        if (!ok) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("HttpServer: cannot load " + certFile);
        }
    }
    ~TlsContext() { SSL_CTX_free(ctx); }

    static bool ToPem(X509 *cert, std::string &pem)
    {
        BIO *bio = BIO_new(BIO_s_mem());
        char *data = nullptr;
        bool ok = bio && PEM_write_bio_X509(bio, cert) == 1;
        long n = ok ? BIO_get_mem_data(bio, &data) : 0;
        // The data pointer refers to memory owned by the BIO, so the text must be copied out
        // before the BIO is freed.
        if (ok && n > 0)
            pem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
        return ok && n > 0;
    }

    static bool Sign(X509 *cert, EVP_PKEY *key)
    {
        // The value 2 means X.509 version 3, which extensions such as subjectAltName require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        // Using the subject as the issuer as well makes the certificate self-signed. The name
        // pointer belongs to the certificate and is not freed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients that verify an IP address in a URL look for an IP entry here, so the common name
        // alone would not do.
        X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
        if (!san)
            return false;
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        // Signing comes last because the signature covers the fields and extensions set above.
        return X509_sign(cert, key, EVP_sha256()) > 0;
    }
};

namespace {

// One accepted socket, plain or TLS (with a context).
class Connection {
public:
    // The descriptor is borrowed: Serve closes it after this object is gone. tlsWanted_ remembers
    // that TLS was asked for, so a failed SSL_new makes Handshake fail instead of letting the
    // connection fall back to plain text.
    Connection(int fd, SSL_CTX *tls) : fd_(fd), tlsWanted_(tls != nullptr)
    {
        if (tls && (ssl_ = SSL_new(tls)))
            SSL_set_fd(ssl_, fd);
    }
    ~Connection()
    {
        SSL_free(ssl_);
        ERR_clear_error();
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool Handshake() { return !tlsWanted_ || (ssl_ && SSL_accept(ssl_) == 1); }

    // Appends what arrives next; false at the end of the stream or on an error.
    bool ReadSome(std::string &buf)
    {
        char chunk[65536];
        long n;
        if (ssl_) {
            n = SSL_read(ssl_, chunk, sizeof(chunk));
        } else {
            do
                n = ::recv(fd_, chunk, sizeof(chunk), 0);
            while (n < 0 && errno == EINTR);
        }
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // Reads until buf holds at least size bytes. It may end up with more, since ReadSome takes
    // whatever has arrived, so callers cut out the part they need.
    bool Fill(std::string &buf, size_t size)
    {
        while (buf.size() < size)
            if (!ReadSome(buf))
                return false;
        return true;
    }

    // The position of the next CR LF at or after pos, reading as needed; npos on failure.
    size_t FindCrlf(std::string &buf, size_t pos, size_t limit)
    {
        size_t searched = pos;
        for (;;) {
            size_t crlf = buf.find("\r\n", searched);
            if (crlf != std::string::npos)
                return crlf;
            // Resumes at the last byte already read, because a CR there may be completed by an LF
            // in the next read. The limit counts bytes after pos and is tested only when no CR LF
            // was found.
            searched = buf.size() > pos ? buf.size() - 1 : pos;
            if (buf.size() - pos > limit || !ReadSome(buf))
                return std::string::npos;
        }
    }

    // Loops because one call may take only part of the data; false means the peer can no longer be
    // written to, and the rest is dropped.
    bool Write(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            long n;
            if (ssl_)
                n = SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
            else
                n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && !ssl_ && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void Finish()
    {
        // The TLS closing message must go out before the socket's sending side is shut. Serve
        // calls this only after a complete reply, so a reply cut short does not end with a regular
        // TLS close.
        if (ssl_)
            SSL_shutdown(ssl_);
        ::shutdown(fd_, SHUT_WR);
    }

private:
    int fd_;
    bool tlsWanted_;
    SSL *ssl_ = nullptr;
};

bool ReadChunkedBody(Connection &conn, std::string &rest, std::string &body);

}  // namespace

HttpServer::HttpServer(Tls tls)
    : HttpServer(tls == Tls::SelfSigned ? std::make_unique<TlsContext>() : std::unique_ptr<TlsContext>())
{
}

HttpServer::HttpServer(const std::string &certFile, const std::string &keyFile)
    : HttpServer(std::make_unique<TlsContext>(certFile, keyFile))
{
}

// The other constructors delegate here with a ready TLS context, or null for plain HTTP. The port
// in addr stays 0, so the kernel picks a free one and getsockname reads it back. The error paths
// close the descriptors themselves because the destructor does not run when this constructor
// throws.
HttpServer::HttpServer(std::unique_ptr<TlsContext> tls) : tls_(std::move(tls))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw SysError("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw SysError("listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    holdFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0 || holdFd_ < 0) {
        ::close(listenFd_);
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
        if (holdFd_ >= 0)
            ::close(holdFd_);
        throw SysError("eventfd");
    }
    acceptor_ = std::thread(&HttpServer::AcceptLoop, this);
    // A thread that is still starting is inside the allocator; a test that
    // forks right after making its server would hand that lock to the child.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return acceptorReady_; });
}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url(const std::string &pathAndQuery) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::string HttpServer::CertificatePem() const { return tls_ ? tls_->certPem : ""; }

std::string HttpServer::HostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_); }

void HttpServer::SetReply(const HttpReply &reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = reply;
}

void HttpServer::SetHandler(std::function<HttpReply(const HttpRequest &)> handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    // A handler takes precedence over the SetReply reply; setting an empty function brings that
    // reply back into use.
    handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // n counts the requests since the server started, not since this call, so a test waiting for a
    // second request passes 2.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int HttpServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

void HttpServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            return;
        stopping_ = true;
        // Shutting down ends a worker's blocked read or write but leaves the descriptor to the
        // worker. Closing it here could let its number be reused while the worker still uses it.
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    uint64_t one = 1;
    // Wakes the acceptor's poll, which the condition variable cannot reach.
    ssize_t w = ::write(wakeFd_, &one, sizeof(one));
    (void)w;
    // The acceptor is joined first because it alone adds to workers_; afterwards the list can be
    // walked without the lock. The lock must be free by now, since workers take it to finish. A
    // handler that is still running is waited for.
    acceptor_.join();
    for (auto &t : workers_)
        t.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    ::close(holdFd_);
}

void HttpServer::HoldConnections()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || held_)
        return;
    held_ = true;
    uint64_t one = 1;
    ssize_t w = ::write(holdFd_, &one, sizeof(one));
    (void)w;
    // The wait releases the mutex so that the acceptor can set parked_. Testing stopping_ too
    // keeps this call from waiting for an acceptor that has already ended.
    cv_.wait(lock, [&] { return parked_ || stopping_; });
}

void HttpServer::ReleaseConnections()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

void HttpServer::AcceptLoop()
{
    BlockSigpipe();
    {
        std::lock_guard<std::mutex> lock(mu_);
        acceptorReady_ = true;
    }
    cv_.notify_all();
    for (;;) {
        pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {holdFd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before the other two descriptors, so a stop wins over a hold or a pending
        // connection.
        if (fds[1].revents)
            return;
        if (fds[2].revents) {
            uint64_t count;
            // Reading resets the eventfd's counter to 0; otherwise the next poll would report the
            // same hold again at once.
            ssize_t r = ::read(holdFd_, &count, sizeof(count));
            (void)r;
            std::unique_lock<std::mutex> lock(mu_);
            parked_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_ || stopping_; });
            parked_ = false;
            if (stopping_)
                return;
            // Polls afresh, since the results in fds date from before the pause.
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            return;
        }
        // Testing stopping_ and registering the socket under one lock leaves no gap: either Stop
        // finds the descriptor in openFds_ and shuts it down, or this thread sees the flag and
        // closes it.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        ++connections_;
        workers_.emplace_back(&HttpServer::Serve, this, fd);
    }
}

namespace {

// Reads one request: head up to the empty line, then a body of
// Content-Length bytes or in chunks.
bool ReadRequest(Connection &conn, HttpRequest &req)
{
    std::string buf;
    size_t headEnd;
    size_t searched = 0;
    while ((headEnd = buf.find("\r\n\r\n", searched)) == std::string::npos) {
        // The four-byte end mark may be split between reads, so the last three bytes are searched
        // again.
        searched = buf.size() > 3 ? buf.size() - 3 : 0;
        if (buf.size() > kMaxHead || !conn.ReadSome(buf))
            return false;
    }
    std::vector<std::string> lines = SplitCrlf(buf.substr(0, headEnd));
    req.requestLine = lines[0];
    req.headerLines.assign(lines.begin() + 1, lines.end());
    ParseRequestLine(req);
    // Body bytes that arrived together with the head; the body readers continue from these.
    std::string rest = buf.substr(headEnd + 4);

    // A client that sent this header may hold its body back until it sees the interim answer, so
    // it goes out before the body is read.
    if (strcasecmp(req.Header("Expect").c_str(), "100-continue") == 0 &&
        !conn.Write("HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    if (strcasestr(req.Header("Transfer-Encoding").c_str(), "chunked"))
        return ReadChunkedBody(conn, rest, req.body);
    // A missing Content-Length gives "" and so 0, an empty body. The length is checked before
    // reading, so an oversized body is refused without being received.
    unsigned long long length = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
    if (length > kMaxBody || !conn.Fill(rest, length))
        return false;
    req.body = rest.substr(0, length);
    return true;
}

// Decodes chunks, with pos marking the next unread byte of rest. For "4\r\nWiki\r\n0\r\n\r\n" the
// first size line ends at 1, the data starts at 3, and pos moves on to 3 + 4 + 2 = 9. The size
// there is 0, so pos becomes 12, where an empty line ends the body.
bool ReadChunkedBody(Connection &conn, std::string &rest, std::string &body)
{
    size_t pos = 0;
    for (;;) {
        size_t eol = conn.FindCrlf(rest, pos, 1024);
        if (eol == std::string::npos)
            return false;
        // Parsing stops at the first character that is not a hex digit, so an extension after the
        // size is ignored.
        unsigned long long size = std::strtoull(rest.c_str() + pos, nullptr, 16);
        pos = eol + 2;
        if (size == 0)
            break;
        if (body.size() + size > kMaxBody || !conn.Fill(rest, pos + size + 2))
            return false;
        body.append(rest, pos, size);
        pos += size + 2;
    }
    // Trailer lines up to the empty line.
    for (;;) {
        size_t eol = conn.FindCrlf(rest, pos, kMaxHead);
        if (eol == std::string::npos)
            return false;
        // An empty line ends the message; trailer lines before it are skipped and not added to the
        // recorded headers.
        if (eol == pos)
            return true;
        pos = eol + 2;
    }
}

}  // namespace

void HttpServer::Serve(int fd)
{
    BlockSigpipe();
    {
        // The inner scope destroys the Connection, and with it the TLS state using the socket,
        // before the descriptor is closed below.
        Connection conn(fd, tls_ ? tls_->ctx : nullptr);
        HttpRequest req;
        if (conn.Handshake() && ReadRequest(conn, req)) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(req);
            }
            cv_.notify_all();
            HttpReply reply = ReplyFor(req);
            // A trickle interval takes precedence: delay and hang are not looked at. With a body
            // of "abc" and 100 ms, the header goes out at once and the bytes follow after about
            // 100, 200 and 300 ms.
            if (reply.trickle.count() > 0) {
                const std::string all = FormatReply(reply);
                const size_t head = all.size() - reply.body.size();
                bool open = conn.Write(all.substr(0, head));
                for (size_t i = head; open && i < all.size(); ++i)
                    open = Pause(reply.trickle) && conn.Write(all.substr(i, 1));
                if (open)
                    conn.Finish();
            } else if (WaitToAnswer(reply) && conn.Write(FormatReply(reply))) {
                conn.Finish();
            }
        }
    }
    // Removing the entry and closing the descriptor happen under the same lock, so Stop cannot
    // shut down a number that has been reused for something else.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = openFds_.begin(); it != openFds_.end(); ++it) {
        if (*it == fd) {
            openFds_.erase(it);
            break;
        }
    }
    ::close(fd);
}

HttpReply HttpServer::ReplyFor(const HttpRequest &req)
{
    std::function<HttpReply(const HttpRequest &)> handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!handler_)
            return reply_;
        // The handler is copied and called without the lock, because it may block for long, as
        // HttpGate::Hold does, or call back into the server, for instance Requests(). Workers may
        // run it at the same time, so state it shares needs its own locking.
        handler = handler_;
    }
    return handler(req);
}

bool HttpServer::Pause(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns the predicate's value, so true means stopping and is inverted. The
    // predicate also keeps unrelated wakeups, such as a newly recorded request, from ending the
    // pause early.
    return !cv_.wait_for(lock, interval, [&] { return stopping_; });
}

bool HttpServer::WaitToAnswer(const HttpReply &reply)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (reply.hang) {
        cv_.wait(lock, [&] { return stopping_; });
        return false;
    }
    // With the default delay of 0 this returns at once, and still gives false when the server is
    // already stopping.
    return !cv_.wait_for(lock, reply.delay, [&] { return stopping_; });
}

std::string UrlDecode(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        // Works in one pass, so decoded characters are not decoded again: "a%2Bb+c" gives "a+b c"
        // and "%2520" gives "%20". A "%" without two hex digits after it is kept as it is, so
        // "50%" stays unchanged.
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace brax::test
