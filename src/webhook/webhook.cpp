// Webhook providers and their JSON configuration file.
#include <cerrno>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/utf8.h"
#include "utils/json_io.h"

namespace {

using Provider = BRAXWEBHOOKPROVIDER;

// A provider that could not be loaded keeps these two values, along with its empty name.
constexpr bool kDefaultNeedSSL = true;
constexpr int kDefaultPort = 443;

// Pairs a JSON key with the member it fills, so one table drives both the check in IsComplete and
// the copy in Load. A row added to it also needs a line in getJsProvider; otherwise writeProviders
// saves entries that IsComplete then rejects.
struct StringField {
    const char *key;
    std::string Provider::*member;
};

// The string members of a provider object, in the order they are checked.
const StringField kStringFields[] = {
    {"req_header", &Provider::req_header}, {"req_method", &Provider::req_method},
    {"template", &Provider::url_template}, {"type", &Provider::type},
    {"url", &Provider::url},               {"req_param", &Provider::req_param},
    {"prefix", &Provider::prefix},         {"sepchar", &Provider::sepchar},
};

bool IsComplete(const Json::Value &js)
{
    // isObject comes first because jsoncpp's isMember throws on a string, number or array. The
    // types are strict: a port of 443 passes, "443" in quotes does not.
    if (!js.isObject() || !js.isMember("needssl") || !js["needssl"].isBool() || !js.isMember("port") ||
        !js["port"].isInt())
        return false;
    for (const auto &f : kStringFields)
        if (!js.isMember(f.key) || !js[f.key].isString())
            return false;
    return true;
}

void Load(Provider &p, std::string name, const Json::Value &js)
{
    if (name.empty() || !IsComplete(js))
        return;
    p.needssl = js["needssl"].asBool();
    p.port = js["port"].asInt();
    for (const auto &f : kStringFields)
        p.*f.member = js[f.key].asString();
    // Set last, since a non-empty name marks a loaded provider: an incomplete object, or an
    // exception in the copies above, leaves it empty.
    p.name = std::move(name);
}

}  // namespace

BRAXWEBHOOKPROVIDER::BRAXWEBHOOKPROVIDER(std::string name, Json::Value js)
    : needssl(kDefaultNeedSSL), port(kDefaultPort)
{
    // A constructor has no result to return, so addProvider tests the name afterwards.
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { Load(*this, std::move(name), js); });
}

BRAXWEBHOOKCONF::BRAXWEBHOOKCONF(std::string path) : path_(std::move(path)) {}

BRAXWEBHOOKCONF::~BRAXWEBHOOKCONF() = default;

int BRAXWEBHOOKCONF::addProvider(std::string name, Json::Value js)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        Provider p(std::move(name), std::move(js));
        if (p.name.empty())
            return -1;
        // A copy, because the stored provider must keep its own name when p is moved. A name
        // already present has its provider replaced.
        std::string key = p.name;
        providers_.insert_or_assign(std::move(key), std::move(p));
        return 0;
    });
}

int BRAXWEBHOOKCONF::readProviders()
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        Json::Value root;
        // Without a file, root stays null, has no members, and the result is 0 with nothing added.
        if (BLIBCFileExist(path_.c_str()) == 1) {
            bool read = brax::json::FromFile(brax::Path(path_), root);
            if (read && !root.isNull() && !root.isObject()) {
                // The parse succeeded here, so errno is set by hand to give the %m below a fitting
                // reason. An array must not get past this point: getMemberNames would throw on it.
                errno = EINVAL;
                read = false;
            }
            if (!read) {
                BRAX_LOG(LOG_ERR, "%s:%d Failed to read %s (%m)", path_.c_str());
                return -1;
            }
        }
        int rc = 0;
        for (const std::string &key : root.getMemberNames()) {
            // A bad entry does not stop the loop: with three entries, the second lacking "port",
            // two are added and the result is -1.
            if (addProvider(key, root[key]) != 0) {
                BRAX_LOG(LOG_ERR, "%s:%d Get webhook provider failed, key: %s", key.c_str());
                rc = -1;
            }
        }
        return rc;
    });
}

BRAXWEBHOOKPROVIDER BRAXWEBHOOKCONF::getProvider(std::string name)
{
    return brax::Edge(Provider(), BRAX_HERE, __func__, [&] {
        auto it = providers_.find(name);
        // SendMessage and WebhookResend recognise an unknown provider by its empty name.
        return it == providers_.end() ? Provider() : it->second;
    });
}

Json::Value BRAXWEBHOOKCONF::getJsProvider(std::string name)
{
    return brax::Edge(Json::Value(), BRAX_HERE, __func__, [&] {
        auto it = providers_.find(name);
        if (it == providers_.end())
            return Json::Value();
        const Provider &p = it->second;
        Json::Value js(Json::objectValue);
        js["type"] = p.type;
        js["port"] = p.port;
        js["template"] = p.url_template;
        js["req_method"] = p.req_method;
        js["req_header"] = p.req_header;
        js["req_param"] = p.req_param;
        js["needssl"] = p.needssl;
        js["url"] = p.url;
        // Not one of the keys Load reads; writeProviders removes it, as the name is already the
        // entry's key in the file.
        js["provider"] = p.name;
        js["prefix"] = p.prefix;
        js["sepchar"] = p.sepchar;
        return js;
    });
}

int BRAXWEBHOOKCONF::writeProviders()
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        // With no providers this stays null and the file holds "null", which readProviders accepts
        // as an empty configuration.
        Json::Value root;
        for (const auto &entry : providers_) {
            Json::Value js = getJsProvider(entry.first);
            js.removeMember("provider");
            // The file is JSON text, which is UTF-8: a byte that is no part
            // of a character becomes U+FFFD rather than a file no reader takes.
            for (const std::string &key : js.getMemberNames())
                if (js[key].isString())
                    js[key] = brax::Utf8Mend(js[key].asString());
            root[brax::Utf8Mend(entry.first)] = std::move(js);
        }
        // Taken once the document is complete and held until the return, so it spans the write and
        // its log line.
        brax::SettingsLock lock(path_.c_str());
        if (!lock.ok())
            return -1;
        if (!brax::json::ToFile(brax::Path(path_), root)) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to write %s (%m)", path_.c_str());
            return -1;
        }
        return 0;
    });
}
