// SMS delivery through the provider's HTTP interface (version 2): rate
// limit, the text in the provider's form, one request per phone.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <iconv.h>
#include <json/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/delivery_note.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/names.h"
#include "common/attempt.h"
#include "common/utf8.h"
#include "sms_resend.h"
#include "sms_send_internal.h"
#include "utils/http_request.h"
#include "utils/json_escape.h"
#include "utils/json_io.h"
#include "utils/request_text.h"

namespace brax::sms {

std::string UnicodeForm(const std::string &input)
{
    // Invalid sequences would stop the conversion: each becomes U+FFFD.
    const std::string text = Utf8Mend(input);
    iconv_t cd = ::iconv_open("UTF-16BE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open the UTF-16BE conversion (%m)");
        return input;
    }
    auto closeCd = OnScopeExit([&] { ::iconv_close(cd); });
    std::string utf16(2 * text.size() + 2, '\0');
    std::string in = text;
    char *inp = &in[0];
    size_t inLeft = in.size();
    char *out = &utf16[0];
    size_t outLeft = utf16.size();
    if (::iconv(cd, &inp, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to convert the SMS text to UTF-16BE (%m)");
        return input;
    }
    utf16.resize(utf16.size() - outLeft);
    std::string hex;
    hex.reserve(2 * utf16.size());
    for (unsigned char c : utf16) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned>(c));
        hex += digits;
    }
    return hex;
}

std::string SmsResendText(const std::string &tag, const std::string &text, const std::string &sep,
                          const std::string &phone, int kind)
{
    Json::Value js(Json::objectValue);
    js["tag"] = tag;
    js["text"] = text;
    js["separator"] = sep;
    js["phone"] = phone;
    js["kind"] = kind;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, js);
}

std::string UrlPhone(const std::string &phone)
{
    std::string out;
    for (unsigned char c : phone) {
        if (c >= '0' && c <= '9') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string MaskPhone(const std::string &phone)
{
    std::string masked = phone;
    for (size_t i = 0; i + 3 < masked.size(); ++i)
        masked[i] = '*';
    return masked;
}

std::string FormPhone(const char *szPhone, int phoneFormat, int index)
{
    const std::string stored = szPhone ? szPhone : "";
    bool plus = phoneFormat == 1;
    if (phoneFormat != 0 && phoneFormat != 1) {
        char szPrefix[8] = "";
        int ret = BLIBCFileGetKeyValue(BLIBC_INFO_FILE, index == 1 ? "sms_phone1_prefix" : "sms_phone2_prefix",
                                       szPrefix, sizeof(szPrefix));
        plus = !(ret >= 1 && szPrefix[0] == '\0');
    }
    std::string phone = plus ? "+" + stored : stored;
    if (phone.size() > 63) {
        BRAX_LOG(LOG_WARNING, "%s:%d Phone %d does not fit 64 bytes and was cut", index);
        phone.resize(63);
    }
    return phone;
}

bool ReadMailLang(std::string &lang)
{
    char szLang[8] = "";
    if (BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "maillang", szLang, sizeof(szLang)) <= 0 || !szLang[0])
        return false;
    lang = szLang;
    return true;
}

namespace {

constexpr size_t kTemplateBuf = 2048;
constexpr size_t kTextBuf = 1024;
// A filled URL, header or body is sized to its content up to this bound,
// which holds the longest text (1023 bytes) in any form: each byte
// percent-encoded, or the Unicode form's four hexadecimal digits per
// character, beside a template of up to 2047 bytes.
constexpr size_t kMaxRequestText = 8 * 1024;

// The settings of one send, copied out of a BRAXSMS_V2.
struct Setting : SettingBase {
    std::string reqMethod, reqHeader, reqParam, apiKey, sender;
};

bool CopySetting(const BRAXSMS_V2 &in, Setting &out)
{
    for (const char *sz : {in.szReqMethod, in.szReqHeader, in.szReqParam, in.szApiKey, in.szSender})
        if (!sz)
            return false;
    if (!CopyCommon(in, out))
        return false;
    out.reqMethod = in.szReqMethod;
    out.reqHeader = in.szReqHeader;
    out.reqParam = in.szReqParam;
    out.apiKey = in.szApiKey;
    out.sender = in.szSender;
    return true;
}

// The caller's record, or the settings as stored; false (logged) when
// neither gives a complete setting.
bool LoadSetting(const BRAXSMS_V2 *pSms, Setting &setting)
{
    if (ReadSetting(pSms, setting, CopySetting, BRAX_HERE))
        return true;
    SMS_LOG_WITH_ERR(kMsgSettingFailed);
    BRAX_LOG(LOG_ERR, "%s:%d get sms settings failed");
    return false;
}

// A template cut to its buffer (2047 bytes), the cut logged.
std::string CutTemplate(const std::string &text, const char *what)
{
    if (text.size() < kTemplateBuf)
        return text;
    BRAX_LOG(LOG_WARNING, "%s:%d The %s (%d bytes) does not fit %d bytes and was cut", what,
             static_cast<int>(text.size()), static_cast<int>(kTemplateBuf));
    return text.substr(0, kTemplateBuf - 1);
}

using sysnotify::utils::ReplaceAll;

void Fill(std::string &tmpl, const std::map<std::string, std::string> &values)
{
    for (const auto &kv : values)
        ReplaceAll(tmpl, kv.first, kv.second);
}

// The text of one SMS: its words, to be joined by the separator (the
// provider's sepchar for a tag's text, a space otherwise), so that the
// separator goes into a URL as the provider wrote it.
struct Message {
    std::string text;  // carriage returns removed
    std::string sep = " ";
};

struct Request {
    std::string url, header, body;
};

std::string Joined(const Message &m, const std::function<std::string(const std::string &)> &form,
                   const std::string &sep)
{
    std::string out;
    bool first = true;
    for (const auto &w : sysnotify::utils::SplitAtSpaces(m.text)) {
        out += (first ? "" : sep) + form(w);
        first = false;
    }
    return out;
}

// The request for one phone from the provider's templates.
Request Compose(const Setting &setting, const Message &m, const std::string &phone, bool unicode)
{
    namespace u = sysnotify::utils;
    const std::pair<const char *, const std::string *> values[] = {
        {"@@APIKEY@@", &setting.apiKey}, {"@@FROM@@", &setting.user}, {"@@ID@@", &setting.passwd},
        {"@@PASS@@", &setting.passwd},   {"@@SENDER@@", &setting.sender}, {"@@USER@@", &setting.user}};
    const auto same = [](const std::string &s) { return s; };
    const auto json = [](const std::string &s) { return u::JsonEscape(s); };

    Request r;
    r.url = CutTemplate(unicode ? setting.tmpl + "&unicode=1" : setting.tmpl, "request URL template");
    std::map<std::string, std::string> url;
    for (const auto &v : values)
        url[v.first] = u::UrlEncode(*v.second);
    url["@@TEXT@@"] = Joined(m, u::UrlEncode, u::UrlSeparator(m.sep));
    Fill(r.url, url);
    ReplaceAll(r.url, "@@PHONE@@", UrlPhone(phone));

    r.header = CutTemplate(setting.reqHeader, "request header template");
    std::map<std::string, std::string> header;
    for (const auto &v : values)
        header[v.first] = *v.second;
    header["@@TEXT@@"] = Joined(m, same, m.sep);
    header["@@PHONE@@"] = phone;
    for (auto &kv : header)
        if (r.header.find(kv.first) != std::string::npos)
            kv.second = u::HeaderSafeValue(kv.second, kv.first);
    // "@@PHONE@@" is filled last, as in the URL: a value never brings one in.
    const std::string headerPhone = header["@@PHONE@@"];
    header.erase("@@PHONE@@");
    Fill(r.header, header);
    ReplaceAll(r.header, "@@PHONE@@", headerPhone);

    // Values put into a JSON body are JSON-escaped, so that the text keeps
    // the body valid and cannot add members to it.
    const bool jsonBody = u::IsJsonTemplate(setting.reqParam);
    r.body = CutTemplate(setting.reqParam, "request body template");
    std::map<std::string, std::string> body;
    for (const auto &v : values)
        body[v.first] = jsonBody ? json(*v.second) : *v.second;
    body["@@TEXT@@"] = jsonBody ? json(Joined(m, same, m.sep)) : Joined(m, same, m.sep);
    Fill(r.body, body);
    ReplaceAll(r.body, "@@PHONE@@", jsonBody ? json(phone) : phone);
    return r;
}

size_t Excess(const Request &r)
{
    size_t excess = 0;
    for (const std::string *s : {&r.url, &r.header, &r.body})
        if (s->size() > kMaxRequestText)
            excess = std::max(excess, s->size() - kMaxRequestText);
    return excess;
}

// The request for one phone, its text shortened (at a character boundary)
// when the filled URL, header or body would exceed kMaxRequestText.
Request ComposeFitting(const Setting &setting, Message m, const std::string &phone, bool unicode)
{
    Request r = Compose(setting, m, phone, unicode);
    const size_t original = m.text.size();
    while (Excess(r) > 0 && !m.text.empty()) {
        // A byte of text takes at most three in a URL (six in a JSON body).
        size_t drop = std::max<size_t>(1, (Excess(r) + 5) / 6);
        size_t keep = m.text.size() > drop ? m.text.size() - drop : 0;
        keep = unicode ? keep / 4 * 4 : Utf8Cut(m.text, keep);
        m.text.resize(keep);
        r = Compose(setting, m, phone, unicode);
    }
    if (m.text.size() != original)
        BRAX_LOG(LOG_WARNING, "%s:%d The SMS text was cut from %d to %d bytes so that the request fits %d bytes",
                 static_cast<int>(original), static_cast<int>(m.text.size()), static_cast<int>(kMaxRequestText));
    return r;
}

std::string WithoutCarriageReturns(const std::string &text)
{
    std::string s;
    for (char c : text)
        if (c != '\r')
            s += c;
    return s;
}

// The subject cut to the text buffer (1023 bytes) at a character boundary,
// so that the cut never leaves half a character; the cut is logged.
std::string CutText(const char *szText)
{
    const std::string text = szText ? szText : "";
    if (text.size() < kTextBuf)
        return text;
    BRAX_LOG(LOG_WARNING, "%s:%d The SMS text (%d bytes) does not fit %d bytes and was cut",
             static_cast<int>(text.size()), static_cast<int>(kTextBuf));
    return text.substr(0, Utf8Cut(text, kTextBuf - 1));
}

// The detail of a report with the account's secrets masked.
std::string MaskSecrets(std::string text, std::initializer_list<std::string> secrets)
{
    for (const std::string &secret : secrets)
        if (!secret.empty())
            ReplaceAll(text, secret, "********");
    return text;
}

// One request for one phone, reported as one attempt. 0 or -1.
int SendToPhone(const Setting &setting, const Message &m, const std::string &phone, bool unicode,
                const std::string &tag, int kind, Attempt *out)
{
    AttemptTimer timer;
    Attempt a;
    a.channel = "sms";
    a.target = MaskPhone(phone);
    a.tag = tag;
    a.resend = SmsResendText(tag, m.text, m.sep, phone, kind);
    Message wire = m;
    if (unicode) {
        wire.text = UnicodeForm(Joined(m, [](const std::string &w) { return w; }, m.sep));
        wire.sep = " ";
    }
    const Request r = ComposeFitting(setting, wire, phone, unicode);
    sysnotify::utils::HttpOutcome outcome;
    const int rc = sysnotify::utils::ExecRequest(setting.reqMethod.c_str(), r.url.c_str(), r.header.c_str(),
                                                 r.body.c_str(), &outcome);
    a.sent = outcome.sent;
    a.stage = outcome.stage;
    a.detail = MaskSecrets(outcome.detail, {setting.passwd, setting.apiKey});
    a.transient = outcome.transient;
    a.durationMs = timer.ElapsedMs();
    if (out)
        *out = a;
    else
        ReportAttempt(a);
    return rc;
}

// Sends the text to phone 1 and, when configured, phone 2.
// Why a setting cannot send at all ("" when it can): such a send is
// reported as skipped, not failed, and nothing is requested.
std::string Unusable(const Setting &setting)
{
    if (setting.provider.empty() || setting.tmpl.empty())
        return "no SMS provider is set";
    if (setting.phone1.empty())
        return "no phone number is set";
    return "";
}

// Named by its provider, the only part of the setting there may be.
Attempt Skipped(const Setting &setting, const std::string &tag, const std::string &why)
{
    Attempt a;
    a.channel = "sms";
    a.target = setting.provider.empty() ? "(no provider)" : setting.provider;
    a.tag = tag;
    a.outcome = "skipped";
    a.detail = why;
    return a;
}

void SendOne(const char *szText, const Message &message, const Setting &setting, const std::string &tag, int kind,
             int phoneFormat)
{
    const std::string unusable = Unusable(setting);
    if (!unusable.empty()) {
        ReportAttempt(Skipped(setting, tag, unusable));
        return;
    }
    if (BRAXSmsIntervalCheck(setting.intervalEnabled, setting.interval, kind) != 0)
        return;
    const bool unicode = setting.provider == "clickatell";
    const std::string phone1 = FormPhone(setting.phone1.c_str(), phoneFormat, 1);
    const std::string phone2 = setting.phone2.empty() ? "" : FormPhone(setting.phone2.c_str(), phoneFormat, 2);
    if (!szText) {
        BRAX_LOG(LOG_ERR, "%s:%d pSmsSetting or szContent is NULL");
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS Params");
        return;
    }
    if (SendToPhone(setting, message, phone1, unicode, tag, kind, nullptr) < 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL GET on phone1");
    if (!setting.phone2.empty() && SendToPhone(setting, message, phone2, unicode, tag, kind, nullptr) < 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL GET on phone2");
}

void SysNotifySms(NString *pNString, int blocking, int phoneFormat)
{
    if (blocking == 0) {
        RunDetached(BRAX_HERE, [&] { SysNotifySms(pNString, 1, phoneFormat); });
        return;
    }
    if (!NStringSendable(pNString, BRAX_HERE))
        return;
    Setting setting;
    if (!LoadSetting(nullptr, setting))
        return;
    // The subject goes as the dispatcher filled it: no separator.
    Message m;
    m.text = WithoutCarriageReturns(CutText(WithDeliveryNote(pNString->subject, "\n", kTextBuf - 1).c_str()));
    SendOne(pNString->subject, m, setting, pNString->tag ? pNString->tag : "", kKindManagement, phoneFormat);
}

void SendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS_V2 *pSms, int kind, int phoneFormat)
{
    Setting setting;
    if (!LoadSetting(pSms, setting))
        return;
    std::string lang = brax::kDefaultLang;
    if (setting.provider == "clickatell" || setting.provider == "clickatell-2017")
        ReadMailLang(lang);
    CPtr<char> text(static_cast<char *>(std::calloc(kTextBuf, 1)));
    if (!text) {
        BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
        return;
    }
    // The text is read with its spaces; the provider's separator takes their
    // place when the request is composed.
    if (BRAXSmsReadByTagAndConvert(lang.c_str(), szTag, " ", text.get(), static_cast<int>(kTextBuf), ppHashParam,
                                   setting.hasTextDir ? setting.textDir.c_str() : nullptr) != 0) {
        SMS_LOG_WITH_ERR(kMsgContentFailed);
        return;
    }
    Message m;
    m.text = WithoutCarriageReturns(text.get());
    m.sep = setting.sepChar;
    SendOne(text.get(), m, setting, szTag ? szTag : "", kind, phoneFormat);
}

}  // namespace

std::vector<Attempt> PlannedAttempts(const std::string &tag, int phoneFormat)
{
    Setting setting;
    if (!LoadSetting(nullptr, setting))
        return {Skipped(setting, tag, "the SMS settings cannot be read")};
    const std::string unusable = Unusable(setting);
    if (!unusable.empty())
        return {Skipped(setting, tag, unusable)};
    std::vector<Attempt> out;
    for (int index : {1, 2}) {
        const std::string &stored = index == 1 ? setting.phone1 : setting.phone2;
        if (stored.empty())
            continue;
        Attempt a;
        a.channel = "sms";
        a.target = MaskPhone(FormPhone(stored.c_str(), phoneFormat, index));
        a.tag = tag;
        out.push_back(a);
    }
    return out;
}

bool SmsResend(const std::string &resendJson, Attempt *out)
{
    Attempt local;
    Attempt &a = out ? *out : local;
    a = Attempt();
    a.channel = "sms";
    a.stage = "compose";
    Json::Value js;
    if (!json::Parse(resendJson, js) || !js.isObject() ||
        !js["text"].isString() || !js["separator"].isString() || !js["phone"].isString() || !js["tag"].isString() ||
        !js["kind"].isInt()) {
        a.detail = "not an SMS resend text";
        return false;
    }
    a.target = MaskPhone(js["phone"].asString());
    a.tag = js["tag"].asString();
    Setting setting;
    if (!LoadSetting(nullptr, setting)) {
        a.detail = "the SMS settings cannot be read";
        return false;
    }
    Message m;
    m.text = js["text"].asString();
    m.sep = js["separator"].asString();
    SendToPhone(setting, m, js["phone"].asString(), setting.provider == "clickatell", a.tag, js["kind"].asInt(), &a);
    return a.sent;
}

}  // namespace brax::sms

extern "C" {

void BRAXSysNotifySms(NString *pNString, int blocking, int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { brax::sms::SysNotifySms(pNString, blocking, phoneFormat); });
}

void BRAXSmsSendMessage_v2(const char *szTag, SzHash **ppHashParam, const BRAXSMS_V2 *pSms, int kind,
                           int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
}

void BRAXSmsSendMessageWithoutBlock_v2(const char *szTag, SzHash **ppHashParam, const BRAXSMS_V2 *pSms,
                                       int kind, int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        if (!szTag || !*szTag)
            return;
        brax::RunDetached(BRAX_HERE, [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
    });
}

}  // extern "C"
