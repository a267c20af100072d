// Collects the library's HTTP requests through its observer hook and prints them.
#include "request_log.h"

#include <cstdio>

#include "../../src/utils/curl_observer.h"
#include "cli.h"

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

}  // namespace

const std::vector<HttpExchange> &Exchanges() { return Log(); }

int PrintExchanges()
{
    const auto &log = Log();
    if (log.empty()) {
        std::printf("no request was made (the system log tells why)\n");
        return 1;
    }
    bool allAccepted = true;
    int n = 0;
    for (const auto &x : log) {
        std::string method = x.method;
        for (auto &c : method)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        std::printf("request %d: %s %s\n", ++n, method.c_str(), MaskSecrets(x.url).c_str());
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
            std::printf("  header: %s\n", MaskSecrets(line).c_str());
        const bool accepted = x.status >= 200 && x.status <= 299;
        allAccepted = allAccepted && accepted;
        if (x.status == 0)
            std::printf("  status: no answer (%s)\n", MaskSecrets(x.answer).c_str());
        else
            std::printf("  status: %ld%s\n  answer: %s\n", x.status, accepted ? "" : " (refused)",
                        MaskSecrets(FirstLine(x.answer)).c_str());
    }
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
}
