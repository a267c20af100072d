// SMS delivery through the provider's HTTP interface (version 2): rate
// limit, the text in the provider's form, one request per phone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <iconv.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/names.h"
#include "sms_send_internal.h"
#include "utils/json_escape.h"

namespace brax::sms {

void ToUnicodeForm(CPtr<char> &text)
{
    const size_t n = std::strlen(text.get());
    iconv_t cd = ::iconv_open("UTF-16BE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return;
    auto closeCd = OnScopeExit([&] { ::iconv_close(cd); });
    CPtr<char> utf16(static_cast<char *>(std::calloc(2 * n + 1, 1)));
    CPtr<char> hex(static_cast<char *>(std::calloc(5 * n + 1, 1)));
    if (!utf16 || !hex)
        return;
    char *in = text.get();
    size_t inLeft = n;
    char *out = utf16.get();
    size_t outLeft = 2 * n + 1;
    if (::iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
        std::printf("Error:%s, %d\n", std::strerror(errno), errno);
        return;
    }
    const size_t bytes = static_cast<size_t>(out - utf16.get());
    for (size_t i = 0; i < bytes; ++i)
        std::snprintf(hex.get() + 2 * i, 3, "%02X", static_cast<unsigned>(static_cast<unsigned char>(utf16.get()[i])));
    text = std::move(hex);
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

constexpr size_t kRequestBuf = 2048;
constexpr size_t kTextBuf = 1024;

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

// Copies text into a zeroed buffer of cb bytes; a text that does not fit
// is cut to cb - 1 bytes, and that is logged.
void CopyCut(char *buf, size_t cb, const std::string &text, const char *what)
{
    std::memset(buf, 0, cb);
    size_t n = text.size();
    if (n > cb - 1) {
        BRAX_LOG(LOG_WARNING, "%s:%d The %s (%d bytes) does not fit %d bytes and was cut", what,
                 static_cast<int>(n), static_cast<int>(cb));
        n = cb - 1;
    }
    std::memcpy(buf, text.data(), n);
}

// Fills the buffer (kRequestBuf bytes) with the set's values, in ascending
// key order; raw or URL-encoded as the set's switch says.
int ReplaceParam(char *buf, sysnotify::utils::Params &params)
{
    for (const auto &kv : params.getParams()) {
        if (BLIBCStrReplace(buf, kv.first.c_str(), kv.second.c_str(), 0, static_cast<int>(kRequestBuf)) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to replace [%s] [0x%04X %s:%d]", kv.first.c_str(), BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
            return -1;
        }
    }
    return 0;
}

// One request for one phone: "@@PHONE@@" filled into copies of the
// templates (the plus sign as %2B in the URL), then the request. 0 or -1.
int SmsExecCurl(const char *szMethod, const char *szUrl, const char *szHeader, const char *szBody,
                const char *szPhone, bool jsonBody)
{
    if (!szMethod || !szUrl || !szHeader || !szBody || !szPhone) {
        BRAX_LOG(LOG_ERR, "%s:%d NULL arguments is not allowed in BRAXSmsExecCurl");
        return -1;
    }
    char url[kRequestBuf], header[kRequestBuf], body[kRequestBuf], phone[65];
    CopyCut(url, sizeof(url), szUrl, "request URL");
    CopyCut(header, sizeof(header), szHeader, "request header");
    CopyCut(body, sizeof(body), szBody, "request body");
    CopyCut(phone, sizeof(phone), szPhone, "phone number");
    const std::string bodyPhone = jsonBody ? sysnotify::utils::JsonEscape(szPhone) : std::string(szPhone);
    if (BLIBCStrReplace(phone, "+", "%2B", 0, sizeof(phone)) < 0) {
        SMS_LOG_WITH_ERR(kMsgPlusFailed);
        return -1;
    }
    if (BLIBCStrReplace(url, "@@PHONE@@", phone, 0, sizeof(url)) < 0) {
        SMS_LOG_WITH_ERR(kMsgUrlFailed);
        return -1;
    }
    if (BLIBCStrReplace(header, "@@PHONE@@", szPhone, 0, sizeof(header)) < 0) {
        SMS_LOG_WITH_ERR("%s:%d Failed to replace header.[0x%04X %s:%d]");
        return -1;
    }
    if (BLIBCStrReplace(body, "@@PHONE@@", bodyPhone.c_str(), 0, sizeof(body)) < 0) {
        SMS_LOG_WITH_ERR("%s:%d Failed to replace body parameter.[0x%04X %s:%d]");
        return -1;
    }
    return BRAXNotifyExecCurl(szMethod, url, header, body);
}

std::string WithoutCarriageReturns(const char *sz)
{
    std::string s;
    for (const char *p = sz; *p; ++p)
        if (*p != '\r')
            s += *p;
    return s;
}

// Sends the text to phone 1 and, when configured, phone 2.
void SendOne(CPtr<char> &text, const Setting &setting, int kind, int phoneFormat)
{
    CPtr<char> url(static_cast<char *>(std::calloc(kRequestBuf, 1)));
    CPtr<char> header(static_cast<char *>(std::calloc(kRequestBuf, 1)));
    CPtr<char> body(static_cast<char *>(std::calloc(kRequestBuf, 1)));
    if (!url || !header || !body) {
        BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
        return;
    }
    if (BRAXSmsIntervalCheck(setting.intervalEnabled, setting.interval, kind) != 0)
        return;

    const bool unicode = setting.provider == "clickatell";
    if (unicode && text)
        ToUnicodeForm(text);
    const std::string phone1 = FormPhone(setting.phone1.c_str(), phoneFormat, 1);
    const std::string phone2 = setting.phone2.empty() ? "" : FormPhone(setting.phone2.c_str(), phoneFormat, 2);
    CopyCut(url.get(), kRequestBuf, unicode ? setting.tmpl + "&unicode=1" : setting.tmpl, "request URL template");
    if (!text) {
        BRAX_LOG(LOG_ERR, "%s:%d pSmsSetting or szContent is NULL");
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS Params");
        return;
    }

    const std::string message = WithoutCarriageReturns(text.get());
    sysnotify::utils::Params params;
    params.setParam("@@USER@@", setting.user);
    params.setParam("@@PASS@@", setting.passwd);
    params.setParam("@@FROM@@", setting.user);
    params.setParam("@@ID@@", setting.passwd);
    params.setParam("@@TEXT@@", message);
    params.setParam("@@APIKEY@@", setting.apiKey);
    params.setParam("@@SENDER@@", setting.sender);

    params.urlEncodeEnabled = true;
    if (ReplaceParam(url.get(), params) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXSmsReplaceParam()");
        return;
    }
    params.urlEncodeEnabled = false;
    CopyCut(header.get(), kRequestBuf, setting.reqHeader, "request header template");
    if (ReplaceParam(header.get(), params) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXSmsReplaceParam() request header.");
        return;
    }
    // Values put into a JSON body are JSON-escaped, so that the text keeps
    // the body valid and cannot add members to it.
    const bool jsonBody = sysnotify::utils::IsJsonTemplate(setting.reqParam);
    sysnotify::utils::Params bodyParams;
    if (jsonBody) {
        for (const auto &kv : params.getParams())
            bodyParams.setParam(kv.first, sysnotify::utils::JsonEscape(kv.second));
    }
    CopyCut(body.get(), kRequestBuf, setting.reqParam, "request body template");
    if (ReplaceParam(body.get(), jsonBody ? bodyParams : params) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXSmsReplaceParam() request body.");
        return;
    }

    const char *method = setting.reqMethod.c_str();
    if (SmsExecCurl(method, url.get(), header.get(), body.get(), phone1.c_str(), jsonBody) < 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL GET on phone1");
    if (!setting.phone2.empty() &&
        SmsExecCurl(method, url.get(), header.get(), body.get(), phone2.c_str(), jsonBody) < 0)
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
    CPtr<char> text(static_cast<char *>(std::calloc(kTextBuf, 1)));
    if (!text) {
        BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
        return;
    }
    CopyCut(text.get(), kTextBuf, pNString->subject, "SMS text");
    SendOne(text, setting, kKindManagement, phoneFormat);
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
    if (BRAXSmsReadByTagAndConvert(lang.c_str(), szTag, setting.sepChar.c_str(), text.get(),
                                   static_cast<int>(kTextBuf), ppHashParam,
                                   setting.hasTextDir ? setting.textDir.c_str() : nullptr) != 0) {
        SMS_LOG_WITH_ERR(kMsgContentFailed);
        return;
    }
    SendOne(text, setting, kind, phoneFormat);
}

}  // namespace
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
