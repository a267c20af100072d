// The placeholder set of one HTTP request and its URL encoding.
#include "braxsysnotify.h"

#include <cstdio>

namespace sysnotify {
namespace utils {

namespace {

bool NeedsEncoding(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || c == '%' || c == '&' || c == '=' || c == '?';
}

}  // namespace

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

std::string Params::urlEncode(const char *text)
{
    std::string out;
    if (!text)
        return out;
    for (const char *p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!NeedsEncoding(c)) {
            out += *p;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", c);
        out += hex;
    }
    return out;
}

}  // namespace utils
}  // namespace sysnotify
