// Collects the library's HTTP requests through its observer hook and prints them.
#include "request_log.h"

#include <algorithm>
#include <cstdio>

#include <json/json.h>

#include "braxsysnotify.h"

#include "../../src/utils/curl_observer.h"
#include "cli.h"
#include "smtp_internal.h"

namespace brax::cli {
namespace {

std::vector<HttpExchange> &Log()
{
    static std::vector<HttpExchange> log;
    return log;
}

std::string FirstLine(const std::string &text)
{
    size_t end = text.find_first_of("\r\n");
    return text.substr(0, end);
}

// One request: method, URL and header lines (masked), the status and the
// first line of the answer. True when the answer was a 2xx.
template <typename MaskFn>
bool PrintOne(const HttpExchange &x, int n, const MaskFn &mask, bool addressIsSecret)
{
    std::string method = x.method;
    for (auto &c : method)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::printf("request %d: %s %s\n", n, method.c_str(), (addressIsSecret ? MaskAddress(x.url) : mask(x.url)).c_str());
    std::vector<std::string> lines;
    if (x.method == "post")
        lines.push_back("Content-Type: application/json");
    size_t start = 0;
    for (;;) {
        size_t cr = x.header.find('\r', start);
        std::string piece = x.header.substr(start, cr == std::string::npos ? std::string::npos : cr - start);
        if (!piece.empty())
            lines.push_back(piece);
        if (cr == std::string::npos)
            break;
        start = cr + 1;
    }
    for (const auto &line : lines)
        std::printf("  header: %s\n", mask(line).c_str());
    const bool accepted = x.status >= 200 && x.status <= 299;
    if (x.status == 0)
        std::printf("  status: no answer (%s)\n", mask(x.answer).c_str());
    else
        std::printf("  status: %ld%s\n  answer: %s\n", x.status, accepted ? "" : " (refused)",
                    mask(FirstLine(x.answer)).c_str());
    return accepted;
}

bool gLive = false;

// The stored SMS secrets, read once per process when a request is printed live.
const std::vector<std::string> &StoredSecrets()
{
    static const std::vector<std::string> values = [] {
        BRAXSMS_V2 sms{};
        std::vector<std::string> read;
        if (BRAXSmsGet_v2(&sms) == 0) {
            read = {sms.szPasswd ? sms.szPasswd : "", sms.szApiKey ? sms.szApiKey : ""};
            BRAXSmsFree_v2(&sms);
        }
        return read;
    }();
    return values;
}

}  // namespace

const std::vector<HttpExchange> &Exchanges() { return Log(); }

void PrintExchangesAsTheyCome() { gLive = true; }

int PrintExchanges(const std::vector<std::string> &secretValues, bool addressIsSecret)
{
    auto mask = [&secretValues](const std::string &text) { return MaskSecrets(text, secretValues); };
    const auto &log = Log();
    if (log.empty()) {
        std::printf("no request was made (the system log tells why)\n");
        return 1;
    }
    bool allAccepted = true;
    int n = 0;
    for (const auto &x : log)
        allAccepted = PrintOne(x, ++n, mask, addressIsSecret) && allAccepted;
    return allAccepted ? 0 : 1;
}

}  // namespace brax::cli

// Called by the library once per request made in this process.
extern "C" __attribute__((visibility("default"))) void BRAXNotifyCurlObserve(const BRAXNotifyCurlExchange *x)
{
    if (!x)
        return;
    brax::cli::HttpExchange e;
    e.method = x->method ? x->method : "";
    e.url = x->url ? x->url : "";
    e.header = x->header ? x->header : "";
    e.status = x->status;
    e.answer = x->answer ? x->answer : "";
    brax::cli::Log().push_back(e);
    if (brax::cli::gLive) {
        brax::cli::PrintOne(
            e, static_cast<int>(brax::cli::Log().size()),
            [](const std::string &text) { return brax::cli::MaskSecrets(text, brax::cli::StoredSecrets()); }, true);
        std::fflush(stdout);
    }
}

// Called for each line of an SMTP conversation in this process that has no
// listener of its own (the mail channel of a send); shown with -v.
extern "C" __attribute__((visibility("default"))) void BRAXNotifySmtpObserve(const char *line)
{
    if (!line || !brax::cli::Verbose())
        return;
    std::string shown;
    const std::string masked = brax::cli::MaskSecrets(line);
    for (const char *p = masked.c_str(); *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        shown += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    std::printf("    %s\n", shown.c_str());
    std::fflush(stdout);
}

// With -v the requests and SMTP lines of a send that does not block are
// shown from the delivering copy of this program.
extern "C" __attribute__((visibility("default"))) int BRAXNotifyObservingDelivery(void)
{
    return brax::cli::Verbose() ? 1 : 0;
}
