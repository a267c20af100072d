/*
 * Takes the proxy and its exception list from the platform's info file and puts both on a curl
 * handle.
 */
#include "utils/proxy.h"

#include "braxplatform.h"

namespace sysnotify {
namespace utils {
namespace {

std::string InfoKey(const char *key)
{
    char value[1024] = "";
    // A result of zero or less counts as no value.
    return BLIBCFileGetKeyValue(BLIBC_INFO_FILE, key, value, sizeof(value)) > 0 ? std::string(value) : std::string();
}

}  // namespace

ProxySetting ReadProxySetting() { return {InfoKey(kProxyKey), InfoKey(kNoProxyKey)}; }

bool SetProxyOptions(CURL *h, const ProxySetting &setting)
{
    // The list is not set once the proxy is refused.
    return curl_easy_setopt(h, CURLOPT_PROXY, setting.proxy.c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_NOPROXY, setting.noProxy.empty() ? nullptr : setting.noProxy.c_str()) ==
               CURLE_OK;
}

}  // namespace utils
}  // namespace sysnotify
