// Time limits of the HTTP requests of the SMS and webhook channels and of
// the push transports.
//
// Internal (not exported): the tests shorten the limits so that a request to
// a server that never answers ends in about a second.
#ifndef BRAX_UTILS_CURL_LIMITS_H
#define BRAX_UTILS_CURL_LIMITS_H

namespace sysnotify {
namespace utils {

struct CurlTimeLimits {
    long connectMs;   // name resolution and TCP/TLS connect
    long transferMs;  // the whole request, connect included
};

// A provider that has not connected in 10 s or answered in 30 s is taken as
// down; the notification is logged as failed instead of holding its sender.
constexpr CurlTimeLimits kCurlTimeLimits{10000, 30000};

// The limits in force (kCurlTimeLimits unless a test changed them); the
// legacy SMS sender's wget child and the push transports hold the same ones.
CurlTimeLimits CurrentCurlTimeLimits();

// Tests only: the limits of the requests that follow in this process.
void SetCurlTimeLimitsForTest(CurlTimeLimits limits);

}  // namespace utils
}  // namespace sysnotify

#endif
