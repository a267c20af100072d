// Webhook delivery: the notification's subject composed with each
// provider's prefix and filled into its URL, header and body templates, one
// HTTP request per provider.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/names.h"
#include "utils/json_escape.h"

namespace brax::webhook {
namespace {

constexpr size_t kTemplateBuf = 2048;
constexpr size_t kRequestBuf = 2049;
constexpr const char *kNotificationDir = brax::kCustomContentDir;

// Every occurrence of from in text replaced by to, left to right, inserted
// text not scanned again.
void ReplaceAll(std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty())
        return;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// A copy of text cut to max bytes; a cut is logged.
std::string Cut(const std::string &text, size_t max, const char *what, const std::string &provider)
{
    if (text.size() <= max)
        return text;
    BRAX_LOG(LOG_WARNING, "%s:%d The %s of %s (%d bytes) is longer than %d bytes and was cut", what,
             provider.c_str(), static_cast<int>(text.size()), static_cast<int>(max));
    return text.substr(0, max);
}

// Fills the template (cut to 2047 bytes) with the set's values in
// ascending key order. 0, or -1 with the template unchanged.
int ReplaceParam(std::string &tmpl, sysnotify::utils::Params &params, const char *what, const std::string &provider)
{
    char buf[kTemplateBuf] = "";
    const std::string cut = Cut(tmpl, kTemplateBuf - 1, what, provider);
    std::memcpy(buf, cut.data(), cut.size());
    for (const auto &kv : params.getParams()) {
        if (BLIBCStrReplace(buf, kv.first.c_str(), kv.second.c_str(), 0, static_cast<int>(kTemplateBuf)) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to replace [%s] [0x%04X %s:%d]", kv.first.c_str(), BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
            return -1;
        }
    }
    tmpl = buf;
    return 0;
}

int WebhookExecCurl(const std::string &method, const std::string &url, const std::string &header,
                    const std::string &body, const std::string &provider)
{
    if (method.empty() || url.empty()) {
        BRAX_LOG(LOG_ERR, "%s:%d NULL arguments is not allowed in BRAXWebhookExecCurl");
        return -1;
    }
    const std::string u = Cut(url, kRequestBuf - 1, "request URL", provider);
    const std::string h = Cut(header, kRequestBuf - 1, "request header", provider);
    const std::string b = Cut(body, kRequestBuf - 1, "request body", provider);
    return BRAXNotifyExecCurl(method.c_str(), u.c_str(), h.c_str(), b.c_str());
}

// Composes and sends the subject for one provider. 0 or -1.
int SendToProvider(const BRAXWEBHOOKPROVIDER &provider, const char *szSubject, SzHash **ppParams)
{
    std::string url = provider.url_template;
    std::string header = provider.req_header;
    std::string body = provider.req_param;
    sysnotify::utils::Params params;
    // JSON-escaped values for a body that is a JSON document.
    sysnotify::utils::Params jsonParams;
    const bool jsonBody = sysnotify::utils::IsJsonTemplate(body);

    std::string text = szSubject;
    ReplaceAll(text, " ", provider.sepchar);

    std::string prefix = provider.prefix;
    bool listed = true;
    if (ppParams && *ppParams) {
        ListPtr keys(BLIBCSzListAlloc(512));
        if (!keys) {
            BRAX_LOG(LOG_ERR, "%s:%d %s(%d)BLIBCSzListAlloc failed, reason=%m", BRAX_SRC, __LINE__);
            listed = false;
        } else {
            SzList *raw = keys.release();
            int n = BLIBCSzHashEnumKey(*ppParams, &raw);
            keys.reset(raw);
            for (int i = 0; i < n; ++i) {
                const char *key = BLIBCSzListGet(keys.get(), i);
                const char *value = key ? BLIBCSzHashGetValue(*ppParams, key) : nullptr;
                if (key && value)
                    ReplaceAll(prefix, key, value);
            }
        }
    }
    if (listed) {
        const std::string quoted = Json::valueToQuotedString(prefix.c_str());
        prefix = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : "";
        ReplaceAll(text, "\r", "");
        params.setParam("@@TEXT@@", text);
        params.setParam("@@PREFIX@@", prefix);
        params.setParam("@@FULLTEXT@@", prefix + "\n" + text);
        const std::string escaped = sysnotify::utils::JsonEscape(text);
        jsonParams.setParam("@@TEXT@@", escaped);
        jsonParams.setParam("@@PREFIX@@", prefix);
        jsonParams.setParam("@@FULLTEXT@@", prefix + "\\n" + escaped);
    }

    params.urlEncodeEnabled = true;
    if (ReplaceParam(url, params, "URL template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace url in BRAXSmsReplaceParam()");
        return -1;
    }
    params.urlEncodeEnabled = false;
    if (ReplaceParam(header, params, "header template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace header in BRAXSmsReplaceParam()");
        return -1;
    }
    sysnotify::utils::Params &bodyParams = jsonBody ? jsonParams : params;
    bodyParams.urlEncodeEnabled = provider.type == "chat";
    if (ReplaceParam(body, bodyParams, "body template", provider.name) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace param in BRAXSmsReplaceParam()");
        return -1;
    }
    if (WebhookExecCurl(provider.req_method, url, header, body, provider.name) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to exec CURL on %s", provider.name.c_str());
        return -1;
    }
    return 0;
}

void SendMessage(NString *pNString, SzHash **ppParams, const char *szProvider, int blocking)
{
    if (blocking == 0) {
        RunDetached(BRAX_HERE, [&] { SendMessage(pNString, ppParams, szProvider, 1); });
        return;
    }
    if (!NStringSendable(pNString, BRAX_HERE))
        return;
    BRAXWEBHOOKCONF conf(BRAX_WEBHOOK_CONF_FILE);
    conf.readProviders();
    if (szProvider) {
        BRAXWEBHOOKPROVIDER provider = conf.getProvider(szProvider);
        if (!provider.name.empty())
            SendToProvider(provider, pNString->subject, ppParams);
        return;
    }
    for (const auto &entry : conf.getProviders())
        SendToProvider(entry.second, pNString->subject, ppParams);
}

std::string StringsPath(const char *szTextsDir, const std::string &lang)
{
    char szPath[4096];
    if (!szTextsDir) {
        std::snprintf(szPath, sizeof(szPath), "%s%s/mails", brax::kCachedTextsDir, lang.c_str());
        if (BLIBCFileExist(szPath) == 0)
            std::snprintf(szPath, sizeof(szPath), "%s%s/mails", brax::kBuiltinTextsDir, lang.c_str());
    } else if (std::strcmp(szTextsDir, kNotificationDir) == 0) {
        std::snprintf(szPath, sizeof(szPath), "%s/mails", szTextsDir);
    } else {
        std::snprintf(szPath, sizeof(szPath), "%s/%s/mails", szTextsDir, lang.c_str());
    }
    return szPath;
}

void SendMessageByTag(const char *szTag, const char *szTextsDir, SzHash **ppParams, const char *szProvider,
                      int blocking)
{
    NStringPtr record(BRAXNotifyStringNew());
    if (!record) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return;
    }
    char szLang[8] = "";
    bool found = BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "maillang", szLang, sizeof(szLang)) > 0;
    if (!found && std::strcmp(szLang, "def") != 0)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. braxerr=[0x%04X]", BLIBCErrGet());
    const std::string lang = !found || std::strcmp(szLang, "def") == 0 ? brax::kDefaultLang : szLang;
    const std::string path = StringsPath(szTextsDir, lang);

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
}  // namespace brax::webhook

extern "C" {

void BRAXWebhookSendMessage(NString *pNString, SzHash **ppParams, const char *szProvider, int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { brax::webhook::SendMessage(pNString, ppParams, szProvider, blocking); });
}

void BRAXWebhookSendMessageByTag(const char *szTag, const char *szTextsDir, SzHash **ppParams,
                                 const char *szProvider, int blocking)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        brax::webhook::SendMessageByTag(szTag, szTextsDir, ppParams, szProvider, blocking);
    });
}

}  // extern "C"
