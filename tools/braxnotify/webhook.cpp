// braxnotify webhook list|show|presets|add|remove|enable|disable: the
// webhook providers. A webhook address may itself be the credential, so only its
// scheme and host are shown; in headers and bodies every value named like a
// secret is masked. A disabled provider is kept, in the same form, in a file
// of its own that delivery does not read.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"
#include "common/utf8.h"
#include "webhook_presets.h"

namespace {

// Edits and shows webhook providers kept in two files, where the file that holds a provider
// decides whether it is on. RunWebhook checks the command line first, then loads both files into a
// Hooks object and passes it to List, Show, Add or Move. Output goes through Describe, which masks
// addresses and secrets, while changes go through FileObject, which keeps the stored values as
// they are. A change rewrites a whole file, so it is refused unless both files were read
// completely. Where a provider changes files, the new place is written before the old one is
// cleared.
int RunWebhook(const std::vector<std::string> &args);

const brax::cli::Command kWebhook{
    "webhook",
    "webhook list | webhook show NAME [--json] | webhook presets | "
    "webhook add NAME --url URL|--url-stdin [--type webhook|chat|custom] "
    "[--method POST|GET|PUT] [--header 'K: V']... [--header-stdin] [--body TEXT] [--prefix TEXT] [--sepchar C] | "
    "webhook add NAME --preset P [--server URL] [--url URL|--url-stdin] [--token-stdin] [--topic T] "
    "[--chat-id ID] [--user KEY] [--room ID] | "
    "webhook remove|enable|disable NAME",
    "Show, add, remove, switch on or off the webhook providers", RunWebhook};
brax::cli::Registrar reg{kWebhook};

// Has the same format as the active file, so one class reads and writes both.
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
    // An incomplete read is recorded here instead of ending the command: list and show still print
    // what was read, while the changing verbs stop.
    bool complete = true;
    Hooks()
    {
        const bool onRead = on.readProviders() == 0;
        const bool offRead = off.readProviders() == 0;  // read even when the first failed
        complete = onRead && offRead;
    }
};

// Gives the provider in the form addProvider takes: the name is a separate argument, so the
// "provider" member is removed. These are the unmasked values and are meant for writing back, not
// for printing.
Json::Value FileObject(BRAXWEBHOOKCONF &conf, const std::string &name)
{
    Json::Value js = conf.getJsProvider(name);
    js.removeMember("provider");
    return js;
}

// The file's providers without the named one, written back.
int WriteWithout(BRAXWEBHOOKCONF &conf, const std::string &path, const std::string &name)
{
    // Starts empty and is not read from the path, so what gets written is just the entries copied
    // below. An entry that conf failed to read would be lost here, which is why RunWebhook demands
    // a complete read first.
    BRAXWEBHOOKCONF rest(path);
    for (const auto &entry : conf.getProviders())
        if (entry.first != name)
            rest.addProvider(entry.first, FileObject(conf, entry.first));
    return rest.writeProviders();
}

// Builds the view that both the text and the JSON output use, so masking is done in one place. The
// result must not be written back to a file, since the masked values would replace the real ones.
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
    // Fixes the printing order; the names must match the keys set in Describe.
    static const char *const kKeys[] = {"provider", "enabled", "type",      "req_method", "needssl", "port",
                                        "url",      "template", "req_header", "req_param", "prefix",  "sepchar"};
    for (const char *key : kKeys) {
        const Json::Value &v = js[key];
        // The JSON type picks the format: true prints as yes, a port as its decimal number, the
        // rest as plain text.
        std::string text = v.isBool() ? (v.asBool() ? "yes" : "no") : v.isInt() ? std::to_string(v.asInt())
                                                                                : v.asString();
        // The width 11 fits the longest labels, "req_method:" and "req_header:", so the values
        // line up.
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
    // Pairs sort by name and then by flag, with false before true. A name present in both files is
    // listed twice, the disabled entry first.
    std::sort(names.begin(), names.end());
    Json::Value all(Json::arrayValue);
    // The flag also tells which file the entry came from, so the lookup goes back to the right
    // object.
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
    // The active file is asked first, so a name present in both files is shown as enabled. An
    // empty name in the result is the sign for "not found" throughout this code.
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

// A URL whose path or query looks like it holds a key: a long segment of
// letters and digits, or a query value named like a credential.
bool LooksKeyed(const std::string &url)
{
    const size_t begin = url.find("://");
    const size_t pathAt = begin == std::string::npos ? std::string::npos : url.find_first_of("/?#", begin + 3);
    if (pathAt == std::string::npos)
        return false;
    const std::string rest = url.substr(pathAt);
    size_t from = 0;
    while (from < rest.size()) {
        const size_t end = rest.find_first_of("/?&=#;", from);
        const std::string piece = rest.substr(from, end == std::string::npos ? std::string::npos : end - from);
        const bool placeholder = piece.compare(0, 2, "@@") == 0;
        bool letter = false, digit = false;
        for (unsigned char c : piece) {
            letter |= std::isalpha(c) != 0;
            digit |= std::isdigit(c) != 0;
        }
        if (!placeholder && ((piece.size() >= 16 && letter && digit) || piece.size() >= 32))
            return true;
        if (end != std::string::npos && rest[end] == '=') {
            const std::string name = brax::cli::Lower(piece);
            for (const char *word : {"token", "key", "secret", "sig", "password", "pass", "auth"})
                if (name.find(word) != std::string::npos)
                    return true;
        }
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return false;
}

// The secrets of `webhook add`, each one line of standard input, in this
// order: the URL, the token, the header line.
struct StdinSecrets {
    brax::cli::Secret url, token, header;
};

// Every value of `webhook add` is text of a JSON file: "" when all are UTF-8.
std::string NotUtf8(const std::string &name, const brax::cli::ParsedArgs &parsed, const StdinSecrets &secrets)
{
    if (!brax::IsValidUtf8(name))
        return "the provider name is not valid UTF-8";
    for (const auto &o : parsed.options)
        if (!brax::IsValidUtf8(o.second))
            return "the value of --" + o.first + " is not valid UTF-8";
    for (const brax::cli::Secret *s : {&secrets.url, &secrets.token, &secrets.header})
        if (s->given() && !brax::IsValidUtf8(s->value()))
            return "the value from standard input is not valid UTF-8";
    return "";
}

// The provider object of `webhook add`, every value checked; "" on success.
std::string Compose(const brax::cli::ParsedArgs &parsed, const StdinSecrets &secrets, Json::Value &js)
{
    using brax::cli::Lower;
    if (parsed.get("url") && secrets.url.given())
        return "give the URL either with --url or with --url-stdin";
    const std::string *url = secrets.url.given() ? &secrets.url.value() : parsed.get("url");
    if (!url)
        return "webhook add needs --url URL or --url-stdin";
    brax::cli::UrlParts parts;
    std::string why = brax::cli::CheckHttpUrl(*url, &parts);
    if (!why.empty())
        return "the URL " + (secrets.url.given() ? why.substr(0, why.find(" '")) : why);
    if (url->size() > kMaxTemplate)
        return "the URL is longer than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string type = Lower(parsed.get("type") ? *parsed.get("type") : "webhook");
    if (type != "webhook" && type != "chat" && type != "custom")
        return "the type '" + *parsed.get("type") + "' is none of webhook, chat, custom";
    const std::string method = Lower(parsed.get("method") ? *parsed.get("method") : "post");
    if (method != "post" && method != "get" && method != "put")
        return "the method '" + *parsed.get("method") + "' is none of POST, GET, PUT";
    std::string header;
    std::vector<std::string> lines = brax::cli::GetAll(parsed, "header");
    if (secrets.header.given())
        lines.push_back(secrets.header.value());
    for (const auto &line : lines) {
        if (!(why = brax::cli::CheckHeaderLine(line)).empty())
            return "the header '" + brax::cli::MaskSecrets(line) + "' " + why;
        header += (header.empty() ? "" : "\r") + line;
    }
    if (header.size() > kMaxTemplate)
        return "the header lines take more than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string body = parsed.get("body") ? *parsed.get("body") : method != "get" ? kDefaultBody : "";
    if (body.size() > kMaxTemplate || body.find('\0') != std::string::npos)
        return "the body is longer than " + std::to_string(kMaxTemplate) + " bytes";
    const std::string prefix = parsed.get("prefix") ? *parsed.get("prefix") : "";
    if (!(why = brax::cli::CheckText(prefix, kMaxPrefix)).empty())
        return "the prefix " + why;
    const std::string sepchar = parsed.get("sepchar") ? *parsed.get("sepchar") : " ";
    if (!(why = brax::cli::CheckText(sepchar, kMaxSepChar)).empty())
        return "the separator " + why;

    js = brax::cli::ProviderObject({type, method, *url, header, body, prefix, sepchar}, parts);
    return "";
}

// The provider object of `webhook add --preset`; "" on success.
std::string ComposeFromPreset(const std::string &name, const brax::cli::ParsedArgs &parsed,
                              const StdinSecrets &secrets, Json::Value &js)
{
    const std::string &presetName = *parsed.get("preset");
    const brax::cli::Preset *preset = brax::cli::FindPreset(brax::cli::Lower(presetName));
    if (!preset)
        return "the preset '" + presetName + "' is unknown (braxnotify webhook presets lists them)";
    for (const char *option : {"type", "method", "header", "body", "prefix", "sepchar"})
        if (parsed.has(option))
            return std::string("--") + option + " does not go with --preset";
    if (secrets.header.given())
        return "--header-stdin does not go with --preset";
    if (parsed.get("url") && secrets.url.given())
        return "give the URL either with --url or with --url-stdin";
    brax::cli::PresetInput in;
    in.name = name;
    const auto value = [&parsed](const char *option) { return parsed.get(option) ? *parsed.get(option) : ""; };
    in.server = value("server");
    in.topic = value("topic");
    in.chatId = value("chat-id");
    in.user = value("user");
    in.room = value("room");
    if (parsed.get("url") && std::string(preset->options).find("--url URL") == std::string::npos)
        return std::string("the address of a ") + preset->name + " hook is its key: give it with --url-stdin";
    in.urlGiven = secrets.url.given() || parsed.get("url");
    in.url = secrets.url.given() ? secrets.url.value() : value("url");
    in.tokenGiven = secrets.token.given();
    in.token = secrets.token.value();
    return brax::cli::ComposePreset(*preset, in, js);
}

int Add(Hooks &hooks, const std::string &name, const brax::cli::ParsedArgs &parsed, const StdinSecrets &secrets)
{
    Json::Value js;
    std::string why = NotUtf8(name, parsed, secrets);
    if (!why.empty())
        return brax::cli::Refuse(why);
    if (!(why = brax::cli::CheckName(name)).empty())
        return brax::cli::Refuse("the provider name '" + name + "' " + why);
    if (!parsed.get("preset")) {
        for (const char *option : {"server", "topic", "chat-id", "user", "room"})
            if (parsed.has(option))
                return brax::cli::Refuse(std::string("--") + option + " goes with --preset");
        if (secrets.token.given())
            return brax::cli::Refuse("--token-stdin goes with --preset (or use --header-stdin)");
    }
    why = parsed.get("preset") ? ComposeFromPreset(name, parsed, secrets, js) : Compose(parsed, secrets, js);
    if (!why.empty())
        return brax::cli::Refuse(why);
    if (parsed.get("url") && LooksKeyed(*parsed.get("url")))
        std::fprintf(stderr, "braxnotify: warning: the URL's path or query looks like it holds a key, which other "
                             "users can see in the process list; give such a URL with --url-stdin\n");
    const bool replaced = !hooks.on.getProvider(name).name.empty() || !hooks.off.getProvider(name).name.empty();
    if (hooks.on.addProvider(name, js) != 0 || hooks.on.writeProviders() != 0)
        return brax::cli::Fail("cannot write " BRAX_WEBHOOK_CONF_FILE " (see the system log)");
    if (!hooks.off.getProvider(name).name.empty() && WriteWithout(hooks.off, kDisabledFile, name) != 0)
        return brax::cli::Fail(std::string("cannot write ") + kDisabledFile + " (see the system log)");
    std::printf("webhook provider %s %s\n", name.c_str(), replaced ? "replaced" : "added");
    return 0;
}

// The presets with their options and what each sends.
int ListPresets()
{
    for (const auto &p : brax::cli::Presets())
        std::printf("%-11s %s\n            %s\n", p.name, p.options, p.request);
    return 0;
}

// Reads the secrets the options name from standard input; "" or why not.
std::string ReadSecrets(const brax::cli::ParsedArgs &parsed, StdinSecrets &secrets)
{
    std::string error;
    if (parsed.has("url-stdin") && !secrets.url.Read("webhook URL", error))
        return error;
    if (parsed.has("token-stdin") && !secrets.token.Read("token", error))
        return error;
    if (parsed.has("header-stdin") && !secrets.header.Read("header line", error))
        return error;
    return "";
}

// remove, enable, disable: the provider leaves the file that holds it and,
// for enable and disable, goes into the other one.
int Move(Hooks &hooks, const std::string &verb, const std::string &name)
{
    const bool inOn = !hooks.on.getProvider(name).name.empty();
    const bool inOff = !hooks.off.getProvider(name).name.empty();
    if (!inOn && !inOff)
        return brax::cli::Fail("no webhook provider named '" + name + "'");
    // Nothing is written when the provider is already where the verb would put it. The message
    // forms its participle by adding a "d": enable gives enabled.
    if ((verb == "enable" && inOn) || (verb == "disable" && inOff)) {
        std::printf("webhook provider %s is already %sd\n", name.c_str(), verb.c_str());
        return 0;
    }
    // After the check above, enable always moves from off to on and disable from on to off. For
    // remove only the source matters.
    BRAXWEBHOOKCONF &from = inOn ? hooks.on : hooks.off;
    BRAXWEBHOOKCONF &to = inOn ? hooks.off : hooks.on;
    // The paths must be chosen by the same test as the objects, because WriteWithout opens a new
    // object on the path it is given.
    const std::string fromPath = inOn ? BRAX_WEBHOOK_CONF_FILE : kDisabledFile;
    const std::string toPath = inOn ? kDisabledFile : BRAX_WEBHOOK_CONF_FILE;
    // Written first, so that a failure never loses the provider.
    if (verb != "remove" && (to.addProvider(name, FileObject(from, name)) != 0 || to.writeProviders() != 0))
        return brax::cli::Fail("cannot write " + toPath + " (see the system log)");
    // If this write fails during enable or disable, the provider is left in both files.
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
    const bool ok = isAdd ? brax::cli::ParseArgs(args,
                                                 {"url", "type", "method", "header", "body", "prefix", "sepchar",
                                                  "preset", "server", "topic", "chat-id", "user", "room"},
                                                 {"url-stdin", "header-stdin", "token-stdin"}, parsed, error)
                          : brax::cli::ParseArgs(args, {}, {"json"}, parsed, error);
    if (!ok)
        return brax::cli::UsageError(kWebhook, error);
    const auto &pos = parsed.positional;
    const bool named = pos.size() == 2 && (verb == "show" || isAdd || verb == "remove" || verb == "enable" ||
                                           verb == "disable");
    if (!(pos.size() == 1 && (verb == "list" || verb == "presets")) && !named)
        return brax::cli::UsageError(kWebhook,
                                     "expected: webhook list|presets, or webhook show|add|remove|enable|disable NAME");
    if (parsed.has("json") && verb != "list" && verb != "show")
        return brax::cli::UsageError(kWebhook, "--json goes with list and show");
    if (verb == "presets")
        return ListPresets();
    StdinSecrets secrets;
    if (isAdd && !(error = ReadSecrets(parsed, secrets)).empty())
        return brax::cli::Refuse(error);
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
        return Add(hooks, pos[1], parsed, secrets);
    if (changes)
        return Move(hooks, verb, pos[1]);
    int rc = verb == "list" ? List(hooks, parsed.has("json")) : Show(hooks, pos[1], parsed.has("json"));
    if (rc == 0 && !hooks.complete)
        return brax::cli::Fail("some providers of " BRAX_WEBHOOK_CONF_FILE " could not be read");
    return rc;
}

}  // namespace
