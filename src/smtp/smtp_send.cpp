// The SMTP conversation over libcurl: TLS as the record asks (never a
// silent fall-back to plain text), authentication, envelope, data. The debug
// callback follows the conversation to name the failing stage and to report
// each stage; outgoing command arguments are never kept (AUTH carries secrets).
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "braxplatform.h"
#include "common/trust_store.h"
#include "common/utf8.h"
#include "smtp_internal.h"

namespace brax::smtp {

namespace {

// Lets a unique_ptr own the easy handle, so each return path of Send cleans it up. The clean-up
// can still call CloseSocket and Debug, which is why the handle has to go before the Conversation
// they point to.
struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
// Frees the whole recipient list from its head. libcurl keeps only the pointer given as
// CURLOPT_MAIL_RCPT, so the owner has to outlive the transfer.
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// A server name that can stand in a URL as it is.
bool ValidServer(const char *sz)
{
    // A null or empty name is refused here, so the code after the check in Send can build strings
    // from szServer.
    if (!sz || !*sz)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(sz); *p; ++p) {
        // Control bytes, blanks and the characters that delimit parts of a URL would let the name
        // spill into the port, path or user part. A colon passes, because an IPv6 literal needs
        // it; UrlHost brackets such a name.
        if (*p <= 0x20 || *p == 0x7f || std::strchr("/?#@\\[]%", *p))
            return false;
    }
    return true;
}

// A colon marks an IPv6 literal, which a URL takes only in brackets so that its colons are not
// read as the start of the port: "::1" becomes "[::1]". ValidServer has refused brackets before,
// so none can be doubled.
std::string UrlHost(const std::string &server)
{
    return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

// Changes ASCII letters only and ignores the locale, so SMTP keywords compare the same everywhere.
// Subtracting 32 turns 'a' (97) into 'A' (65).
std::string Upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

using Clock = std::chrono::steady_clock;

// Going on past a refused recipient (libcurl 7.69 on; spelt with three Ls
// before 8.2).
#if LIBCURL_VERSION_NUM >= 0x080200
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

// One recipient the server turned down, with its address taken out of the angle brackets and the
// reply already escaped. Reply collects them during the transfer and Send reports them afterwards.
struct Refusal {
    std::string address;
    std::string reply;
};

// Follows one transfer from libcurl's callbacks. Debug passes each command to Out, which sets the
// stage before the answer comes, and each received piece to In, which puts whole replies together
// for Reply to judge by that stage. Send and Failure read the result through the getters once the
// transfer has ended. The request and options are held by reference, so both must outlive the
// object; one object serves one transfer, as no flag is reset.
class Conversation {
public:
    Conversation(const BRAXSMTP &req, const Options &opt, std::string message)
        : req_(req), opt_(opt), message_(std::move(message)), start_(Clock::now())
    {
        // The same test as in Setup and Send; the three must agree, or AfterEhlo would wait for a
        // STARTTLS that is not coming, or judge the plain-text EHLO before it.
        bool implicitTls = req.useSSL && req.port == opt.implicitTlsPort;
        needStartTls_ = req.useSSL && !implicitTls;
    }
    // Must be called before the transfer starts: the callbacks ask this handle for the peer's
    // address and the TLS session.
    void SetCurl(CURL *curl) { curl_ = curl; }

    // Holds the time limits where libcurl's own do not: the answer to QUIT
    // (libcurl would wait for it as long as for any answer), and the whole
    // conversation including the closing. Called at least once a second
    // while libcurl waits for the server.
    static int Progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
    {
        auto *c = static_cast<Conversation *>(self);
        auto now = Clock::now();
        auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // quitAt_ means something only once Out has seen QUIT, hence the flag is tested first. A
        // non-zero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK.
        if (c->quitting_ && ms(now - c->quitAt_) >= c->opt_.quitTimeoutMs)
            return 1;
        // Counted from the construction of the object. With limits of 60000 and 5000 ms, for
        // example, the transfer is cut at 65000 ms, so a message finished just inside its own
        // limit still has time for QUIT.
        if (ms(now - c->start_) >= c->opt_.conversationTimeoutMs + c->opt_.quitTimeoutMs)
            return 1;
        // stop_ ends the transfer even if libcurl has not yet noticed the shut sockets; Failure
        // then reports abort_ rather than a time limit.
        return c->stop_ ? 1 : 0;
    }

    // Sockets of this conversation, so that a stop decided while reading a
    // reply can close the connection before libcurl says the next command.
    static curl_socket_t OpenSocket(void *self, curlsocktype, struct curl_sockaddr *a) noexcept
    {
        auto *c = static_cast<Conversation *>(self);
        curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        // Several sockets can be open while libcurl tries the addresses of a host, so a list is
        // kept. A failed socket() is passed on as it is and not recorded.
        if (fd != CURL_SOCKET_BAD)
            c->sockets_.push_back(fd);
        return fd;
    }
    static int CloseSocket(void *self, curl_socket_t fd) noexcept
    {
        auto *c = static_cast<Conversation *>(self);
        // The descriptor leaves the list before it is closed. Otherwise AfterEhlo could shut down
        // a number that the system has since given to something else in the process.
        for (size_t i = 0; i < c->sockets_.size(); ++i) {
            if (c->sockets_[i] == fd) {
                c->sockets_.erase(c->sockets_.begin() + static_cast<long>(i));
                break;
            }
        }
        return close(fd);
    }

    // No exception may cross libcurl's frames: the callbacks catch them.
    static int Debug(CURL *, curl_infotype type, char *data, size_t size, void *self) noexcept
    {
        try {
            auto *c = static_cast<Conversation *>(self);
            // Only the protocol lines are followed. The message body and the raw TLS bytes arrive
            // under other types and are dropped, so they reach neither the transcript nor the
            // conversation log.
            if (type == CURLINFO_HEADER_IN)
                c->In(std::string(data, size));
            else if (type == CURLINFO_HEADER_OUT)
                c->Out(std::string(data, size));
        } catch (...) {
        }
        return 0;
    }

    // Hands out the message in pieces of at most size * n bytes; with 10 bytes left and room for
    // 16 it copies 10, and the next call returns 0, which ends the upload.
    static size_t Read(char *buf, size_t size, size_t n, void *self) noexcept
    {
        auto *c = static_cast<Conversation *>(self);
        // Holds back the body when a login was asked for but no 2xx reply to it was seen. This
        // also covers a server spoken to with HELO, where AfterEhlo is not run.
        if (c->req_.authType != 0 && !c->authenticated_) {
            c->abort_ = "authentication: the server offers no authentication (no AUTH); nothing was sent";
            return CURL_READFUNC_ABORT;
        }
        size_t want = size * n;
        size_t left = c->message_.size() - c->sent_;
        size_t k = want < left ? want : left;
        std::memcpy(buf, c->message_.data() + c->sent_, k);
        c->sent_ += k;
        return k;
    }

    size_t MessageSize() const { return message_.size(); }
    const std::string &Stage() const { return stage_; }
    const std::string &LastReply() const { return lastReply_; }
    const char *Abort() const { return abort_; }
    bool Greeted() const { return greeted_; }
    const std::vector<Refusal> &Refused() const { return refused_; }
    const BRAXSMTP &Request() const { return req_; }
    const Options &Opts() const { return opt_; }
    // True once the TCP connection was made.
    bool Connected() const
    {
        // The connect time stays 0 until the TCP connection is made. Failure uses this to tell a
        // silent server from one that could not be reached.
        curl_off_t us = 0;
        return curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME_T, &us) == CURLE_OK && us > 0;
    }
    size_t Accepted() const { return accepted_; }

private:
    void Say(const std::string &line)
    {
        if (opt_.transcript)
            opt_.transcript(line);
    }

    // Reports the session once, as soon as the handshake is complete. Out and Reply call it on
    // every command and reply, because no callback marks that moment; until then it returns
    // without setting tlsReported_ and a later call tries again.
    void ReportTls()
    {
        if (tlsReported_)
            return;
        struct curl_tlssessioninfo *info = nullptr;
        // The internals pointer is an SSL * only with the OpenSSL backend, so the cast below
        // depends on this check.
        if (curl_easy_getinfo(curl_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
            info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
            return;
        SSL *ssl = static_cast<SSL *>(info->internals);
        if (!SSL_is_init_finished(ssl))
            return;
        tlsReported_ = true;
        std::string peer = "?";
        // SSL_get1_peer_certificate hands over a reference of its own, which X509_free gives back.
        // The name buffer is used twice, so the subject is copied into peer before the issuer
        // overwrites it.
        if (X509 *cert = SSL_get1_peer_certificate(ssl)) {
            char name[512];
            X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
            peer = name;
            X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
            peer += std::string(", issued by ") + name;
            X509_free(cert);
        }
        bool verified = SSL_get_verify_result(ssl) == X509_V_OK;
        Say(std::string("TLS: ") + SSL_get_version(ssl) + ", " + SSL_get_cipher_name(ssl) + "; peer " +
            (verified ? "verified: " : "NOT verified: ") + peer);
    }

    // Sees each command as libcurl sends it and sets the stage under which Reply will read the
    // answer. The stage thus names the last step begun, which is the one to blame if the
    // conversation breaks off.
    void Out(const std::string &line)
    {
        ReportTls();
        std::string cmd = Upper(line.substr(0, line.find_first_of(" \r\n")));
        if (opt_.conversation) {
            std::string shown = line.substr(0, line.find_first_of("\r\n"));
            if (cmd == "AUTH") {
                // The search starts at 5, just past the blank after AUTH, and so finds the end of
                // the mechanism: "AUTH PLAIN abc" is shown as "AUTH PLAIN ********", while "AUTH
                // LOGIN" has nothing to hide and stays whole.
                const size_t args = shown.find(' ', 5);
                shown = shown.substr(0, args) + (args == std::string::npos ? "" : " ********");
            } else if (stage_ == "authentication" && !authenticated_ && cmd != "QUIT") {
                shown = "********";  // the answer to a challenge: user name, password or token
            }
            opt_.conversation("> " + shown);
        }
        inEhlo_ = cmd == "EHLO";
        // What the server offered before STARTTLS does not count after it, so each EHLO starts the
        // search for AUTH anew.
        if (inEhlo_)
            offersAuth_ = false;
        if (cmd == "EHLO" || cmd == "HELO") {
            // The EHLO repeated after STARTTLS keeps the stage "TLS", so that a failure there is
            // still put down to TLS.
            if (stage_ != "TLS")
                stage_ = "greeting";
        } else if (cmd == "STARTTLS") {
            stage_ = "TLS";
        } else if (cmd == "AUTH") {
            stage_ = "authentication";
            size_t b = line.find(' ');
            // Cuts out the second word: in "AUTH PLAIN abc" the blanks are at 4 and 10, and 10 - 4
            // - 1 gives the five letters of PLAIN. Without a further blank or line end the rest of
            // the line is taken.
            mechanism_ = b == std::string::npos ? "" : line.substr(b + 1, line.find_first_of(" \r\n", b + 1) - b - 1);
        } else if (Upper(line.substr(0, 10)) == "MAIL FROM:") {
            stage_ = "sender";
        } else if (Upper(line.substr(0, 8)) == "RCPT TO:") {
            stage_ = "recipient";
            size_t lt = line.find('<'), gt = line.find('>');
            // Kept for the reply to come, which does not name the address. In "RCPT TO:<x>" the
            // brackets are at 8 and 10, which leaves one character from 9.
            recipient_ = lt != std::string::npos && gt > lt ? line.substr(lt + 1, gt - lt - 1) : "";
        } else if (cmd == "DATA") {
            stage_ = "data";
        } else if (cmd == "QUIT") {
            // The stage is left alone, so that a failure is still reported under the step before
            // QUIT. From here In no longer touches lastReply_, and Progress starts to hold the
            // QUIT limit.
            quitting_ = true;
            quitAt_ = Clock::now();
        }
    }

    // Asked to authenticate, the client must not go on to the envelope when
    // the server (on the connection that counts: after STARTTLS where TLS
    // is required) offers no AUTH: the connection is shut before libcurl
    // says MAIL FROM, so nothing of the mail is sent.
    void AfterEhlo()
    {
        // Nothing to do without a login, or once AUTH was offered. The EHLO before STARTTLS is
        // passed over as well, since a server may offer AUTH only under TLS.
        if (req_.authType == 0 || offersAuth_ || (needStartTls_ && !tlsUp_))
            return;
        // abort_ is set before the sockets are shut, so Failure reports this reason instead of the
        // connection error that libcurl then runs into.
        abort_ = "authentication: the server offers no authentication (no AUTH); nothing was sent";
        stop_ = true;
        // The sockets are shut down but not closed: libcurl still owns the descriptors and closes
        // them through CloseSocket.
        for (curl_socket_t fd : sockets_)
            shutdown(fd, SHUT_RDWR);
    }

    // Turns received bytes into replies. A chunk may hold part of a line or several lines; what
    // follows the last newline waits in pending_ for the next call.
    void In(const std::string &chunk)
    {
        pending_ += chunk;
        size_t nl;
        while ((nl = pending_.find('\n')) != std::string::npos) {
            // A peer's line is kept only escaped: one line, no control bytes.
            std::string raw = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!raw.empty() && raw.back() == '\r')
                raw.pop_back();
            std::string line = EscapePeerText(raw);
            if (opt_.conversation)
                opt_.conversation("< " + line);
            // The lines of one reply are joined with blanks, so its first character is still the
            // first digit of the code, which is all that Reply looks at.
            reply_ += (reply_.empty() ? "" : " ") + line;
            // An AUTH line counts only with a mechanism on it.
            if (inEhlo_ && line.size() > 4 && Upper(line.substr(4, 5)) == "AUTH " &&
                line.find_first_not_of(' ', 9) != std::string::npos)
                offersAuth_ = true;
            // A hyphen after the three digits means more lines follow: "250-SIZE" goes on, "250
            // HELP" ends the reply. A line of three characters or fewer also ends it.
            if (line.size() > 3 && line[3] == '-')
                continue;
            // The answer to QUIT is not the reply a failure is reported with.
            if (!quitting_) {
                // The swap moves the finished reply out without a copy; the older one it leaves in
                // reply_ is cleared below.
                lastReply_.swap(reply_);
                Reply(lastReply_);
            }
            reply_.clear();
        }
    }

    // Judges one complete reply by the stage Out has set and the first digit of the code. An empty
    // reply counts as '?', which matches neither success nor continuation.
    void Reply(const std::string &reply)
    {
        char code = reply.empty() ? '?' : reply[0];
        // The first reply answers no command: it is the greeting, whatever its code. Until it has
        // come, Failure puts errors down to "connect".
        if (!greeted_) {
            greeted_ = true;
            char *ip = nullptr;
            long port = 0;
            curl_easy_getinfo(curl_, CURLINFO_PRIMARY_IP, &ip);
            curl_easy_getinfo(curl_, CURLINFO_PRIMARY_PORT, &port);
            Say(std::string("connected to ") + req_.szServer + " port " + std::to_string(port) + " (" +
                (ip ? ip : "?") + "): " + reply);
            ReportTls();
            return;
        }
        ReportTls();
        if (inEhlo_) {
            // Must come before the tests of the stage: after STARTTLS the stage is still "TLS",
            // and a refused second EHLO would otherwise be reported as a refused STARTTLS.
            inEhlo_ = false;
            if (code == '2')
                AfterEhlo();
            return;
        }
        // Set on the reply to STARTTLS, before the handshake. That is early enough, because the
        // next EHLO is sent only once the handshake has succeeded.
        if (stage_ == "TLS" && code == '2')
            tlsUp_ = true;
        if (stage_ == "TLS" && code != '2' && code != '3')
            Say("STARTTLS refused: " + reply);
        if (stage_ == "authentication") {
            // 2xx ends the login and lifts both the masking in Out and the bar in Read. 3xx is a
            // challenge within the exchange and is not reported.
            if (code == '2') {
                authenticated_ = true;
                Say(std::string("authenticated as ") + (req_.szUser ? req_.szUser : "") + " (" + mechanism_ +
                    "): " + reply);
            } else if (code != '3') {
                Say("authentication refused (" + mechanism_ + "): " + reply);
            }
        } else if (stage_ == "sender") {
            Say(std::string("sender ") + req_.pFrom->szAddress + (code == '2' ? " accepted: " : " refused: ") +
                reply);
        } else if (stage_ == "recipient") {
            Say("recipient " + recipient_ + (code == '2' ? " accepted: " : " refused: ") + reply);
            // The two counts let Send tell a message without takers from one refused by some
            // recipients only.
            if (code == '2')
                ++accepted_;
            else
                refused_.push_back({recipient_, reply});
        } else if (stage_ == "data") {
            // DATA gets two replies: 354 asks for the text, and the next one gives the verdict on
            // the message. dataStarted_ tells them apart; a first reply other than 3xx refuses
            // DATA itself.
            if (code == '3' && !dataStarted_) {
                dataStarted_ = true;
            } else if (dataStarted_) {
                Say((code == '2' ? "message accepted: " : "message refused: ") + reply);
                stage_ = "done";
            } else {
                Say("DATA refused: " + reply);
            }
        }
    }

    CURL *curl_ = nullptr;
    const BRAXSMTP &req_;
    const Options &opt_;
    std::string message_;
    // Bytes of message_ already given to libcurl; it does not exceed the size of the message.
    size_t sent_ = 0;
    std::string stage_ = "connect";
    // In order: bytes without a newline yet, the lines of the reply still being read, and the last
    // complete reply before QUIT.
    std::string pending_, reply_, lastReply_;
    std::string mechanism_, recipient_;
    // Points to a string literal or is null, so nothing has to be freed. When set, it outranks
    // libcurl's own error in Failure.
    const char *abort_ = nullptr;
    bool stop_ = false;
    Clock::time_point start_, quitAt_;
    std::vector<curl_socket_t> sockets_;
    std::vector<Refusal> refused_;
    size_t accepted_ = 0;
    bool needStartTls_ = false;
    bool tlsUp_ = false;
    bool inEhlo_ = false;
    bool offersAuth_ = false;
    bool greeted_ = false;
    bool tlsReported_ = false;
    bool authenticated_ = false;
    bool dataStarted_ = false;
    bool quitting_ = false;
};

// Errors of the TLS layer, which Failure files under "TLS" whatever the stage was.
// CURLE_USE_SSL_FAILED belongs here because it means that required TLS could not be had.
bool TlsError(CURLcode rc)
{
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Errors of the line rather than of the message, for which another attempt may help. Failure asks
// this only when the reply code does not settle the matter.
bool NetworkError(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
        return true;
    default:
        return false;
    }
}

// The stage words of the error line, as a delivery report names them.
std::string ReportStage(const std::string &stage)
{
    if (stage == "TLS")
        return "tls";
    if (stage == "authentication")
        return "auth";
    if (stage == "message" || stage == "attachment")
        return "compose";
    return stage;
}

// The outcome of a failed conversation: the error line and its report.
Outcome Failure(CURLcode rc, const char *errbuf, const Conversation &conv, std::string &line)
{
    Outcome o;
    if (conv.Abort()) {
        line = conv.Abort();
        // abort_ has the same "stage: reason" form as the other error lines; the + 2 steps over
        // the colon and the blank.
        o.stage = ReportStage(line.substr(0, line.find(':')));
        o.reply = line.substr(line.find(':') + 2);
        return o;
    }
    std::string stage = conv.Stage();
    // The corrections below run from general to specific, and the later one wins. With implicit
    // TLS a bad certificate fails before any greeting: it is "connect" here and becomes "TLS" in
    // the next step.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || !conv.Greeted())
        stage = "connect";
    if (TlsError(rc))
        stage = "TLS";
    if (rc == CURLE_LOGIN_DENIED)
        stage = "authentication";
    // These two stages are internal: "greeting" is reported as "connect", and "done", where the
    // verdict on the message has already come, as "data".
    if (stage == "greeting" || stage == "done")
        stage = stage == "done" ? "data" : "connect";
    // libcurl does not fill the buffer for every error, so the general text of the code stands in
    // when it is empty.
    std::string what = *errbuf ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_USE_SSL_FAILED)
        what = "the server does not offer STARTTLS, and TLS is required (" + what + ")";
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        what = "no answer within the time limit of the conversation";
    // Connected, but no greeting: a server that waits for the client to
    // speak first, as one with TLS from the first byte does.
    if (rc == CURLE_OPERATION_TIMEDOUT && !conv.Greeted() && conv.Connected()) {
        what = "the server did not answer as an SMTP server (no greeting within " +
               std::to_string(conv.Opts().connectTimeoutMs / 1000) + " s)";
        if (conv.Request().useSSL && conv.Request().port != conv.Opts().implicitTlsPort)
            what += "; a server with TLS from the first byte (implicit TLS) is used only on port " +
                    std::to_string(conv.Opts().implicitTlsPort) + ", any other port with SSL means STARTTLS";
    }
    line = stage + ": " + what;
    std::string reply = conv.Greeted() ? conv.LastReply() : "";
    if (!reply.empty())
        line += "; server replied: " + reply;
    o.stage = ReportStage(stage);
    // A TLS failure's reason is the error, not the server's last reply
    // (which is the "220 Ready to start TLS" that came before it).
    o.reply = reply.empty() || stage == "TLS" || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK
                  ? what
                  : reply;
    // A refusal by certificate or login never mends itself; a 5xx reply
    // neither; a 4xx reply, no connection or no answer may.
    char code = reply.empty() ? '?' : reply[0];
    bool timedOut = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK;
    // A 451 to the sender is transient and a 550 is not. A line lost after a 250 is transient
    // through NetworkError, and a time limit is so even after a 5xx. In the stages "tls" and
    // "auth" even a 4xx counts as lasting.
    o.transient = o.stage != "tls" && o.stage != "auth" &&
                  (timedOut || code == '4' || (code != '5' && NetworkError(rc)));
    return o;
}

// Sets every option before the transfer and stops at the first that fails, so a libcurl without
// one of them sends nothing rather than sending without, say, a check of the certificate. conv,
// rcpts and errbuf are kept by libcurl as pointers and must outlive the handle's use.
bool Setup(CURL *c, const BRAXSMTP &req, const Options &opt, Conversation &conv, curl_slist *rcpts,
           const std::string &url, const std::string &from, char *errbuf)
{
    bool implicitTls = req.useSSL && req.port == opt.implicitTlsPort;
    // This option takes whole seconds, so the limit is rounded up: 1500 ms gives 2, and 1 ms gives
    // 1 rather than 0. With implicit TLS the smtps scheme already brings TLS, so CURLUSESSL_NONE
    // there only means no STARTTLS. INFILESIZE_LARGE must match what Read delivers.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt.connectTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt.conversationTimeoutMs) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                               (opt.conversationTimeoutMs + 999) / 1000) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_USE_SSL,
                               req.useSSL && !implicitTls ? static_cast<long>(CURLUSESSL_ALL)
                                                          : static_cast<long>(CURLUSESSL_NONE)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              SetCurlTrust(c) &&
              curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts) == CURLE_OK &&
              curl_easy_setopt(c, kRcptAllowFails, 1L) == CURLE_OK &&
              // Closed inside the transfer, where the QUIT limit is held,
              // never later by a clean-up that waits as long as it likes.
              curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Conversation::Progress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFODATA, &conv) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Conversation::OpenSocket) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &conv) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Conversation::CloseSocket) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &conv) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_READFUNCTION, &Conversation::Read) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_READDATA, &conv) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(conv.MessageSize())) ==
                  CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Conversation::Debug) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_DEBUGDATA, &conv) == CURLE_OK;
    if (!ok)
        return false;
    // Type 1 leaves the choice of mechanism to libcurl. Type 2 passes szPassword as a bearer token
    // and allows XOAUTH2 alone. With type 0 no login is set up.
    if (req.authType == 1) {
        ok = curl_easy_setopt(c, CURLOPT_USERNAME, req.szUser ? req.szUser : "") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PASSWORD, req.szPassword ? req.szPassword : "") == CURLE_OK;
    } else if (req.authType == 2) {
        ok = curl_easy_setopt(c, CURLOPT_USERNAME, req.szUser ? req.szUser : "") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, req.szPassword ? req.szPassword : "") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2") == CURLE_OK;
    }
    return ok;
}

}  // namespace

// The name goes into the URL's path and from there into EHLO, so only letters, digits, dots and
// hyphens pass. An empty name fails too, which sends Send to DefaultHeloName.
bool ValidHeloName(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-')
        return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '-' && c != '.')
            return false;
    }
    return true;
}

// Tries the host's own name if it has a dot, then the domain of the sender, then "localhost". A
// null address skips the second step.
std::string DefaultHeloName(const char *szFromAddress)
{
    char host[256] = {0};
    if (BRAXLnxGetHostname(host, sizeof(host)) >= 0 && std::strchr(host, '.') && ValidHeloName(host))
        return host;
    // The last @ is the one before the domain, as a quoted local part may hold another.
    const char *at = szFromAddress ? std::strrchr(szFromAddress, '@') : nullptr;
    if (at && ValidHeloName(at + 1))
        return at + 1;
    return "localhost";
}

// Checks the request, builds the message, runs one transfer and reports. Returns 0 if libcurl
// finished the transfer, even when some recipients were refused, otherwise -1. Error lines go to
// onError, outcomes to opt.outcome; either may be empty.
int Send(const BRAXSMTP &req, const LineFn &onError, const Options &given)
{
    Options opt = given;
    // An observer given by the caller takes precedence. The options are copied first, so the
    // caller's own stay unchanged.
    if (!opt.conversation && BRAXNotifySmtpObserve)
        opt.conversation = [](const std::string &line) { BRAXNotifySmtpObserve(line.c_str()); };
    auto report = [&](const Outcome &o) {
        if (opt.outcome)
            opt.outcome(o);
    };
    // A failure before any conversation.
    auto fail = [&](const std::string &line) {
        if (onError)
            onError(line);
        Outcome o;
        o.stage = ReportStage(line.substr(0, line.find(':')));
        // "connect: bad port 0" gives the stage "connect" and the reply "bad port 0"; a line
        // without ": " is taken whole as the reply.
        o.reply = line.find(": ") == std::string::npos ? line : line.substr(line.find(": ") + 2);
        report(o);
        return -1;
    };
    if (!ValidServer(req.szServer))
        return fail("connect: no valid server name");
    if (req.port <= 0 || req.port > 65535)
        return fail("connect: bad port " + std::to_string(req.port));
    if (req.authType != 0 && req.authType != 1 && req.authType != 2)
        return fail("authentication: unknown authentication type " + std::to_string(req.authType));
    std::string message, error, notice;
    if (!BuildMessage(req, message, error, &notice))
        return fail(error);
    // A notice does not stop the sending, so it goes out as a line without an outcome.
    if (!notice.empty() && onError)
        onError(notice);

    // The envelope: To, then Cc, then Bcc (which the header never shows).
    curl_slist *raw = nullptr;
    for (const BRAXSMTPADDR *list : {req.pTo, req.pCc, req.pBcc}) {
        for (const BRAXSMTPADDR *a = list; a; a = a->pNext) {
            curl_slist *n = curl_slist_append(raw, (std::string("<") + a->szAddress + ">").c_str());
            // On failure curl_slist_append leaves the old list as it was, so it is freed here;
            // until the unique_ptr takes over below, nothing else owns it.
            if (!n) {
                curl_slist_free_all(raw);
                return fail("recipient: out of memory");
            }
            raw = n;
        }
    }
    std::unique_ptr<curl_slist, SlistDeleter> rcpts(raw);
    bool implicitTls = req.useSSL && req.port == opt.implicitTlsPort;
    // The URL's path is the name libcurl says in EHLO.
    std::string helo = ValidHeloName(opt.heloName) ? opt.heloName : DefaultHeloName(req.pFrom->szAddress);
    std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + UrlHost(req.szServer) + ":" +
                      std::to_string(req.port) + "/" + helo;
    std::string from = std::string("<") + req.pFrom->szAddress + ">";
    // Declared before the handle: its clean-up still calls back into them.
    Conversation conv(req, opt, std::move(message));
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Declared last among the things libcurl points to, and so destroyed first, while conv, errbuf
    // and rcpts still exist.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return fail("connect: cannot start a connection (out of memory)");
    conv.SetCurl(curl.get());
    if (!Setup(curl.get(), req, opt, conv, rcpts.get(), url, from, errbuf))
        return fail("connect: the SMTP client cannot be set up");
    CURLcode rc = curl_easy_perform(curl.get());

    // Each refused recipient on its own; the message's outcome after them.
    for (const Refusal &r : conv.Refused()) {
        if (onError)
            onError("recipient: " + r.address + " refused: " + r.reply);
        Outcome o;
        o.address = r.address;
        o.stage = "recipient";
        o.reply = r.reply;
        // Only a 4xx refusal is worth another attempt for this address; an empty reply counts as
        // lasting.
        o.transient = !r.reply.empty() && r.reply[0] == '4';
        report(o);
    }
    if (rc == CURLE_OK) {
        Outcome o;
        o.sent = true;
        o.stage = "done";
        o.reply = conv.LastReply();
        report(o);
        return 0;
    }
    std::string line;
    // line is filled even when it is not passed on, and the outcome of the whole message is still
    // reported after those of the recipients.
    Outcome o = Failure(rc, errbuf, conv, line);
    // When every recipient was refused, their lines above say it all.
    if (!(conv.Accepted() == 0 && !conv.Refused().empty() && o.stage == "recipient") && onError)
        onError(line);
    report(o);
    return -1;
}

}  // namespace brax::smtp
