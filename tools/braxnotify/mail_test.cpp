// braxnotify test mail [--to ADDR]: composes the TestMail notification as
// the library does (its own settings, customized content included) and
// sends it through the configured server in this process, with the EHLO
// name the library says, showing each stage of the SMTP conversation. Exit
// 0 only when the server accepted the message for every recipient.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"
#include "smtp_internal.h"

namespace {

constexpr const char *kTag = "TestMail";
constexpr const char *kInfoFile = "/etc/braxinfo.conf";

int RunTestMail(const std::vector<std::string> &args);

const brax::cli::ChannelTest kTestMail{"mail", "test mail [--to ADDR]", RunTestMail};
brax::cli::ChannelTestRegistrar reg{kTestMail};

struct Settings {
    BRAXMAIL m{};
    ~Settings() { BRAXMailFree(&m); }
};
struct Params {
    SzHash *h = BLIBCSzHashAlloc(512);
    ~Params() { BLIBCSzHashFree(h); }
};
struct Request {
    BRAXSMTP r{};
    ~Request() { BRAXSMTPFreeBRAXSMTP(&r); }
};

// The stage lines carry no secret (the SMTP library never reports what the
// client sent in AUTH); the settings line masks the password itself.
void Line(const std::string &text) { std::printf("%s\n", text.c_str()); }

std::string Str(const char *sz) { return sz ? sz : ""; }

std::string Security(const BRAXMAIL &m)
{
    if (!m.useSSL)
        return "none (plain SMTP)";
    return m.port == brax::smtp::kImplicitTlsPort ? "implicit TLS" : "STARTTLS required";
}

std::string Auth(const BRAXMAIL &m)
{
    switch (m.authType) {
    case BRAX_MAIL_AUTH_NONE:
        return "none";
    case BRAX_MAIL_AUTH_OAUTH:
        return "OAuth access token (XOAUTH2) as " + Str(m.szUser) + ", token " + brax::cli::Mask(Str(m.szPassword));
    default:
        return "password as " + Str(m.szUser) + ", password " + brax::cli::Mask(Str(m.szPassword));
    }
}

// Why the library would send nothing, in the order it checks.
std::string SilentReason(const BRAXMAIL &m)
{
    char enabled[64] = {0};
    if (BLIBCFileGetKeyValue(kInfoFile, "smtp_mail_enabled", enabled, sizeof(enabled)) <= 0 ||
        std::string(enabled) != "yes")
        return "mail notifications are off (smtp_mail_enabled is not \"yes\" in /etc/braxinfo.conf)";
    if (!m.szServer || !*m.szServer)
        return "no SMTP server is set";
    return "no recipient is stored";
}

void ReportAttempt(const std::vector<std::string> &to, const brax::smtp::Outcome &o, long long durationMs)
{
    Json::Value a(Json::objectValue);
    std::string target;
    for (const auto &addr : to)
        target += (target.empty() ? "" : ", ") + addr;
    a["channel"] = "mail";
    a["target"] = target;
    a["tag"] = kTag;
    a["sent"] = o.sent;
    a["stage"] = o.stage.empty() && o.sent ? "done" : o.stage;
    a["detail"] = o.reply;
    a["transient"] = o.transient;
    a["durationMs"] = Json::Int64(durationMs);
    BRAXNotifyAttemptReport(brax::cli::JsonText(a).c_str());
}

int RunTestMail(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"to"}, {}, parsed, error) || !parsed.positional.empty()) {
        std::fprintf(stderr, "braxnotify: %s\nusage: braxnotify %s\n",
                     error.empty() ? "unexpected argument" : error.c_str(), kTestMail.usage);
        return 2;
    }
    const std::string *to = parsed.get("to");

    Settings settings;
    if (BRAXMailGet(&settings.m) != 0)
        return brax::cli::Fail("cannot read the mail settings " BRAX_MAIL_CONF_FILE);
    const BRAXMAIL &m = settings.m;
    Line("settings: server " + Str(m.szServer) + " port " + std::to_string(m.port) + ", security " + Security(m) +
         ", authentication " + Auth(m));

    Params params;
    Request req;
    // No record passed: the library loads its own, as a send does, and so
    // applies the customized content of the tag.
    int rc = BRAXMailComposeSMTPStruct(kTag, &params.h, to ? to->c_str() : nullptr, nullptr, nullptr, &req.r);
    if (rc == 1) {
        Line("nothing sent: " + SilentReason(m));
        return 1;
    }
    if (rc != 0) {
        Line("nothing sent: the mail could not be composed (see the system log)");
        return 1;
    }
    Line("from: " + Str(req.r.pFrom->szAddress));
    for (const BRAXSMTPADDR *a = req.r.pTo; a; a = a->pNext)
        Line("to: " + Str(a->szAddress));

    brax::smtp::Options options;
    char helo[512] = {0};
    if (BLIBCFileGetKeyValue(BRAX_MAIL_CONF_FILE, BRAX_MAIL_KEY_HELO_NAME, helo, sizeof(helo)) > 0)
        options.heloName = helo;
    options.transcript = [](const std::string &line) { Line("  " + line); };
    std::vector<std::string> refused;
    std::vector<std::string> recipientList;
    for (const BRAXSMTPADDR *a = req.r.pTo; a; a = a->pNext)
        recipientList.push_back(Str(a->szAddress));
    const size_t recipients = recipientList.size();
    const auto started = std::chrono::steady_clock::now();
    // The journal gets what the mail channel would report: one attempt per
    // refused recipient, one for the rest.
    options.outcome = [&](const brax::smtp::Outcome &o) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        if (!o.address.empty()) {
            refused.push_back(o.address);
            ReportAttempt({o.address}, o, ms);
            return;
        }
        std::vector<std::string> rest;
        for (const auto &addr : recipientList)
            if (std::find(refused.begin(), refused.end(), addr) == refused.end())
                rest.push_back(addr);
        if (!rest.empty())
            ReportAttempt(rest, o, ms);
    };
    std::string failure;
    int sent = brax::smtp::Send(req.r, [&](const std::string &line) { failure = line; }, options);
    if (sent == 0 && refused.empty()) {
        Line("delivered: the server accepted the message");
        return 0;
    }
    if (sent == 0) {
        std::string list;
        for (const auto &r : refused)
            list += (list.empty() ? "" : ", ") + r;
        Line("delivered: the server accepted the message for " + std::to_string(recipients - refused.size()) +
             " of " + std::to_string(recipients) + " recipients; refused: " + list);
        return 1;
    }
    Line("FAILED at " + failure);
    return 1;
}

}  // namespace
