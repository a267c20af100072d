// braxnotify webhook list|show|add|remove|enable|disable: the webhook
// providers. A webhook address may itself be the credential, so only its
// scheme and host are shown; in headers and bodies every value named like a
// secret is masked. A disabled provider is kept, in the same form, in a file
// of its own that delivery does not read.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunWebhook(const std::vector<std::string> &args);

const brax::cli::Command kWebhook{
    "webhook",
    "webhook list | webhook show NAME [--json] | webhook add NAME --url URL [--type webhook|chat|custom] "
    "[--method POST|GET] [--header 'K: V']... [--body TEXT] [--prefix TEXT] [--sepchar C] | "
    "webhook remove|enable|disable NAME",
    "Show, add, remove, switch on or off the webhook providers", RunWebhook};
brax::cli::Registrar reg{kWebhook};

constexpr const char *kDisabledFile = "/usr/brax/etc/braxwebhook.disabled.conf";
// Delivery cuts the URL, header and body it fills to this many bytes.
constexpr size_t kMaxTemplate = 2048;
constexpr size_t kMaxPrefix = 511;
constexpr size_t kMaxSepChar = 8;
// The body a POST hook gets when none is given: the whole message as JSON.
constexpr const char *kDefaultBody = "{\"text\":\"@@FULLTEXT@@\"}";

// The providers of both files, read whole (a write never drops an entry it
// could not read).
struct Hooks {
    BRAXWEBHOOKCONF on{BRAX_WEBHOOK_CONF_FILE};
    BRAXWEBHOOKCONF off{kDisabledFile};
    bool complete = true;
    Hooks()
    {
        const bool onRead = on.readProviders() == 0;
        const bool offRead = off.readProviders() == 0;  // read even when the first failed
        complete = onRead && offRead;
    }
};

Json::Value FileObject(BRAXWEBHOOKCONF &conf, const std::string &name)
{
    Json::Value js = conf.getJsProvider(name);
    js.removeMember("provider");
    return js;
}

// The file's providers without the named one, written back.
int WriteWithout(BRAXWEBHOOKCONF &conf, const std::string &path, const std::string &name)
{
    BRAXWEBHOOKCONF rest(path);
    for (const auto &entry : conf.getProviders())
        if (entry.first != name)
            rest.addProvider(entry.first, FileObject(conf, entry.first));
    return rest.writeProviders();
}

Json::Value Describe(const BRAXWEBHOOKPROVIDER &p, bool enabled)
{
    Json::Value js(Json::objectValue);
    js["provider"] = p.name;
    js["enabled"] = enabled;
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
    static const char *const kKeys[] = {"provider", "enabled", "type",      "req_method", "needssl", "port",
                                        "url",      "template", "req_header", "req_param", "prefix",  "sepchar"};
    for (const char *key : kKeys) {
        const Json::Value &v = js[key];
        std::string text = v.isBool() ? (v.asBool() ? "yes" : "no") : v.isInt() ? std::to_string(v.asInt())
                                                                                : v.asString();
        std::printf("%-11s %s\n", (std::string(key) + ":").c_str(), text.c_str());
    }
}

int List(Hooks &hooks, bool json)
{
    std::vector<std::pair<std::string, bool>> names;
    for (const auto &entry : hooks.on.getProviders())
        names.emplace_back(entry.first, true);
    for (const auto &entry : hooks.off.getProviders())
        names.emplace_back(entry.first, false);
    std::sort(names.begin(), names.end());
    Json::Value all(Json::arrayValue);
    for (const auto &n : names)
        all.append(Describe((n.second ? hooks.on : hooks.off).getProvider(n.first), n.second));
    if (json) {
        std::cout << all << std::endl;
        return 0;
    }
    for (const auto &js : all)
        std::printf("%-20s %-8s %-5s %s%s\n", js["provider"].asCString(), js["type"].asCString(),
                    js["req_method"].asCString(), js["template"].asCString(),
                    js["enabled"].asBool() ? "" : " (disabled)");
    return 0;
}

int Show(Hooks &hooks, const std::string &name, bool json)
{
    bool enabled = true;
    BRAXWEBHOOKPROVIDER p = hooks.on.getProvider(name);
    if (p.name.empty()) {
        p = hooks.off.getProvider(name);
        enabled = false;
    }
    if (p.name.empty())
        return brax::cli::Fail("no webhook provider named '" + name + "'");
    Json::Value js = Describe(p, enabled);
    if (json)
        std::cout << js << std::endl;
    else
        PrintProvider(js);
    return 0;
}

// The provider object of `webhook add`, every value checked; "" on success.
std::string Compose(const brax::cli::ParsedArgs &parsed, Json::Value &js)
{
    using brax::cli::Lower;
    const std::string *url = parsed.get("url");
    if (!url)
        return "webhook add needs --url URL";
    brax::cli::UrlParts parts;
    std::string why = brax::cli::CheckHttpUrl(*url, &parts);
    if (!why.empty())
        return "the URL " + why;
    if (url->size() > kMaxTemplate)
        return "the URL is longer than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string type = Lower(parsed.get("type") ? *parsed.get("type") : "webhook");
    if (type != "webhook" && type != "chat" && type != "custom")
        return "the type '" + *parsed.get("type") + "' is none of webhook, chat, custom";
    const std::string method = Lower(parsed.get("method") ? *parsed.get("method") : "post");
    if (method != "post" && method != "get")
        return "the method '" + *parsed.get("method") + "' is neither POST nor GET";
    std::string header;
    for (const auto &line : brax::cli::GetAll(parsed, "header")) {
        if (!(why = brax::cli::CheckHeaderLine(line)).empty())
            return "the header '" + brax::cli::MaskSecrets(line) + "' " + why;
        header += (header.empty() ? "" : "\r") + line;
    }
    if (header.size() > kMaxTemplate)
        return "the header lines take more than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string body = parsed.get("body") ? *parsed.get("body") : method == "post" ? kDefaultBody : "";
    if (body.size() > kMaxTemplate || body.find('\0') != std::string::npos)
        return "the body is longer than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string prefix = parsed.get("prefix") ? *parsed.get("prefix") : "";
    if (!(why = brax::cli::CheckText(prefix, kMaxPrefix)).empty())
        return "the prefix " + why;
    const std::string sepchar = parsed.get("sepchar") ? *parsed.get("sepchar") : " ";
    if (!(why = brax::cli::CheckText(sepchar, kMaxSepChar)).empty())
        return "the separator " + why;

    js = Json::Value(Json::objectValue);
    js["needssl"] = parts.scheme == "https";
    js["port"] = parts.port;
    js["req_header"] = header;
    js["req_method"] = method;
    js["template"] = *url;
    js["type"] = type;
    js["url"] = *url;
    js["req_param"] = body;
    js["prefix"] = prefix;
    js["sepchar"] = sepchar;
    return "";
}

int Add(Hooks &hooks, const std::string &name, const brax::cli::ParsedArgs &parsed)
{
    Json::Value js;
    std::string why = brax::cli::CheckName(name);
    if (!why.empty())
        return brax::cli::Refuse("the provider name '" + name + "' " + why);
    if (!(why = Compose(parsed, js)).empty())
        return brax::cli::Refuse(why);
    const bool replaced = !hooks.on.getProvider(name).name.empty() || !hooks.off.getProvider(name).name.empty();
    if (hooks.on.addProvider(name, js) != 0 || hooks.on.writeProviders() != 0)
        return brax::cli::Fail("cannot write " BRAX_WEBHOOK_CONF_FILE " (see the system log)");
    if (!hooks.off.getProvider(name).name.empty() && WriteWithout(hooks.off, kDisabledFile, name) != 0)
        return brax::cli::Fail(std::string("cannot write ") + kDisabledFile + " (see the system log)");
    std::printf("webhook provider %s %s\n", name.c_str(), replaced ? "replaced" : "added");
    return 0;
}

// remove, enable, disable: the provider leaves the file that holds it and,
// for enable and disable, goes into the other one.
int Move(Hooks &hooks, const std::string &verb, const std::string &name)
{
    const bool inOn = !hooks.on.getProvider(name).name.empty();
    const bool inOff = !hooks.off.getProvider(name).name.empty();
    if (!inOn && !inOff)
        return brax::cli::Fail("no webhook provider named '" + name + "'");
    if ((verb == "enable" && inOn) || (verb == "disable" && inOff)) {
        std::printf("webhook provider %s is already %sd\n", name.c_str(), verb.c_str());
        return 0;
    }
    BRAXWEBHOOKCONF &from = inOn ? hooks.on : hooks.off;
    BRAXWEBHOOKCONF &to = inOn ? hooks.off : hooks.on;
    const std::string fromPath = inOn ? BRAX_WEBHOOK_CONF_FILE : kDisabledFile;
    const std::string toPath = inOn ? kDisabledFile : BRAX_WEBHOOK_CONF_FILE;
    // Written first, so that a failure never loses the provider.
    if (verb != "remove" && (to.addProvider(name, FileObject(from, name)) != 0 || to.writeProviders() != 0))
        return brax::cli::Fail("cannot write " + toPath + " (see the system log)");
    if (WriteWithout(from, fromPath, name) != 0)
        return brax::cli::Fail("cannot write " + fromPath + " (see the system log)");
    std::printf("webhook provider %s %s\n", name.c_str(), verb == "remove" ? "removed" : (verb + "d").c_str());
    return 0;
}

int RunWebhook(const std::vector<std::string> &args)
{
    const std::string verb = args.empty() ? "" : args[0];
    const bool isAdd = verb == "add";
    brax::cli::ParsedArgs parsed;
    std::string error;
    const bool ok = isAdd ? brax::cli::ParseArgs(args, {"url", "type", "method", "header", "body", "prefix", "sepchar"},
                                                 {}, parsed, error)
                          : brax::cli::ParseArgs(args, {}, {"json"}, parsed, error);
    if (!ok)
        return brax::cli::UsageError(kWebhook, error);
    const auto &pos = parsed.positional;
    const bool named = pos.size() == 2 && (verb == "show" || isAdd || verb == "remove" || verb == "enable" ||
                                           verb == "disable");
    if (!(pos.size() == 1 && verb == "list") && !named)
        return brax::cli::UsageError(kWebhook, "expected: webhook list, or webhook show|add|remove|enable|disable NAME");
    if (parsed.has("json") && verb != "list" && verb != "show")
        return brax::cli::UsageError(kWebhook, "--json goes with list and show");
    const bool changes = verb != "list" && verb != "show";
    // Both files held (always in this order) from the read to the last write.
    std::unique_ptr<brax::cli::HeldSettings> heldOn, heldOff;
    if (changes) {
        heldOn = std::make_unique<brax::cli::HeldSettings>(BRAX_WEBHOOK_CONF_FILE);
        if (!heldOn->ok())
            return heldOn->Busy();
        heldOff = std::make_unique<brax::cli::HeldSettings>(kDisabledFile);
        if (!heldOff->ok())
            return heldOff->Busy();
    }
    Hooks hooks;
    if (changes && !hooks.complete)
        return brax::cli::Fail("some providers of " BRAX_WEBHOOK_CONF_FILE " or " + std::string(kDisabledFile) +
                               " could not be read; nothing was changed");
    if (isAdd)
        return Add(hooks, pos[1], parsed);
    if (changes)
        return Move(hooks, verb, pos[1]);
    int rc = verb == "list" ? List(hooks, parsed.has("json")) : Show(hooks, pos[1], parsed.has("json"));
    if (rc == 0 && !hooks.complete)
        return brax::cli::Fail("some providers of " BRAX_WEBHOOK_CONF_FILE " could not be read");
    return rc;
}

}  // namespace
