// braxnotify webhook list|show NAME [--json]: the configured webhook
// providers. A webhook address may itself be the credential, so only its
// scheme and host are shown; in headers and bodies every value named like a
// secret is masked.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunWebhook(const std::vector<std::string> &args);

const brax::cli::Command kWebhook{"webhook", "webhook list | webhook show NAME [--json]",
                                  "Show the webhook providers", RunWebhook};
brax::cli::Registrar reg{kWebhook};

Json::Value Describe(const BRAXWEBHOOKPROVIDER &p)
{
    Json::Value js(Json::objectValue);
    js["provider"] = p.name;
    js["type"] = p.type;
    js["req_method"] = p.req_method;
    js["needssl"] = p.needssl;
    js["port"] = p.port;
    js["url"] = brax::cli::MaskAddress(p.url);
    js["template"] = brax::cli::MaskAddress(p.url_template);
    js["req_header"] = brax::cli::MaskSecrets(p.req_header);
    js["req_param"] = brax::cli::MaskSecrets(p.req_param);
    js["prefix"] = p.prefix;
    js["sepchar"] = p.sepchar;
    return js;
}

void PrintProvider(const Json::Value &js)
{
    static const char *const kKeys[] = {"provider", "type",      "req_method", "needssl", "port",    "url",
                                        "template", "req_header", "req_param", "prefix",  "sepchar"};
    for (const char *key : kKeys) {
        const Json::Value &v = js[key];
        std::string text = v.isBool() ? (v.asBool() ? "yes" : "no") : v.isInt() ? std::to_string(v.asInt())
                                                                                : v.asString();
        std::printf("%-11s %s\n", (std::string(key) + ":").c_str(), text.c_str());
    }
}

int List(BRAXWEBHOOKCONF &conf, bool json)
{
    std::vector<std::string> names;
    for (const auto &entry : conf.getProviders())
        names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    Json::Value all(Json::arrayValue);
    for (const auto &name : names)
        all.append(Describe(conf.getProvider(name)));
    if (json) {
        std::cout << all << std::endl;
        return 0;
    }
    for (const auto &js : all)
        std::printf("%-20s %-8s %-5s %s\n", js["provider"].asCString(), js["type"].asCString(),
                    js["req_method"].asCString(), js["template"].asCString());
    return 0;
}

int Show(BRAXWEBHOOKCONF &conf, const std::string &name, bool json)
{
    BRAXWEBHOOKPROVIDER p = conf.getProvider(name);
    if (p.name.empty())
        return brax::cli::Fail("no webhook provider named '" + name + "'");
    Json::Value js = Describe(p);
    if (json)
        std::cout << js << std::endl;
    else
        PrintProvider(js);
    return 0;
}

int RunWebhook(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {}, {"json"}, parsed, error))
        return brax::cli::UsageError(kWebhook, error);
    const auto &pos = parsed.positional;
    bool list = pos.size() == 1 && pos[0] == "list";
    bool show = pos.size() == 2 && pos[0] == "show";
    if (!list && !show)
        return brax::cli::UsageError(kWebhook, "expected: webhook list, or webhook show NAME");
    BRAXWEBHOOKCONF conf;
    bool complete = conf.readProviders() == 0;
    int rc = list ? List(conf, parsed.has("json")) : Show(conf, pos[1], parsed.has("json"));
    if (rc == 0 && !complete)
        return brax::cli::Fail("some providers of " BRAX_WEBHOOK_CONF_FILE " could not be read");
    return rc;
}

}  // namespace
