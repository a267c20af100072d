// A look at each HTTP request of the SMS and webhook channels, for a program
// that wants to show them (the braxnotify test command).
//
// The library does not export this: a program that links the library and
// defines BRAXNotifyCurlObserve (with default visibility) gets it called
// once per request in its own process; without one nothing happens. The
// strings hold secrets (passwords, API keys): a program shows them masked.
#ifndef BRAX_UTILS_CURL_OBSERVER_H
#define BRAX_UTILS_CURL_OBSERVER_H

#include <string>

extern "C" {

struct BRAXNotifyCurlExchange {
    const char *method;  // "get" or "post"
    const char *url;
    const char *header;  // the header text as given: lines separated by carriage returns
    long status;         // HTTP status, or 0 when no answer came
    const char *answer;  // the answer's body (each line escaped), or the transfer error when status is 0
};

__attribute__((weak, visibility("default"))) void BRAXNotifyCurlObserve(const BRAXNotifyCurlExchange *exchange);

// A program that shows the requests of its sends as they are made also
// defines this and returns nonzero while it does so: a send that does not
// block it is then delivered by a copy of the program, where the observers
// are, not by the library's delivery program.
__attribute__((weak, visibility("default"))) int BRAXNotifyObservingDelivery(void);

}  // extern "C"

namespace sysnotify {
namespace utils {

// Hands one request to the program's observer, if it has one.
void ReportCurlExchange(const char *szMethod, const char *szUrl, const char *szHeader, long status,
                        const std::string &answer);

}  // namespace utils
}  // namespace sysnotify

#endif
