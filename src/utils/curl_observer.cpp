// Hands each HTTP request to the observer of the program, when it has one.
#include "utils/curl_observer.h"

namespace sysnotify {
namespace utils {

void ReportCurlExchange(const char *szMethod, const char *szUrl, const char *szHeader, long status,
                        const std::string &answer)
{
    if (!BRAXNotifyCurlObserve)
        return;
    BRAXNotifyCurlExchange exchange{szMethod, szUrl, szHeader, status, answer.c_str()};
    BRAXNotifyCurlObserve(&exchange);
}

}  // namespace utils
}  // namespace sysnotify
