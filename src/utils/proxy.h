// The proxy of the library's own HTTP(S) requests: only the one the
// appliance's settings name, never one from the environment of a caller
// (a local user who runs a set-user-ID caller chooses that environment).
//
//   /etc/braxinfo.conf:  notification_proxy="http://proxy.lan:3128"
//                        notification_no_proxy="localhost,.lan"
#ifndef BRAX_UTILS_PROXY_H
#define BRAX_UTILS_PROXY_H

#include <string>

#include <curl/curl.h>

namespace sysnotify {
namespace utils {

inline constexpr const char *kProxyKey = "notification_proxy";
inline constexpr const char *kNoProxyKey = "notification_no_proxy";

struct ProxySetting {
    std::string proxy;    // "" for a direct connection
    std::string noProxy;  // hosts reached directly even so (curl's list form)
};

// The two keys as they are set now; both empty when unset.
ProxySetting ReadProxySetting();

// CURLOPT_PROXY set to the setting's proxy, or to "" (which also keeps
// libcurl from reading http_proxy, https_proxy, all_proxy and their upper
// case forms), and CURLOPT_NOPROXY to its list. false when libcurl refused one.
bool SetProxyOptions(CURL *h, const ProxySetting &setting);

}  // namespace utils
}  // namespace sysnotify

#endif
