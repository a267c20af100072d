// braxnotify mail show [--json]: the SMTP settings, the password masked.
#include <cstdio>
#include <iostream>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunMail(const std::vector<std::string> &args);

const brax::cli::Command kMail{"mail", "mail show [--json]", "Show the mail (SMTP) settings", RunMail};
brax::cli::Registrar reg{kMail};

struct MailRecord {
    BRAXMAIL m{};
    ~MailRecord() { BRAXMailFree(&m); }
};

std::string Str(const char *sz) { return sz ? sz : ""; }

const char *AuthName(int authType)
{
    switch (authType) {
    case BRAX_MAIL_AUTH_NONE:
        return "none";
    case BRAX_MAIL_AUTH_OAUTH:
        return "google_oauth";
    default:
        return "password";
    }
}

Json::Value Describe(const BRAXMAIL &m)
{
    Json::Value js(Json::objectValue);
    js["server"] = Str(m.szServer);
    js["port"] = m.port;
    js["auth"] = AuthName(m.authType);
    js["user"] = Str(m.szUser);
    js["password"] = brax::cli::Mask(Str(m.szPassword));
    js["ssl"] = m.useSSL != 0;
    js["subject_prefix"] = Str(m.szSubjectPrefix);
    js["from_name"] = Str(m.szFromName);
    js["from_mail"] = Str(m.szFromMail);
    Json::Value list(Json::arrayValue);
    int n = BRAXMailGetMailNum(&m);
    for (int i = 0; i < n; ++i) {
        char addr[BRAX_MAIL_ADDR_MAX + 1];
        if (BRAXMailGetMailByIndex(&m, i, addr, sizeof(addr)) > 0)
            list.append(addr);
    }
    js["recipients"] = list;
    return js;
}

void PrintText(const Json::Value &js)
{
    std::string recipients;
    for (const auto &r : js["recipients"])
        recipients += (recipients.empty() ? "" : ", ") + r.asString();
    std::printf("server:         %s\n", js["server"].asCString());
    std::printf("port:           %d\n", js["port"].asInt());
    std::printf("auth:           %s\n", js["auth"].asCString());
    std::printf("user:           %s\n", js["user"].asCString());
    std::printf("password:       %s\n", js["password"].asCString());
    std::printf("ssl:            %s\n", js["ssl"].asBool() ? "yes" : "no");
    std::printf("subject prefix: %s\n", js["subject_prefix"].asCString());
    std::printf("from name:      %s\n", js["from_name"].asCString());
    std::printf("from mail:      %s\n", js["from_mail"].asCString());
    std::printf("recipients:     %s\n", recipients.c_str());
}

int RunMail(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {}, {"json"}, parsed, error))
        return brax::cli::UsageError(kMail, error);
    if (parsed.positional.size() != 1 || parsed.positional[0] != "show")
        return brax::cli::UsageError(kMail, "expected: mail show");
    MailRecord rec;
    if (BRAXMailGet(&rec.m) != 0)
        return brax::cli::Fail("cannot read the mail settings " BRAX_MAIL_CONF_FILE);
    Json::Value js = Describe(rec.m);
    if (parsed.has("json"))
        std::cout << js << std::endl;
    else
        PrintText(js);
    return 0;
}

}  // namespace
