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

}  // namespace utils
}  // namespace sysnotify

#endif
