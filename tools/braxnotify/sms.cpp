// braxnotify sms show | providers | set | provider add|remove: the SMS
// settings and the provider catalogue, with passwords and API keys masked;
// changed through the library's own writers, every value checked first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

using brax::cli::Mask;
using brax::cli::MaskSecrets;

// Shows and changes the SMS settings and the provider catalogue through the library. RunSms picks
// the allowed options by the first word and dispatches to one function per command. Show and
// Providers build JSON with the secrets masked and print either that or a text form made from it.
// Set and AddProvider check their options first and read a secret from standard input last, then
// load the stored settings and write. Library structures are held by smart pointers whose deleters
// call the matching library function.
int RunSms(const std::vector<std::string> &args);
const brax::cli::Command kCommand{
    "sms",
    "sms show|providers [--json] | sms set [--enable|--disable] [--provider NAME] [--user U] [--password-stdin] "
    "[--phone N] [--phone2 N] [--interval MIN] [--sender S] | sms provider add NAME --template URL "
    "[--method GET|POST] [--header 'K: V']... [--body TEXT] [--sepchar C] [--url SAMPLE] [--api-key-stdin] | "
    "sms provider remove NAME",
    "Show or change the SMS settings and providers (secrets only from standard input, shown masked)", RunSms};
brax::cli::Registrar reg{kCommand};

// Constructing a std::string from a null pointer is undefined, so optional C strings from the
// library pass through here.
std::string Str(const char *sz) { return sz ? sz : ""; }

// Formats the library's current error with at least four hex digits, so 1024 reads "0x0400". Call
// it right after the failure, before further library calls.
std::string ErrCode()
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%04X", BLIBCErrGet());
    return sz;
}

// The structure owns strings of its own, so it goes back through the library's function and not
// through delete.
struct ConfDeleter {
    void operator()(BRAXSMSCONF_V2 *p) const { BRAXSmsConfFree_v2(p); }
};
struct ProviderDeleter {
    void operator()(BRAXSMSPROVIDER_V2 *p) const { BRAXSmsProviderFree_v2(p); }
};
using ProviderPtr = std::unique_ptr<BRAXSMSPROVIDER_V2, ProviderDeleter>;

// Masking happens here, before the text and JSON outputs part, so neither has to do it. A new
// field that can hold a secret needs masking in this function.
Json::Value ProviderJson(const BRAXSMSPROVIDER_V2 &p)
{
    Json::Value v(Json::objectValue);
    v["name"] = Str(p.szName);
    v["port"] = p.port;
    v["needssl"] = p.needSSL != 0;
    v["sepchar"] = Str(p.szSepChar);
    v["url"] = MaskSecrets(Str(p.szUrl));
    v["template"] = MaskSecrets(Str(p.szTemplate));
    v["req_method"] = Str(p.szReqMethod);
    v["req_header"] = MaskSecrets(Str(p.szReqHeader));
    v["req_param"] = MaskSecrets(Str(p.szReqParam));
    v["api_key"] = Mask(Str(p.szApiKey));
    return v;
}

// Shows control characters (the header's carriage returns) as escapes.
std::string Visible(const std::string &s)
{
    // Printed raw, a carriage return would send the cursor back to the start of the line and let
    // later headers overwrite earlier ones.
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Takes the JSON form instead of the structure, so that it prints values already masked.
void PrintProvider(const Json::Value &p)
{
    std::printf("provider %s\n", p["name"].asCString());
    std::printf("  method:    %s\n", p["req_method"].asCString());
    std::printf("  port:      %d%s\n", p["port"].asInt(), p["needssl"].asBool() ? " (ssl)" : "");
    std::printf("  separator: \"%s\"\n", p["sepchar"].asCString());
    std::printf("  template:  %s\n", Visible(p["template"].asString()).c_str());
    std::printf("  url:       %s\n", Visible(p["url"].asString()).c_str());
    std::printf("  header:    %s\n", Visible(p["req_header"].asString()).c_str());
    std::printf("  body:      %s\n", Visible(p["req_param"].asString()).c_str());
    std::printf("  api key:   %s\n", p["api_key"].asCString());
}

void PrintJson(const Json::Value &v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    std::printf("%s\n", Json::writeString(w, v).c_str());
}

int Show(bool json)
{
    std::unique_ptr<BRAXSMSCONF_V2, ConfDeleter> conf(BRAXSmsConfGet_v2());
    if (!conf)
        return brax::cli::Fail("cannot read the SMS settings (error " + ErrCode() + ")");
    // Both output forms read from this object, which keeps them in step and keeps the plain
    // password out of the printing code below.
    Json::Value v(Json::objectValue);
    v["enabled"] = conf->enabled != 0;
    v["interval"] = conf->interval;
    v["server"] = Str(conf->szServer);
    v["user"] = Str(conf->szUser);
    v["passwd"] = Mask(Str(conf->szPasswd));
    v["phone1"] = Str(conf->szPhone1Code) + Str(conf->szPhone1Num);
    v["phone2"] = Str(conf->szPhone2Code) + Str(conf->szPhone2Num);
    v["sender"] = Str(conf->szSender);
    // The server field holds the name of the chosen provider, which is the key into the catalogue.
    ProviderPtr provider(BRAXSmsProviderGet_v2(conf->szServer));
    // A name without a catalogue entry gives null in JSON and "not found" in the text form;
    // neither is treated as a failure.
    v["provider"] = provider ? ProviderJson(*provider) : Json::Value(Json::nullValue);
    if (json) {
        PrintJson(v);
        return 0;
    }
    std::printf("enabled:   %s\n", v["enabled"].asBool() ? "yes" : "no");
    std::printf("interval:  %d minutes\n", v["interval"].asInt());
    std::printf("server:    %s\n", v["server"].asCString());
    std::printf("user:      %s\n", v["user"].asCString());
    std::printf("password:  %s\n", v["passwd"].asCString());
    std::printf("phone 1:   %s\n", v["phone1"].asCString());
    std::printf("phone 2:   %s\n", v["phone2"].asCString());
    std::printf("sender:    %s\n", v["sender"].asCString());
    if (provider)
        PrintProvider(v["provider"]);
    else
        std::printf("provider %s: not found\n", v["server"].asCString());
    return 0;
}

int Providers(bool json)
{
    std::unique_ptr<SzList, void (*)(SzList *)> names(BRAXSmsProviderEnum(), BLIBCSzListFree);
    if (!names)
        return brax::cli::Fail("cannot list the SMS providers (error " + ErrCode() + ")");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < names->nItem; ++i) {
        const char *name = BLIBCSzListGet(names.get(), i);
        ProviderPtr p(BRAXSmsProviderGet_v2(name));
        if (p) {
            list.append(ProviderJson(*p));
        } else {
            // One unreadable provider becomes an entry with an "error" member, so the rest of the
            // catalogue is still shown.
            Json::Value broken(Json::objectValue);
            broken["name"] = Str(name);
            broken["error"] = "unreadable";
            list.append(broken);
        }
    }
    if (json) {
        PrintJson(list);
        return 0;
    }
    for (const auto &p : list) {
        if (p.isMember("error"))
            std::printf("provider %s: unreadable\n", p["name"].asCString());
        else
            PrintProvider(p);
    }
    return 0;
}

constexpr const char *kSettingsFile = "/usr/brax/etc/braxsms.conf";
constexpr const char *kDefaultsFile = "/usr/brax/etc.defaults/braxsms.conf";
// The stored password's cipher text is read back into 193 bytes.
constexpr size_t kMaxPasswordCipher = 192;
constexpr size_t kMaxValue = 511;
constexpr size_t kMaxTemplate = 2048;
constexpr size_t kMaxSepChar = 8;
// One week, 10080 minutes, which also keeps the later cast to int within range.
constexpr long kMaxIntervalMinutes = 7 * 24 * 60;

using SzListPtr = std::unique_ptr<SzList, void (*)(SzList *)>;
using ConfPtr = std::unique_ptr<BRAXSMSCONF_V2, ConfDeleter>;

// The catalogue's own spelling of a provider name given in any letter case.
std::string KnownProvider(const std::string &name)
{
    // An empty result means that the list could not be read or that no name matches. Set treats
    // both as an unknown provider.
    SzListPtr names(BRAXSmsProviderEnum(), BLIBCSzListFree);
    if (!names)
        return "";
    for (int i = 0; i < names->nItem; ++i) {
        const char *known = BLIBCSzListGet(names.get(), i);
        if (known && brax::cli::Lower(known) == brax::cli::Lower(name))
            return known;
    }
    return "";
}

// True only when the section was found with content: zero and negative results both count as
// absent.
bool HasSection(const char *file, const std::string &name)
{
    SzHash *hash = nullptr;
    const int rc = BLIBCFileGetSection(file, name.c_str(), &hash);
    BLIBCSzHashFree(hash);
    return rc > 0;
}

// "+886 912345678" -> code "886", number "912345678"; without a blank or
// hyphen after the country code the digits are all number. 4 to 15 digits.
std::string ParsePhone(const std::string &text, std::string &code, std::string &number)
{
    // Returns an empty string on success, otherwise the end of a sentence that the caller begins
    // with the name of the value.
    code.clear();
    number.clear();
    std::string digits = text;
    if (!digits.empty() && digits[0] == '+')
        digits.erase(0, 1);
    // "+886 912-345-678" splits at index 3: "886" goes to the code, the rest to the number, and
    // later hyphens are just dropped. "+886912345678" has no split, so the code stays empty.
    const size_t split = digits.find_first_of(" -");
    bool first = true;
    size_t count = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c == ' ' || c == '-') {
            // Turns false at the first separator and remains so, which sends the digits that
            // follow to the number.
            first = first && i != split;
            continue;
        }
        if (c < '0' || c > '9')
            return "is not a phone number (digits, an optional leading '+', blanks or hyphens)";
        (first && split != std::string::npos ? code : number) += c;
        ++count;
    }
    // The count covers code and number together: "+886 912345678" has 12 digits and passes.
    if (count < 4 || count > 15)
        return "has " + std::to_string(count) + " digits (4 to 15)";
    return "";
}

int Set(const brax::cli::ParsedArgs &parsed)
{
    using brax::cli::Refuse;
    if (parsed.options.empty())
        return brax::cli::UsageError(kCommand, "sms set needs at least one option");
    const auto bad = brax::cli::RefuseValue;
    std::string why;
    if (parsed.has("enable") && parsed.has("disable"))
        return Refuse("--enable and --disable exclude each other");
    if (const std::string *v = parsed.get("user"); v && !(why = brax::cli::CheckText(*v, kMaxValue)).empty())
        return bad("the user", *v, why);
    if (const std::string *v = parsed.get("sender"); v && !(why = brax::cli::CheckText(*v, kMaxValue)).empty())
        return bad("the sender", *v, why);
    std::string code1, num1, code2, num2;
    if (const std::string *v = parsed.get("phone"); v && !(why = ParsePhone(*v, code1, num1)).empty())
        return bad("the phone number", *v, why);
    // An empty second number clears it.
    if (const std::string *v = parsed.get("phone2"); v && !v->empty() && !(why = ParsePhone(*v, code2, num2)).empty())
        return bad("the second phone number", *v, why);
    long interval = 0;
    if (const std::string *v = parsed.get("interval");
        v && !(why = brax::cli::CheckNumber(*v, 0, kMaxIntervalMinutes, interval)).empty())
        return bad("the interval", *v, why + " minutes");
    std::string provider;
    if (const std::string *v = parsed.get("provider")) {
        if (BLIBCFileExist(kSettingsFile) == 1 || BLIBCFileExist(kDefaultsFile) == 1)
            provider = KnownProvider(*v);
        if (provider.empty())
            return bad("the provider", *v, "is not in the catalogue (see: braxnotify sms providers)");
    }
    brax::cli::Secret password;
    if (parsed.has("password-stdin")) {
        if (!password.Read("SMS account password", why))
            return Refuse(why);
        if (!brax::cli::FitsEncrypted(password.value(), kMaxPasswordCipher))
            return Refuse("the password is too long to be stored");
    }

    brax::cli::HeldSettings held(kSettingsFile);
    if (!held.ok())
        return held.Busy();
    ConfPtr conf(BRAXSmsConfGet_v2());
    if (!conf)
        return brax::cli::Fail("cannot read the SMS settings (error " + ErrCode() + ")");
    if (parsed.has("enable") || parsed.has("disable"))
        conf->enabled = parsed.has("enable") ? 1 : 0;
    if (!provider.empty())
        brax::cli::PutString(conf->szServer, provider);
    if (const std::string *v = parsed.get("user"))
        brax::cli::PutString(conf->szUser, *v);
    if (const std::string *v = parsed.get("sender"))
        brax::cli::PutString(conf->szSender, *v);
    if (parsed.get("phone")) {
        brax::cli::PutString(conf->szPhone1Code, code1);
        brax::cli::PutString(conf->szPhone1Num, num1);
    }
    if (parsed.get("phone2")) {
        brax::cli::PutString(conf->szPhone2Code, code2);
        brax::cli::PutString(conf->szPhone2Num, num2);
    }
    if (parsed.get("interval"))
        conf->interval = static_cast<int>(interval);
    // NULL keeps the stored cipher text as it is.
    if (conf->szPasswd)
        ::explicit_bzero(conf->szPasswd, std::strlen(conf->szPasswd));
    std::free(conf->szPasswd);
    conf->szPasswd = password.given() ? strdup(password.value().c_str()) : nullptr;
    if (password.given() && !conf->szPasswd)
        throw std::bad_alloc();
    const bool written = BRAXSmsConfSet_v2(conf.get()) == 0;
    if (conf->szPasswd)
        ::explicit_bzero(conf->szPasswd, std::strlen(conf->szPasswd));
    if (!written)
        return brax::cli::Fail("cannot write the SMS settings (error " + ErrCode() + ")");
    std::printf("SMS settings saved\n");
    return Show(false);
}

int AddProvider(const std::string &name, const brax::cli::ParsedArgs &parsed)
{
    using brax::cli::Refuse;
    std::string why = brax::cli::CheckName(name);
    if (!why.empty())
        return Refuse("the provider name '" + name + "' " + why);
    if (brax::cli::Lower(name) == brax::cli::Lower(SMS_CONF_SEC_NAME))
        return Refuse("'" + name + "' names the settings section, not a provider");
    const std::string *tmpl = parsed.get("template");
    if (!tmpl)
        return brax::cli::UsageError(kCommand, "sms provider add needs --template URL");
    brax::cli::UrlParts parts;
    if (!(why = brax::cli::CheckHttpUrl(*tmpl, &parts)).empty())
        return Refuse("the template " + why);
    const std::string sample = parsed.get("url") ? *parsed.get("url") : *tmpl;
    if (!(why = brax::cli::CheckHttpUrl(sample)).empty())
        return Refuse("the sample URL " + why);
    if (tmpl->size() > kMaxTemplate || sample.size() > kMaxTemplate)
        return Refuse("the template is longer than " + std::to_string(kMaxTemplate) + " bytes");
    const std::string method = brax::cli::Lower(parsed.get("method") ? *parsed.get("method") : "get");
    if (method != "get" && method != "post")
        return Refuse("the method '" + *parsed.get("method") + "' is neither GET nor POST");
    std::string header;
    for (const auto &line : brax::cli::GetAll(parsed, "header")) {
        if (!(why = brax::cli::CheckHeaderLine(line)).empty())
            return Refuse("the header '" + MaskSecrets(line) + "' " + why);
        header += (header.empty() ? "" : "\r") + line;
    }
    const std::string body = parsed.get("body") ? *parsed.get("body") : "";
    if (header.size() > kMaxTemplate || body.size() > kMaxTemplate)
        return Refuse("the header or the body is longer than " + std::to_string(kMaxTemplate) + " bytes");
    const std::string sepchar = parsed.get("sepchar") ? *parsed.get("sepchar") : " ";
    if (!(why = brax::cli::CheckText(sepchar, kMaxSepChar)).empty())
        return Refuse("the separator " + why);
    brax::cli::Secret apiKey;
    if (parsed.has("api-key-stdin") && !apiKey.Read("API key", why))
        return Refuse(why);
    if (apiKey.value().size() > kMaxValue)
        return Refuse("the API key is longer than " + std::to_string(kMaxValue) + " bytes");

    brax::cli::HeldSettings held(kSettingsFile);
    if (!held.ok())
        return held.Busy();
    // The settings file (with the built-in providers) exists before a provider goes in.
    ConfPtr conf(BRAXSmsConfGet_v2());
    if (!conf)
        return brax::cli::Fail("cannot read the SMS settings (error " + ErrCode() + ")");
    // A provider given again keeps its API key unless a new one is given.
    ProviderPtr old(BRAXSmsProviderGet_v2(name.c_str()));
    std::string key = apiKey.given() ? apiKey.value() : old && old->szApiKey ? old->szApiKey : "";
    auto wipe = [&key] {
        if (!key.empty())
            ::explicit_bzero(&key[0], key.size());
    };
    std::string nameCopy = name, sepCopy = sepchar, sampleCopy = sample, tmplCopy = *tmpl, methodCopy = method,
                headerCopy = header, bodyCopy = body;
    BRAXSMSPROVIDER_V2 p{parts.port,       parts.scheme == "https", &nameCopy[0],   &sepCopy[0],  &sampleCopy[0],
                         &tmplCopy[0],     &methodCopy[0],          &headerCopy[0], &bodyCopy[0], &key[0]};
    const bool inSettings = HasSection(kSettingsFile, name);
    const int rc = BRAXSmsProviderSet_v2(&p, inSettings ? name.c_str() : nullptr);
    wipe();
    if (rc != 0)
        return brax::cli::Fail("cannot write the provider " + name + " (error " + ErrCode() + ")");
    std::printf("SMS provider %s %s\n", name.c_str(), old ? "replaced" : "added");
    return 0;
}

int RemoveProvider(const std::string &name)
{
    const std::string known = KnownProvider(name);
    if (known != name)
        return brax::cli::Fail("no SMS provider named '" + name + "'");
    if (HasSection(kDefaultsFile, name))
        return brax::cli::Refuse("'" + name + "' is a built-in provider and cannot be removed");
    brax::cli::HeldSettings held(kSettingsFile);
    if (!held.ok())
        return held.Busy();
    ConfPtr conf(BRAXSmsConfGet_v2());
    if (!conf)
        return brax::cli::Fail("cannot read the SMS settings (error " + ErrCode() + ")");
    if (name == Str(conf->szServer))
        return brax::cli::Refuse("'" + name + "' is the chosen provider; choose another with sms set --provider first");
    if (BLIBCFileRemoveSection(kSettingsFile, name.c_str()) < 0)
        return brax::cli::Fail("cannot remove the provider " + name + " (error " + ErrCode() + ")");
    std::printf("SMS provider %s removed\n", name.c_str());
    return 0;
}

int RunSms(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    // The option set depends on the command, so the first word is looked at before parsing. It
    // stays in the arguments and comes back as the first positional.
    const std::string verb = args.empty() ? "" : args[0];
    bool ok;
    if (verb == "set")
        ok = brax::cli::ParseArgs(args, {"provider", "user", "phone", "phone2", "interval", "sender"},
                                  {"enable", "disable", "password-stdin"}, parsed, error);
    else if (verb == "provider")
        ok = brax::cli::ParseArgs(args, {"template", "method", "header", "body", "sepchar", "url"}, {"api-key-stdin"},
                                  parsed, error);
    else
        ok = brax::cli::ParseArgs(args, {}, {"json"}, parsed, error);
    if (!ok)
        return brax::cli::UsageError(kCommand, error);
    const auto &pos = parsed.positional;
    // With extra words, "set" falls through to the usage error on the number of positionals below.
    if (verb == "set" && pos.size() == 1)
        return Set(parsed);
    if (verb == "provider") {
        if (pos.size() != 3 || (pos[1] != "add" && pos[1] != "remove"))
            return brax::cli::UsageError(kCommand, "expected: sms provider add NAME ..., or sms provider remove NAME");
        // The parser accepts the options of "add" for both forms, so "remove" has to turn them
        // down itself.
        if (pos[1] == "remove" && !parsed.options.empty())
            return brax::cli::UsageError(kCommand, "sms provider remove takes no options");
        return pos[1] == "add" ? AddProvider(pos[2], parsed) : RemoveProvider(pos[2]);
    }
    if (pos.size() != 1)
        return brax::cli::UsageError(kCommand, "expected show, providers, set or provider");
    bool json = parsed.has("json");
    if (pos[0] == "show")
        return Show(json);
    if (pos[0] == "providers")
        return Providers(json);
    return brax::cli::UsageError(kCommand, "unknown sms command '" + pos[0] + "'");
}

}  // namespace
