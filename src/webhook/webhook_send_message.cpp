// Webhook delivery: the notification's subject composed with each
// provider's prefix and filled into its URL, header and body templates, one
// HTTP request per provider.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/delivery_note.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/names.h"
#include "common/texts.h"
#include "common/utf8.h"
#include "journal/journal.h"
#include "utils/http_request.h"
#include "utils/json_escape.h"
#include "utils/json_io.h"
#include "utils/request_text.h"
#include "webhook_placeholders.h"
#include "webhook_resend.h"
#include "webhook_services.h"

namespace brax::webhook {
namespace {

constexpr size_t kTemplateBuf = 2048;
// A filled URL, header or body is sized to its content up to this bound:
// far above any subject, even one whose every byte is percent-encoded.
constexpr size_t kMaxFilled = 64 * 1024;

using Pairs = std::vector<std::pair<std::string, std::string>>;

using sysnotify::utils::ReplaceAll;

// A copy of text cut to max bytes; a cut is logged.
std::string Cut(const std::string &text, size_t max, const char *what, const std::string &provider)
{
    if (text.size() <= max)
        return text;
    BRAX_LOG(LOG_WARNING, "%s:%d The %s of %s (%d bytes) is longer than %d bytes and was cut", what,
             provider.c_str(), static_cast<int>(text.size()), static_cast<int>(max));
    return text.substr(0, max);
}

// The values of one position of the request: the three old keys, and the
// notification's fields with the level, all in the position's form.
struct Filling {
    Values legacy;  // "@@FULLTEXT@@", "@@PREFIX@@", "@@TEXT@@"
    Values all;     // those and the field placeholders
    std::string level;
    std::function<std::string(const std::string &)> form;
};

// Fills the template (cut to 2047 bytes). A template that names only the
// old keys gets them in ascending key order, as it always did; one that
// names a field placeholder or a level table is filled in one pass.
// 0, or -1 (template unchanged) when the result exceeds its bound.
int ReplaceParam(std::string &tmpl, const Filling &values, const char *what, const std::string &provider)
{
    std::string filled = Cut(tmpl, kTemplateBuf - 1, what, provider);
    if (UsesNotificationPlaceholders(filled)) {
        filled = FillOnce(filled, values.all, values.level, values.form);
        if (filled.size() > kMaxFilled) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to replace the placeholders: the %s of %s exceeds %d bytes", what,
                     provider.c_str(), static_cast<int>(kMaxFilled));
            return -1;
        }
        tmpl = filled;
        return 0;
    }
    for (const auto &kv : values.legacy) {
        ReplaceAll(filled, kv.first, kv.second);
        if (filled.size() > kMaxFilled) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to replace [%s]: the %s of %s exceeds %d bytes", kv.first.c_str(), what,
                     provider.c_str(), static_cast<int>(kMaxFilled));
            return -1;
        }
    }
    tmpl = filled;
    return 0;
}

// The message as it goes into one kind of template. The separator that
// replaces the spaces is written as the provider configured it, so it is
// never encoded with the text around it.
struct Composed {
    std::vector<std::string> pieces;  // the text split at its spaces, carriage returns removed
    std::string sepchar;
    std::string prefix;  // JSON-escaped, parameters filled in
    Notification fields;

    // json: the text for a JSON document; encode: percent-encoded for a
    // URL or a form body.
    Filling Values(bool json, bool encode) const
    {
        auto form = [json, encode](const std::string &s) {
            const std::string e = json ? sysnotify::utils::JsonEscape(s) : s;
            return encode ? sysnotify::utils::UrlEncode(e) : e;
        };
        std::string sep = json ? sysnotify::utils::JsonEscape(sepchar) : sepchar;
        if (encode)
            sep = sysnotify::utils::UrlSeparator(sep);
        std::string text;
        for (size_t i = 0; i < pieces.size(); ++i)
            text += (i ? sep : "") + form(pieces[i]);
        const std::string lead = prefix + (json ? "\\n" : "\n");
        const auto enc = [&](const std::string &s) {
            return encode ? sysnotify::utils::UrlEncode(s) : s;
        };
        Filling f;
        f.legacy = {{"@@FULLTEXT@@", enc(lead) + text}, {"@@PREFIX@@", enc(prefix)}, {"@@TEXT@@", text}};
        f.all = NotificationValues(fields, form);
        f.all.insert(f.legacy.begin(), f.legacy.end());
        f.level = fields.level;
        f.form = form;
        return f;
    }
};

// Raw values for the header; a control byte of a value that the template
// uses becomes a space there.
Filling HeaderValues(const Composed &c, const std::string &tmpl)
{
    Filling f = c.Values(false, false);
    for (Values *values : {&f.legacy, &f.all})
        for (auto &kv : *values)
            if (tmpl.find(kv.first) != std::string::npos)
                kv.second = sysnotify::utils::HeaderSafeValue(kv.second, kv.first);
    f.form = [](const std::string &s) { return sysnotify::utils::HeaderSafeValue(s, "@@LEVEL:@@"); };
    return f;
}

// An empty list gives {} and not null. Of two equal keys the later value stays.
Json::Value ParamsJson(const Pairs &params)
{
    Json::Value js(Json::objectValue);
    for (const auto &kv : params)
        js[kv.first] = kv.second;
    return js;
}

// One notification as every provider gets it.
struct Message {
    std::string subject;
    Notification fields;
};

std::string ResendText(const std::string &provider, const Message &m, const Pairs &params)
{
    Json::Value js(Json::objectValue);
    js["tag"] = m.fields.tag;
    js["provider"] = provider;
    js["subject"] = m.subject;
    js["params"] = ParamsJson(params);
    // The fields a template may name, so that a retry sends what the first
    // try sent (the same send id: a service that takes it as an idempotency
    // key never shows the message twice).
    js["title"] = m.fields.title;
    js["level"] = m.fields.level;
    js["category"] = m.fields.category;
    js["desktop"] = m.fields.desktop;
    js["time"] = m.fields.time;
    js["sendId"] = m.fields.sendId;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, js);
}

// The local time with its offset from UTC, "2027-01-04T15:18:48+01:00".
std::string LocalIsoTime(time_t when)
{
    struct tm tm;
    localtime_r(&when, &tm);
    char stamp[32], zone[8];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
    std::strftime(zone, sizeof(zone), "%z", &tm);  // "+0100"
    std::string offset = zone;
    if (offset.size() == 5)
        offset.insert(3, ":");
    return std::string(stamp) + offset;
}

std::string HostName()
{
    char host[256] = "";
    return BRAXNotifyGetHostname(host, sizeof(host)) == 0 ? host : "";
}

std::string Field(const char *value) { return value ? value : ""; }

Message NewMessage(const NString &n)
{
    Message m;
    m.subject = WithDeliveryNote(n.subject, "\n");
    m.fields.tag = Field(n.tag);
    m.fields.title = Field(n.title);
    m.fields.level = Field(n.level);
    m.fields.category = Field(n.category);
    m.fields.desktop = n.desktop && *n.desktop ? n.desktop : n.subject;
    m.fields.time = LocalIsoTime(std::time(nullptr));
    m.fields.sendId = journal::CurrentSendId();
    if (m.fields.sendId.empty())
        m.fields.sendId = journal::NewSendId();
    return m;
}

// The text and title cut to what the provider's service takes.
void FitToService(const std::string &type, std::string &text, Notification &fields)
{
    const TextLimits limits = LimitsOf(type);
    fields.title = Shorten(Literal(type, fields.title), limits.title, limits.inBytes);
    size_t textMax = limits.text;
    if (limits.titleInText && textMax > 0) {
        // The title, its markup and the line end take up to six characters more.
        const size_t title = Length(fields.title, limits.inBytes) + 6;
        textMax = textMax > title ? textMax - title : 1;
    }
    const std::string literal = Literal(type, text);
    const std::string cut = Shorten(literal, textMax, limits.inBytes);
    if (cut.size() != literal.size())
        BRAX_LOG(LOG_NOTICE, "%s:%d The text for %s was shortened to %d characters", type.c_str(),
                 static_cast<int>(textMax));
    text = cut;
}

// Composes and sends the message for one provider; a as the outcome. 0 or -1.
int Deliver(const BRAXWEBHOOKPROVIDER &provider, const Message &m, const Pairs *params, Attempt &a)
{
    std::string url = provider.url_template;
    std::string header = provider.req_header;
    std::string body = provider.req_param;
    const bool jsonBody = sysnotify::utils::IsJsonTemplate(body);

    Composed c;
    c.fields = m.fields;
    c.fields.host = HostName();
    std::string text = m.subject;
    ReplaceAll(text, "\r", "");
    FitToService(provider.type, text, c.fields);
    c.pieces = sysnotify::utils::SplitAtSpaces(text);
    // A carriage return in the separator goes too: the spaces are replaced
    // first, then every carriage return of the result is removed.
    c.sepchar = provider.sepchar;
    ReplaceAll(c.sepchar, "\r", "");
    std::string prefix = provider.prefix;
    if (params)
        for (const auto &kv : *params)
            ReplaceAll(prefix, kv.first, kv.second);
    const std::string quoted = Json::valueToQuotedString(Utf8Mend(prefix).c_str());
    c.prefix = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : "";
    a.stage = "compose";

    if (ReplaceParam(url, c.Values(false, true), "URL template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace url in BRAXSmsReplaceParam()");
        a.detail = "the URL exceeds its bound";
        return -1;
    }
    if (ReplaceParam(header, HeaderValues(c, header), "header template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace header in BRAXSmsReplaceParam()");
        a.detail = "the header exceeds its bound";
        return -1;
    }
    if (ReplaceParam(body, c.Values(jsonBody, provider.type == "chat"), "body template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace param in BRAXSmsReplaceParam()");
        a.detail = "the body exceeds its bound";
        return -1;
    }
    if (provider.req_method.empty() || url.empty()) {
        BRAX_LOG(LOG_ERR, "%s:%d NULL arguments is not allowed in BRAXWebhookExecCurl");
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL on %s", provider.name.c_str());
        a.detail = provider.req_method.empty() ? "no request method" : "no URL template";
        return -1;
    }
    sysnotify::utils::HttpOutcome outcome;
    int rc = sysnotify::utils::ExecRequest(provider.req_method.c_str(), url.c_str(), header.c_str(), body.c_str(),
                                           &outcome, true);
    a.sent = outcome.sent;
    a.stage = outcome.stage;
    a.detail = outcome.detail;
    a.transient = outcome.transient;
    ReadAnswer(provider.type, outcome, a);
    if (rc == 0 && !a.sent)
        rc = -1;
    if (rc != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL on %s", provider.name.c_str());
        return -1;
    }
    return 0;
}

// The provider as every report names it: its name and host, never the path.
std::string Target(const BRAXWEBHOOKPROVIDER &provider)
{
    return provider.name + " (" + sysnotify::utils::UrlHost(provider.url_template) + ")";
}

Attempt NewAttempt(const BRAXWEBHOOKPROVIDER &provider, const Message &m, const Pairs *params)
{
    Attempt a;
    a.channel = "webhook";
    a.target = Target(provider);
    a.tag = m.fields.tag;
    a.resend = ResendText(provider.name, m, params ? *params : Pairs());
    return a;
}

// One provider's delivery, reported as one attempt. 0 or -1.
int SendToProvider(const BRAXWEBHOOKPROVIDER &provider, const Message &m, const Pairs *params)
{
    AttemptTimer timer;
    Attempt a = NewAttempt(provider, m, params);
    const int rc = Deliver(provider, m, params, a);
    a.durationMs = timer.ElapsedMs();
    ReportAttempt(a);
    return rc;
}

// The caller's parameters in the map's own order; false when the key list
// cannot be made (then no placeholder is filled from them).
bool ListParams(SzHash **ppParams, Pairs &out)
{
    // No table means no parameters, which is a success with an empty list.
    if (!ppParams || !*ppParams)
        return true;
    ListPtr keys(BLIBCSzListAlloc(512));
    if (!keys) {
        BRAX_LOG(LOG_ERR, "%s:%d %s(%d)BLIBCSzListAlloc failed, reason=%m", BRAX_SRC, __LINE__);
        return false;
    }
    // The enumeration gets the address of the list pointer, so ownership is let go for the call
    // and taken back from whatever pointer stands there afterwards.
    SzList *raw = keys.release();
    int n = BLIBCSzHashEnumKey(*ppParams, &raw);
    keys.reset(raw);
    // A count of zero or less skips the loop and leaves the list empty.
    for (int i = 0; i < n; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(*ppParams, key) : nullptr;
        // A key without a value is left out, so its placeholder stays in the prefix as written.
        if (key && value)
            out.emplace_back(key, value);
    }
    return true;
}

void SendMessage(NString *pNString, SzHash **ppParams, const char *szProvider, int blocking)
{
    if (blocking == 0) {
        RunDetached(BRAX_HERE, [&] { SendMessage(pNString, ppParams, szProvider, 1); });
        return;
    }
    if (!NStringSendable(pNString, BRAX_HERE))
        return;
    journal::SendScope send;  // the send id of a notification sent by itself
    BRAXWEBHOOKCONF conf(BRAX_WEBHOOK_CONF_FILE);
    conf.readProviders();
    Pairs params;
    const bool listed = ListParams(ppParams, params);
    const Message m = NewMessage(*pNString);
    if (szProvider) {
        BRAXWEBHOOKPROVIDER provider = conf.getProvider(szProvider);
        if (!provider.name.empty())
            SendToProvider(provider, m, listed ? &params : nullptr);
        return;
    }
    for (const auto &entry : conf.getProviders())
        SendToProvider(entry.second, m, listed ? &params : nullptr);
}

void SendMessageByTag(const char *szTag, const char *szTextsDir, SzHash **ppParams, const char *szProvider,
                      int blocking)
{
    NStringPtr record(BRAXNotifyStringNew());
    if (!record) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return;
    }
    std::string path, dir;
    if (!brax::TextsFile(szTextsDir, brax::MailLang().c_str(), path, dir))
        return;

    SzHash *local = nullptr;
    auto freeLocal = OnScopeExit([&] { BLIBCSzHashFree(local); });
    if (!ppParams) {
        local = BLIBCSzHashAlloc(512);
        if (!local) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashAlloc failed.(%X)", BLIBCErrGet());
            return;
        }
        ppParams = &local;
    }
    if (BRAXNotifyStringGet(path.c_str(), szTag, ppParams, record.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d get tag(%s) from %s failed", szTag ? szTag : "(null)", path.c_str());
        return;
    }
    SendMessage(record.get(), ppParams, szProvider, blocking);
}

}  // namespace

std::vector<Attempt> PlannedAttempts(const std::string &tag)
{
    BRAXWEBHOOKCONF conf(BRAX_WEBHOOK_CONF_FILE);
    conf.readProviders();
    std::vector<Attempt> out;
    for (const auto &entry : conf.getProviders()) {
        Attempt a;
        a.channel = "webhook";
        a.target = Target(entry.second);
        a.tag = tag;
        out.push_back(a);
    }
    return out;
}

bool WebhookResend(const std::string &resendJson, Attempt *out)
{
    Attempt local;
    Attempt &a = out ? *out : local;
    a = Attempt();
    a.channel = "webhook";
    a.stage = "compose";
    Json::Value js;
    if (!json::Parse(resendJson, js) || !js.isObject() || !js["provider"].isString() || !js["subject"].isString() ||
        !js["tag"].isString() || !(js["params"].isObject() || js["params"].isNull())) {
        a.detail = "not a webhook resend text";
        return false;
    }
    BRAXWEBHOOKCONF conf(BRAX_WEBHOOK_CONF_FILE);
    conf.readProviders();
    const BRAXWEBHOOKPROVIDER provider = conf.getProvider(js["provider"].asString());
    if (provider.name.empty()) {
        a.target = js["provider"].asString();
        a.tag = js["tag"].asString();
        a.detail = "the provider is no longer configured";
        return false;
    }
    Pairs params;
    for (const std::string &key : js["params"].getMemberNames())
        if (js["params"][key].isString())
            params.emplace_back(key, js["params"][key].asString());
    // A text written before the fields were kept has none of them.
    const auto text = [&js](const char *key) { return js[key].isString() ? js[key].asString() : ""; };
    Message m;
    m.subject = js["subject"].asString();
    m.fields.tag = js["tag"].asString();
    m.fields.title = text("title");
    m.fields.level = text("level");
    m.fields.category = text("category");
    m.fields.desktop = js["desktop"].isString() ? js["desktop"].asString() : m.subject;
    m.fields.time = text("time");
    m.fields.sendId = text("sendId");
    AttemptTimer timer;
    a = NewAttempt(provider, m, &params);
    Deliver(provider, m, &params, a);
    a.durationMs = timer.ElapsedMs();
    return a.sent;
}

}  // namespace brax::webhook

extern "C" {

void BRAXWebhookSendMessage(NString *pNString, SzHash **ppParams, const char *szProvider, int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { brax::webhook::SendMessage(pNString, ppParams, szProvider, blocking); });
}

// Looks the text up by tag and sends it as BRAXWebhookSendMessage does. A null szTextsDir selects
// the cached or built-in texts, and a null ppParams is replaced by an empty table for the call.
void BRAXWebhookSendMessageByTag(const char *szTag, const char *szTextsDir, SzHash **ppParams,
                                 const char *szProvider, int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        brax::webhook::SendMessageByTag(szTag, szTextsDir, ppParams, szProvider, blocking);
    });
}

}  // extern "C"
