// The placeholder set of one HTTP request and its URL encoding.
#include "braxsysnotify.h"
#include "utils/request_text.h"

namespace sysnotify {
namespace utils {

Params::~Params() = default;

void Params::setParam(const std::string &key, const std::string &value) { params_[key] = value; }

std::string Params::getRawParam(const std::string &key, const std::string &defaultValue)
{
    // Looked up with find, since operator[] would add the missing key to the set.
    auto it = params_.find(key);
    return it == params_.end() ? defaultValue : it->second;
}

std::string Params::getUrlEncodedParam(const std::string &key, const std::string &defaultValue)
{
    auto it = params_.find(key);
    // Only a stored value is encoded: "a b" comes back as "a%20b", but a default is returned
    // exactly as the caller wrote it.
    return it == params_.end() ? defaultValue : urlEncode(it->second.c_str());
}

std::string Params::getParam(const std::string &key, const std::string &defaultValue)
{
    // Values are stored raw and encoded on reading, so the flag counts at the time of each call.
    return urlEncodeEnabled ? getUrlEncodedParam(key, defaultValue) : getRawParam(key, defaultValue);
}

std::map<std::string, std::string> Params::getParams()
{
    if (!urlEncodeEnabled)
        return params_;
    std::map<std::string, std::string> encoded;
    // The source map is walked in key order, so each pair belongs at the end; keys stay unencoded.
    for (const auto &kv : params_)
        encoded.emplace_hint(encoded.end(), kv.first, urlEncode(kv.second.c_str()));
    return encoded;
}

std::string Params::urlEncode(const char *text) { return text ? UrlEncode(text) : std::string(); }

}  // namespace utils
}  // namespace sysnotify
