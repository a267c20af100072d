// The placeholder set of one HTTP request and its URL encoding.
#include "braxsysnotify.h"
#include "utils/http_request.h"

#include <cstdio>

namespace sysnotify {
namespace utils {

namespace {

// Everything but RFC 3986's unreserved characters: a value never ends a
// query ("#"), reads as a space in a form ("+") or splits a parameter ("&").
bool NeedsEncoding(unsigned char c)
{
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    return !unreserved;
}

}  // namespace

std::string UrlEncode(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!NeedsEncoding(c)) {
            out += ch;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", c);
        out += hex;
    }
    return out;
}

Params::~Params() = default;

void Params::setParam(const std::string &key, const std::string &value) { params_[key] = value; }

std::string Params::getRawParam(const std::string &key, const std::string &defaultValue)
{
    auto it = params_.find(key);
    return it == params_.end() ? defaultValue : it->second;
}

std::string Params::getUrlEncodedParam(const std::string &key, const std::string &defaultValue)
{
    auto it = params_.find(key);
    return it == params_.end() ? defaultValue : urlEncode(it->second.c_str());
}

std::string Params::getParam(const std::string &key, const std::string &defaultValue)
{
    return urlEncodeEnabled ? getUrlEncodedParam(key, defaultValue) : getRawParam(key, defaultValue);
}

std::map<std::string, std::string> Params::getParams()
{
    if (!urlEncodeEnabled)
        return params_;
    std::map<std::string, std::string> encoded;
    for (const auto &kv : params_)
        encoded.emplace_hint(encoded.end(), kv.first, urlEncode(kv.second.c_str()));
    return encoded;
}

std::string Params::urlEncode(const char *text) { return text ? UrlEncode(text) : std::string(); }

}  // namespace utils
}  // namespace sysnotify
