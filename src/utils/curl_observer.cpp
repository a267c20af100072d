// Hands each HTTP request to the observer of the program, when it has one.
#include "utils/curl_observer.h"

#include <string_view>

#include "common/utf8.h"

namespace sysnotify {
namespace utils {

void ReportCurlExchange(const char *szMethod, const char *szUrl, const char *szHeader, long status,
                        const std::string &answer)
{
    if (!BRAXNotifyCurlObserve)
        return;
    // The answer is the peer's text: each of its lines escaped, so that what
    // a program prints of it holds no control or escape codes.
    std::string shown;
    size_t start = 0;
    for (;;) {
        size_t nl = answer.find('\n', start);
        shown += brax::EscapePeerText(std::string_view(answer).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        shown += '\n';
        start = nl + 1;
    }
    BRAXNotifyCurlExchange exchange{szMethod, szUrl, szHeader, status, shown.c_str()};
    BRAXNotifyCurlObserve(&exchange);
}

}  // namespace utils
}  // namespace sysnotify
