// One HTTP request of the SMS and webhook channels with its outcome, for the
// senders that report each delivery attempt. BRAXNotifyExecCurl is this
// request with only the result kept.
#ifndef BRAX_UTILS_HTTP_REQUEST_H
#define BRAX_UTILS_HTTP_REQUEST_H

#include <string>

namespace sysnotify {
namespace utils {

struct HttpOutcome {
    bool sent = false;  // answered with a 2xx status
    // "compose" (refused before sending), "connect", "tls", "http", or
    // "done" when the peer accepted the request.
    std::string stage = "compose";
    // The status line (and the start of the answer) or the transfer error,
    // escaped for one log line; at most 1 KiB.
    std::string detail;
    // No connection, a time-out, HTTP 429 or 5xx: a later try may succeed.
    bool transient = false;
    long status = 0;
};

// The request as BRAXNotifyExecCurl makes it; 0 on a 2xx answer, else -1.
int ExecRequest(const char *szMethod, const char *szUrl, const char *szHeader, const char *szBody,
                HttpOutcome *outcome);

// The one encoder of values placed into a URL or a form body: every byte
// outside RFC 3986's unreserved set (letters, digits, "-", ".", "_", "~")
// as "%XX", the space as "%20".
std::string UrlEncode(const std::string &text);

// The placeholder value as it may stand inside a header line: a horizontal
// tab is kept, every other control byte (which would add a header line or
// end the header block) becomes a space, and that is logged naming the key.
std::string HeaderSafeValue(const std::string &value, const std::string &key);

// The provider's separator as it stands in a URL or a form body: kept as
// configured, except bytes that can never stand there as they are (space,
// control bytes, bytes beyond ASCII), which are percent-encoded.
std::string UrlSeparator(const std::string &sepchar);

// The host of a URL ("" when it has none), for naming a target without
// its path or query.
std::string UrlHost(const std::string &url);

}  // namespace utils
}  // namespace sysnotify

#endif
