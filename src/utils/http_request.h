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
    // The start of the answer's body as received (at most kMaxKeptAnswer
    // bytes), for senders that read a service's own verdict from it.
    std::string answer;
    std::string statusLine;  // "HTTP/1.1 400 Bad Request", escaped; "" without an answer
    // Seconds the peer's Retry-After header asks to wait (a number or an
    // HTTP date); -1 when the answer has none.
    long retryAfterS = -1;
};

// The request as BRAXNotifyExecCurl makes it; 0 on a 2xx answer, else -1.
// With allowPut the method may also be "put", which sends the body as a
// post does (the webhook channel's services that want it).
int ExecRequest(const char *szMethod, const char *szUrl, const char *szHeader, const char *szBody,
                HttpOutcome *outcome, bool allowPut = false);

}  // namespace utils
}  // namespace sysnotify

#endif
