// One HTTP GET, POST or PUT request of the SMS and webhook channels.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/trust_store.h"
#include "common/utf8.h"
#include "utils/curl_limits.h"
#include "utils/curl_observer.h"
#include "utils/http_request.h"

namespace sysnotify {
namespace utils {

namespace {

std::atomic<long> gConnectMs{kCurlTimeLimits.connectMs};
std::atomic<long> gTransferMs{kCurlTimeLimits.transferMs};

struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(SlistPtr &list, const std::string &line)
{
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown)
        throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// A provider's error text fits in far less; a larger answer is read to its
// end (so the status still counts) but only this much of it is kept and logged.
constexpr size_t kMaxKeptAnswer = 64 * 1024;

struct Answer {
    std::string kept;
    size_t total = 0;
    std::string statusLine;  // of the last answer (after 1xx ones)
    long retryAfterS = -1;   // of the last answer
};

constexpr size_t kMaxDetail = 1024;
constexpr const char kUserAgent[] = "braxsysnotify/" BRAX_VERSION;

// The name of a header piece ("Content-Type" of "Content-Type: x"), lower case.
std::string PieceName(const std::string &piece)
{
    size_t colon = piece.find(':');
    std::string name = piece.substr(0, colon == std::string::npos ? 0 : colon);
    for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// True when one of the header text's lines names that header (lower case).
bool HasHeader(const std::string &text, const std::string &lowerName)
{
    size_t start = 0;
    for (;;) {
        size_t cr = text.find('\r', start);
        if (PieceName(text.substr(start, cr == std::string::npos ? std::string::npos : cr - start)) == lowerName)
            return true;
        if (cr == std::string::npos)
            return false;
        start = cr + 1;
    }
}

// Header lines are separated by carriage returns only; every piece is kept,
// also empty ones (libcurl itself drops lines without a colon).
void AppendHeaderLines(SlistPtr &list, const std::string &text)
{
    size_t start = 0;
    for (;;) {
        size_t cr = text.find('\r', start);
        Append(list, text.substr(start, cr == std::string::npos ? std::string::npos : cr - start));
        if (cr == std::string::npos)
            return;
        start = cr + 1;
    }
}

// Header text is filled from templates, API keys and message texts: a line
// feed or any other control byte in a piece would add header lines or end
// the header block early, so such a request is not sent at all. A tab is
// part of a header value, but at the start of a line it would continue the
// line before. The piece's text is not logged, it may hold a key.
bool HeaderPiecesAreClean(const std::string &text)
{
    int piece = 1;
    bool lineStart = true;
    for (unsigned char c : text) {
        const bool tabInside = c == '\t' && !lineStart;
        lineStart = c == '\r';
        if (c == '\r') {
            ++piece;
        } else if ((c < 0x20 && !tabInside) || c == 0x7F) {
            BRAX_LOG(LOG_ERR, "%s:%d Header line %d holds the control character 0x%02X; request not sent", piece,
                     static_cast<unsigned>(c));
            return false;
        }
    }
    return true;
}

size_t ReceiveChunk(char *data, size_t size, size_t count, void *userp)
{
    try {
        auto *answer = static_cast<Answer *>(userp);
        const size_t n = size * count;
        answer->total += n;
        if (answer->kept.size() < kMaxKeptAnswer)
            answer->kept.append(data, std::min(n, kMaxKeptAnswer - answer->kept.size()));
        return n;
    } catch (...) {
        return 0;  // libcurl ends the transfer with a write error
    }
}

// The wait a Retry-After value asks for: delta-seconds or an HTTP date
// (RFC 9110, 10.2.3); -1 when it is neither.
long RetryAfterSeconds(const std::string &value)
{
    const size_t b = value.find_first_not_of(" \t");
    if (b == std::string::npos)
        return -1;
    const std::string v = value.substr(b, value.find_last_not_of(" \t") + 1 - b);
    if (v.find_first_not_of("0123456789") == std::string::npos)
        return v.size() > 9 ? 999999999L : std::stol(v);
    const time_t when = curl_getdate(v.c_str(), nullptr);
    if (when < 0)
        return -1;
    const time_t now = time(nullptr);
    return when > now ? static_cast<long>(when - now) : 0;
}

size_t ReceiveHeader(char *data, size_t size, size_t count, void *userp)
{
    try {
        auto *answer = static_cast<Answer *>(userp);
        const size_t n = size * count;
        std::string line(data, std::min(n, kMaxDetail));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            answer->statusLine = line;
            answer->retryAfterS = -1;
        } else if (PieceName(line) == "retry-after") {
            answer->retryAfterS = RetryAfterSeconds(line.substr(line.find(':') + 1));
        }
        return n;
    } catch (...) {
        return 0;
    }
}

bool IsConnectError(CURLcode rc)
{
    return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
}

bool IsTlsError(CURLcode rc)
{
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// The outcome of a transfer that failed in libcurl. Only the handshake's own
// errors are taken as final; no connection, a time-out or a connection that
// broke may go through later.
void TransferFailed(CURLcode rc, const char *text, HttpOutcome &out)
{
    out.stage = IsConnectError(rc) ? "connect" : IsTlsError(rc) ? "tls" : "http";
    out.transient = !IsTlsError(rc) && rc != CURLE_URL_MALFORMAT && rc != CURLE_UNSUPPORTED_PROTOCOL;
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
        out.stage = "compose";
    out.detail = brax::EscapePeerText(std::string(text).substr(0, kMaxDetail));
}

void Answered(long code, const Answer &answer, HttpOutcome &out)
{
    out.status = code;
    out.answer = answer.kept;
    out.statusLine = brax::EscapePeerText(answer.statusLine);
    out.retryAfterS = answer.retryAfterS;
    out.sent = code >= 200 && code <= 299;
    out.stage = out.sent ? "done" : "http";
    out.transient = code == 429 || (code >= 500 && code <= 599);
    std::string detail = answer.statusLine.empty() ? "HTTP " + std::to_string(code) : answer.statusLine;
    if (!answer.kept.empty())
        detail += ": " + answer.kept.substr(0, kMaxDetail);
    detail = brax::EscapePeerText(detail);
    if (detail.size() > kMaxDetail)
        detail.resize(brax::Utf8Cut(detail, kMaxDetail));
    out.detail = detail;
}

}  // namespace

int ExecRequest(const char *szMethod, const char *szUrl, const char *szHeader, const char *szBody,
                HttpOutcome *outcome, bool allowPut)
{
    HttpOutcome local;
    HttpOutcome &out = outcome ? *outcome : local;
    out = HttpOutcome();
    Answer response;
    char error[CURL_ERROR_SIZE] = "";
    EasyPtr curl(curl_easy_init());
    if (!szMethod || !szUrl || !szHeader || !szBody) {
        BRAX_LOG(LOG_ERR, "%s:%d NULL arguments is not allowed in BRAXNotifyExecCurl");
        out.detail = "NULL arguments";
        return -1;
    }
    if (!curl) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to curl_easy_init");
        out.detail = "Failed to curl_easy_init";
        out.transient = true;
        return -1;
    }
    CURL *h = curl.get();

    SlistPtr headers;
    const std::string method = szMethod;
    const bool put = allowPut && method == "put";
    if (method == "post" || put) {
        // A provider that names its own content type (a form body) is taken
        // at its word; a second Content-Type would leave the choice to the peer.
        if (!HasHeader(szHeader, "content-type"))
            Append(headers, "Content-Type: application/json");
        if (curl_easy_setopt(h, CURLOPT_POST, 1L) != CURLE_OK)
            BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_POST");
        if (curl_easy_setopt(h, CURLOPT_POSTFIELDS, szBody) != CURLE_OK)
            BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_POSTFIELDS");
        if (put && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT") != CURLE_OK)
            BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_CUSTOMREQUEST");
    } else if (method != "get") {
        BRAX_LOG(LOG_ERR, "%s:%d Invalid HTTP method: [%s]. Only 'get' and 'post' accepted.", szMethod);
        out.detail = "Invalid HTTP method: " + brax::EscapePeerText(szMethod);
        return -1;
    }
    if (!HeaderPiecesAreClean(szHeader)) {
        out.detail = "a header line holds a control character";
        return -1;
    }
    AppendHeaderLines(headers, szHeader);

    if (curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_HTTPHEADER");
    if (curl_easy_setopt(h, CURLOPT_URL, szUrl) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_URL");
    if (curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_SSL_VERIFYPEER");
    if (curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_SSL_VERIFYHOST");
    if (curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_NOSIGNAL");
    if (curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ReceiveChunk) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_WRITEFUNCTION");
    if (curl_easy_setopt(h, CURLOPT_WRITEDATA, &response) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_WRITEDATA");
    if (curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReceiveHeader) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &response) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_HEADERFUNCTION");
    // A User-Agent line of the provider's header text takes the place of this one.
    if (curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_USERAGENT");
    // Debian's libcurl ignores SSL_CERT_FILE; the root's trust store is named here.
    if (!brax::SetCurlTrust(h))
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set the trust store");
    if (curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, gConnectMs.load()) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_CONNECTTIMEOUT_MS");
    if (curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, gTransferMs.load()) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_TIMEOUT_MS");
    // Provider and webhook URLs are HTTP(S) endpoints; other schemes (file:,
    // dict:, ...) would read local files or talk other protocols as root.
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_PROTOCOLS_STR");
    if (curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) != CURLE_OK)
        BRAX_LOG(LOG_DEBUG, "%s:%d failed to set CURLOPT_ERRORBUFFER");

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        const char *text = *error ? error : curl_easy_strerror(rc);
        BRAX_LOG(LOG_ERR, "%s:%d Curl Execute Failed");
        ReportCurlExchange(szMethod, szUrl, szHeader, 0, text);
        BRAX_LOG(LOG_DEBUG, "%s:%d curl error %d: %s", static_cast<int>(rc), text);
        TransferFailed(rc, text, out);
        return -1;
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    const bool success = code >= 200 && code <= 299;
    const int level = success ? LOG_DEBUG : LOG_ERR;
    // The answer is the peer's text: a line feed in it must not start a
    // log line of its own, nor an escape code reach a terminal.
    const std::string shown = brax::EscapePeerText(response.kept);
    BRAX_LOG(level, "%s:%d HTTP Response Code [%ld]", code);
    BRAX_LOG(level, "%s:%d HTTP Response Message: [%s]", shown.c_str());
    if (response.total > response.kept.size())
        BRAX_LOG(level, "%s:%d HTTP Response Message cut to %zu of %zu bytes", response.kept.size(), response.total);
    ReportCurlExchange(szMethod, szUrl, szHeader, code, response.kept);
    Answered(code, response, out);
    return success ? 0 : -1;
}

CurlTimeLimits CurrentCurlTimeLimits() { return {gConnectMs.load(), gTransferMs.load()}; }

void SetCurlTimeLimitsForTest(CurlTimeLimits limits)
{
    gConnectMs = limits.connectMs;
    gTransferMs = limits.transferMs;
}

}  // namespace utils
}  // namespace sysnotify

int BRAXNotifyExecCurl(const char *szMethod, const char *szUrl, const char *szHeader, const char *szBody)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return sysnotify::utils::ExecRequest(szMethod, szUrl, szHeader, szBody, nullptr);
    });
}
