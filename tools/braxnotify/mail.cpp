// braxnotify mail show | mail set: the SMTP settings, the password masked;
// changed through the library's own writer, every value checked first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunMail(const std::vector<std::string> &args);

const brax::cli::Command kMail{
    "mail",
    "mail show [--json] | mail set [--server H] [--port N] [--ssl yes|no] [--auth none|password|oauth] [--user U] "
    "[--password-stdin] [--from ADDR] [--to ADDR;ADDR...] [--enable|--disable] [--lang L] [--helo NAME]",
    "Show or change the mail (SMTP) settings (the password only from standard input)", RunMail};
brax::cli::Registrar reg{kMail};

// Keys of the mail settings file that BRAXMailSet does not write, and of the
// appliance settings store.
constexpr const char *kKeyHelo = "smtp_helo_name";
constexpr const char *kKeyEnabled = "smtp_mail_enabled";
constexpr const char *kKeyLang = "maillang";
// The longest value the settings readers take back, and the longest
// recipient list.
constexpr size_t kMaxValue = 511;
constexpr size_t kMaxRecipients = 3209;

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

std::string KeyValue(const char *file, const char *key)
{
    char value[kMaxValue + 1] = "";
    return BLIBCFileGetKeyValue(file, key, value, sizeof(value)) > 0 ? value : "";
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
    js["helo"] = KeyValue(BRAX_MAIL_CONF_FILE, kKeyHelo);
    js["enabled"] = KeyValue(BLIBC_INFO_FILE, kKeyEnabled) == "yes";
    js["lang"] = KeyValue(BLIBC_INFO_FILE, kKeyLang);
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
    std::printf("helo name:      %s\n", js["helo"].asCString());
    std::printf("enabled:        %s\n", js["enabled"].asBool() ? "yes" : "no");
    std::printf("language:       %s\n", js["lang"].asCString());
}

int Show(bool json)
{
    MailRecord rec;
    if (BRAXMailGet(&rec.m) != 0)
        return brax::cli::Fail("cannot read the mail settings " BRAX_MAIL_CONF_FILE);
    Json::Value js = Describe(rec.m);
    if (json)
        std::cout << js << std::endl;
    else
        PrintText(js);
    return 0;
}

bool ParseAuth(const std::string &text, int &authType)
{
    const std::string v = brax::cli::Lower(text);
    if (v == "none" || v == "no")
        authType = BRAX_MAIL_AUTH_NONE;
    else if (v == "password" || v == "yes")
        authType = BRAX_MAIL_AUTH_PASSWORD;
    else if (v == "oauth" || v == "google_oauth")
        authType = BRAX_MAIL_AUTH_OAUTH;
    else
        return false;
    return true;
}

// "enu", "cht", ...: three letters with a texts directory on this system.
std::string CheckLang(const std::string &lang)
{
    if (lang.size() != 3)
        return "is not a three-letter language code";
    for (char c : lang)
        if (c < 'a' || c > 'z')
            return "is not a three-letter language code";
    char file[4096];
    if (BRAXNotifyTextsFileGet(lang.c_str(), file, sizeof(file), nullptr, 0) == 0 && BLIBCFileExist(file) == 1)
        return "";
    return "has no texts on this system";
}

// A host name, or an address literal in brackets ("[192.0.2.1]").
std::string CheckHelo(const std::string &name)
{
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        std::string inner = name.substr(1, name.size() - 2);
        if (inner.compare(0, 5, "IPv6:") == 0)
            inner.erase(0, 5);
        else if (inner.find(':') != std::string::npos)
            return "is not an address literal";
        return brax::cli::CheckHost(inner);
    }
    return brax::cli::CheckHost(name);
}

std::vector<std::string> SplitRecipients(const std::string &text)
{
    std::vector<std::string> out;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(';', begin);
        std::string piece = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const size_t first = piece.find_first_not_of(" \t");
        piece = first == std::string::npos ? "" : piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        if (!piece.empty())
            out.push_back(piece);
        if (end == std::string::npos)
            return out;
        begin = end + 1;
    }
}

// Reads the settings, puts the values given into the record and writes it
// back through BRAXMailSet. 0, or the exit status of the refusal or failure.
int WriteMailKeys(const brax::cli::ParsedArgs &parsed, long port, bool ssl, int authType,
                  const std::vector<std::string> &recipients, const brax::cli::Secret &password)
{
    using brax::cli::Refuse;
    auto get = [&](const char *name) { return parsed.get(name); };
    MailRecord rec;
    // A root without settings or factory defaults starts from empty settings.
    const bool stored =
        BLIBCFileExist(BRAX_MAIL_CONF_FILE) == 1 || BLIBCFileExist(BRAX_MAIL_DEFAULT_CONF_FILE) == 1;
    if (stored && BRAXMailGet(&rec.m) != 0)
        return brax::cli::Fail("cannot read the mail settings " BRAX_MAIL_CONF_FILE);
    BRAXMAIL &m = rec.m;
    // The stored cipher text stays as it is unless a new password is given;
    // an OAuth access token read with the settings is never stored as one.
    if (m.szPassword)
        ::explicit_bzero(m.szPassword, std::strlen(m.szPassword));
    std::free(m.szPassword);
    m.szPassword = nullptr;
    if (!stored)
        m.port = 25;
    if (get("auth"))
        m.authType = authType;
    if (password.given() && m.authType == BRAX_MAIL_AUTH_OAUTH)
        return Refuse("an OAuth account takes no password (its token comes from the refresh tool)");
    if (password.given() && !brax::cli::FitsEncrypted(password.value(), kMaxValue))
        return Refuse("the password is too long to be stored");

    if (const std::string *v = get("server"))
        brax::cli::PutString(m.szServer, *v);
    if (get("port"))
        m.port = static_cast<int>(port);
    if (get("ssl"))
        m.useSSL = ssl ? 1 : 0;
    if (const std::string *v = get("user"))
        brax::cli::PutString(m.szUser, *v);
    if (const std::string *v = get("from"))
        brax::cli::PutString(m.szFromMail, *v);
    if (password.given())
        brax::cli::PutString(m.szPassword, password.value());
    // The writer needs a list, also an empty one.
    if (get("to") || !m.pMailList) {
        std::vector<const char *> list;
        for (const auto &r : recipients)
            list.push_back(r.c_str());
        list.push_back(nullptr);
        if (BRAXMailSetMailList(&m, list.data(), static_cast<int>(recipients.size())) != 0)
            return brax::cli::Fail("cannot take the recipients");
    }
    const bool written = BRAXMailSet(&m) == 0;
    if (m.szPassword)
        ::explicit_bzero(m.szPassword, std::strlen(m.szPassword));
    if (!written)
        return brax::cli::Fail("cannot write the mail settings " BRAX_MAIL_CONF_FILE " (see the system log)");
    return 0;
}

int Set(const brax::cli::ParsedArgs &parsed)
{
    using brax::cli::Refuse;
    if (parsed.options.empty())
        return brax::cli::UsageError(kMail, "mail set needs at least one option");
    auto get = [&](const char *name) { return parsed.get(name); };
    const auto bad = brax::cli::RefuseValue;

    std::string why;
    if (const std::string *v = get("server"); v && !(why = brax::cli::CheckHost(*v)).empty())
        return bad("the server", *v, why);
    long port = 0;
    if (const std::string *v = get("port"); v && !(why = brax::cli::CheckNumber(*v, 1, 65535, port)).empty())
        return bad("the port", *v, why);
    bool ssl = false;
    if (const std::string *v = get("ssl"); v && !brax::cli::ParseYesNo(*v, ssl))
        return bad("--ssl", *v, "is neither yes nor no");
    int authType = 0;
    if (const std::string *v = get("auth"); v && !ParseAuth(*v, authType))
        return bad("--auth", *v, "is none of none, password, oauth");
    if (const std::string *v = get("user"); v && !(why = brax::cli::CheckText(*v, kMaxValue)).empty())
        return bad("the user", *v, why);
    if (const std::string *v = get("from"); v && !(why = brax::cli::CheckMailAddress(*v)).empty())
        return bad("the sender address", *v, why);
    std::vector<std::string> recipients;
    if (const std::string *v = get("to")) {
        recipients = SplitRecipients(*v);
        size_t joined = 0;
        for (size_t i = 0; i < recipients.size(); ++i) {
            if (!(why = brax::cli::CheckMailAddress(recipients[i])).empty())
                return bad("the recipient", recipients[i], why);
            for (size_t j = 0; j < i; ++j)
                if (recipients[j] == recipients[i])
                    return bad("the recipient", recipients[i], "is given twice");
            joined += recipients[i].size() + (i ? 1 : 0);
        }
        if (joined > kMaxRecipients)
            return Refuse("the recipients take more than " + std::to_string(kMaxRecipients) + " characters");
    }
    if (parsed.has("enable") && parsed.has("disable"))
        return Refuse("--enable and --disable exclude each other");
    std::string lang;
    if (const std::string *v = get("lang")) {
        lang = brax::cli::Lower(*v);
        if (!(why = CheckLang(lang)).empty())
            return bad("the language", *v, why);
    }
    if (const std::string *v = get("helo"); v && !v->empty() && !(why = CheckHelo(*v)).empty())
        return bad("the HELO name", *v, why);

    brax::cli::Secret password;
    if (parsed.has("password-stdin") && !password.Read("SMTP password", why))
        return Refuse(why);

    // Held from the read of the settings to the last write: a concurrent
    // mail set waits, and neither loses the other's values.
    brax::cli::HeldSettings held(BRAX_MAIL_CONF_FILE);
    if (!held.ok())
        return held.Busy();

    // Only the keys of the settings file go through the library's writer.
    bool mailKeys = parsed.has("password-stdin");
    for (const char *key : {"server", "port", "ssl", "auth", "user", "from", "to"})
        mailKeys = mailKeys || parsed.has(key);
    if (mailKeys) {
        const int rc = WriteMailKeys(parsed, port, ssl, authType, recipients, password);
        if (rc != 0)
            return rc;
    }
    if (const std::string *v = get("helo")) {
        const int rc = v->empty() ? BLIBCFileRemoveKey(BRAX_MAIL_CONF_FILE, kKeyHelo)
                                  : BLIBCFileSetKeyValue(BRAX_MAIL_CONF_FILE, kKeyHelo, v->c_str(), BLIBC_KV_LINE_FORMAT);
        if (rc < 0)
            return brax::cli::Fail("cannot write the HELO name to " BRAX_MAIL_CONF_FILE);
    }
    if (parsed.has("enable") || parsed.has("disable"))
        if (BLIBCINFOSetKeyValue(kKeyEnabled, parsed.has("enable") ? "yes" : "no") < 0)
            return brax::cli::Fail("cannot switch mail notifications in " BLIBC_INFO_FILE);
    if (!lang.empty() && BLIBCINFOSetKeyValue(kKeyLang, lang.c_str()) < 0)
        return brax::cli::Fail("cannot write the mail language to " BLIBC_INFO_FILE);
    std::printf("mail settings saved\n");
    return Show(false);
}

int RunMail(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    const bool isSet = !args.empty() && args[0] == "set";
    const bool ok = isSet ? brax::cli::ParseArgs(args, {"server", "port", "ssl", "auth", "user", "from", "to", "lang",
                                                        "helo"},
                                                 {"password-stdin", "enable", "disable"}, parsed, error)
                          : brax::cli::ParseArgs(args, {}, {"json"}, parsed, error);
    if (!ok)
        return brax::cli::UsageError(kMail, error);
    if (parsed.positional.size() != 1)
        return brax::cli::UsageError(kMail, "expected: mail show, or mail set OPTIONS");
    if (isSet)
        return Set(parsed);
    if (parsed.positional[0] != "show")
        return brax::cli::UsageError(kMail, "unknown mail command '" + parsed.positional[0] + "'");
    return Show(parsed.has("json"));
}

}  // namespace
