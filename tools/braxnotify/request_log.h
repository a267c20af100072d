// The HTTP requests that the library makes in this process, collected for
// the channel checks of `braxnotify test` and shown with secrets masked.
#ifndef BRAXNOTIFY_REQUEST_LOG_H
#define BRAXNOTIFY_REQUEST_LOG_H

#include <string>
#include <vector>

namespace brax::cli {

struct HttpExchange {
    std::string method;  // "get" or "post"
    std::string url;
    std::string header;  // as handed to the request: lines separated by carriage returns
    long status = 0;     // 0 when no answer came
    std::string answer;  // the answer's body, or the transfer error
};

// Every request made so far in this process, in order.
const std::vector<HttpExchange> &Exchanges();

// Prints each request: method, URL and header lines (masked), the status and
// the first line of the answer. Each of secretValues (the stored password,
// API key, ...) is masked wherever it stands, as it is, percent-encoded or
// JSON-escaped, whatever name a template gives it. With addressIsSecret (a
// hook address, whose path may be the key) the URL shows its host only.
// 0 when there was at least one request and every one got a 2xx answer, else 1.
int PrintExchanges(const std::vector<std::string> &secretValues = {}, bool addressIsSecret = false);

// From now on each request is printed as soon as it has its answer (in a
// channel's child process too), its address by its host only, with the
// stored SMS password and API key masked wherever they stand.
void PrintExchangesAsTheyCome();

}  // namespace brax::cli

#endif
