// System event log: each event is one line of /var/log/brax/eventlog with the
// local time ("%Y-%m-%d %H:%M:%S"), type, level, event code ("0x%08X"), text
// and the three arguments.
#include "braxplatform.h"

#include <ctime>

#include "svcconf.h"

namespace {

const char kEventLog[] = "/var/log/brax/eventlog";

std::string Now()
{
    char text[32] = "";
    std::time_t t = std::time(nullptr);
    struct tm tm {};
    if (localtime_r(&t, &tm))
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string Code(unsigned int code)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", code);
    return text;
}

const char *OrEmpty(const char *sz) { return sz ? sz : ""; }

}  // namespace

extern "C" int BRAXLogSet1(int type, int level, unsigned int code, const char *szText,
                           const char *szArg1, const char *szArg2, const char *szArg3)
{
    return brax::svc::Guard(-1, __func__, [&] {
        BRAX_CHECK_ARG(szText != nullptr, -1);
        std::vector<std::string> fields{Now(),           std::to_string(type), std::to_string(level),
                                        Code(code),      szText,               OrEmpty(szArg1),
                                        OrEmpty(szArg2), OrEmpty(szArg3)};
        return brax::svc::AppendRecord(kEventLog, fields) ? 0 : -1;
    });
}
