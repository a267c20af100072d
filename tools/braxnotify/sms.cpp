// braxnotify sms show | providers: the SMS settings and the provider
// catalogue, with passwords and API keys masked.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

using brax::cli::Mask;
using brax::cli::MaskSecrets;

int RunSms(const std::vector<std::string> &args);
const brax::cli::Command kCommand{"sms", "sms show|providers [--json]",
                                  "Show the SMS settings or the providers (secrets masked)", RunSms};
brax::cli::Registrar reg{kCommand};

std::string Str(const char *sz) { return sz ? sz : ""; }

std::string ErrCode()
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%04X", BLIBCErrGet());
    return sz;
}

struct ConfDeleter {
    void operator()(BRAXSMSCONF_V2 *p) const { BRAXSmsConfFree_v2(p); }
};
struct ProviderDeleter {
    void operator()(BRAXSMSPROVIDER_V2 *p) const { BRAXSmsProviderFree_v2(p); }
};
using ProviderPtr = std::unique_ptr<BRAXSMSPROVIDER_V2, ProviderDeleter>;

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
    Json::Value v(Json::objectValue);
    v["enabled"] = conf->enabled != 0;
    v["interval"] = conf->interval;
    v["server"] = Str(conf->szServer);
    v["user"] = Str(conf->szUser);
    v["passwd"] = Mask(Str(conf->szPasswd));
    v["phone1"] = Str(conf->szPhone1Code) + Str(conf->szPhone1Num);
    v["phone2"] = Str(conf->szPhone2Code) + Str(conf->szPhone2Num);
    v["sender"] = Str(conf->szSender);
    ProviderPtr provider(BRAXSmsProviderGet_v2(conf->szServer));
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

int RunSms(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {}, {"json"}, parsed, error))
        return brax::cli::UsageError(kCommand, error);
    if (parsed.positional.size() != 1)
        return brax::cli::UsageError(kCommand, "expected show or providers");
    bool json = parsed.has("json");
    if (parsed.positional[0] == "show")
        return Show(json);
    if (parsed.positional[0] == "providers")
        return Providers(json);
    return brax::cli::UsageError(kCommand, "unknown sms command '" + parsed.positional[0] + "'");
}

}  // namespace
