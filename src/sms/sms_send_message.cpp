// SMS delivery, version 1: the provider's URL template filled with raw
// values and fetched once per phone by the command-line client wget.
//
// The filled URL carries the account password, and a command line can be
// read by every local user, so wget reads the URL from a private file
// (mode 0600, removed afterwards) and never gets it as an argument.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "common/detach.h"
#include "common/edge.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "sms_send_internal.h"

namespace brax::sms {
namespace {

constexpr const char *kWget = "/usr/bin/wget";
constexpr size_t kUrlBuf = 2048;
constexpr size_t kTextBuf = 1024;

// The URL as a line of wget's input file: control characters (which would
// end the line or start another URL) percent-encoded; the rest as it is.
std::string InputLine(const char *szUrl)
{
    std::string line;
    for (const char *p = szUrl; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            line += hex;
        } else {
            line += *p;
        }
    }
    return line + "\n";
}

// The URL for the log: the password masked.
std::string Shown(std::string url, const std::string &passwd)
{
    if (passwd.empty())
        return url;
    for (size_t at = 0; (at = url.find(passwd, at)) != std::string::npos; at += 8)
        url.replace(at, passwd.size(), "********");
    return url;
}

// Fetches the URL once with wget, its answer discarded.
void Fetch(const char *szUrl, const std::string &passwd)
{
    char szTemplate[64];
    std::snprintf(szTemplate, sizeof(szTemplate), "/tmp/smsurl.%d.XXXXXX", static_cast<int>(::getpid()));
    std::string real = Path(szTemplate);
    UniqueFd fd(::mkostemp(&real[0], O_CLOEXEC));
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to create the URL file for wget (%m)");
        return;
    }
    auto removeFile = OnScopeExit([&] { ::unlink(real.c_str()); });
    if (::fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), InputLine(szUrl))) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to write the URL file for wget (%m)");
        return;
    }
    fd.reset();
    BRAX_LOG(LOG_DEBUG, "%s:%d %s %s", kWget, Shown(szUrl, passwd).c_str());
    const std::string caOption = "--ca-certificate=" + CaBundlePath();
    BLIBCExecl(kWget, BLIBC_EXEC_WAIT | BLIBC_EXEC_NULL_IN | BLIBC_EXEC_NULL_OUT | BLIBC_EXEC_NULL_ERR, "--no-config",
               "-q", "-O", "-", "--tries=1", "--timeout=30", "--max-redirect=0", caOption.c_str(), "-i",
               real.c_str(), "--", static_cast<char *>(nullptr));
}

// "@@PHONE@@" of the URL filled with the phone (its plus sign as %2B), then
// the fetch. false (logged) when the URL cannot be filled.
bool SendToPhone(char *url, const std::string &formed, const std::string &passwd)
{
    char phone[64];
    std::snprintf(phone, sizeof(phone), "%s", formed.c_str());
    if (BLIBCStrReplace(phone, "+", "%2B", 0, sizeof(phone)) < 0) {
        SMS_LOG_WITH_ERR(kMsgPlusFailed);
        return false;
    }
    if (BLIBCStrReplace(url, "@@PHONE@@", phone, 0, static_cast<int>(kUrlBuf)) <= 0) {
        SMS_LOG_WITH_ERR(kMsgUrlFailed);
        return false;
    }
    Fetch(url, passwd);
    return true;
}

void SendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind, int phoneFormat)
{
    CPtr<char> text(static_cast<char *>(std::calloc(kTextBuf, 1)));
    CPtr<char> url(static_cast<char *>(std::calloc(kUrlBuf, 1)));
    if (!text || !url) {
        BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
        return;
    }
    SettingBase setting;
    if (!ReadSetting(pSms, setting, CopyCommon<BRAXSMS>, BRAX_HERE)) {
        SMS_LOG_WITH_ERR(kMsgSettingFailed);
        return;
    }
    if (BRAXSmsIntervalCheck(setting.intervalEnabled, setting.interval, kind) != 0)
        return;

    std::string lang;
    if (!ReadMailLang(lang)) {
        SMS_LOG_WITH_ERR("%s:%d Failed to get maillang, use enu instead.[0x%04X %s:%d]");
        lang = brax::kDefaultLang;
    }
    const char *textDir = setting.hasTextDir ? setting.textDir.c_str() : nullptr;
    const bool unicode = setting.provider == "clickatell";
    int rc = BRAXSmsReadByTagAndConvert(unicode ? lang.c_str() : brax::kDefaultLang, szTag, unicode ? " " : setting.sepChar.c_str(),
                                        text.get(), static_cast<int>(kTextBuf), ppHashParam, textDir);
    if (rc != 0) {
        SMS_LOG_WITH_ERR(kMsgContentFailed);
        return;
    }
    if (unicode)
        ToUnicodeForm(text);
    const std::string tmpl = unicode ? setting.tmpl + "&unicode=1" : setting.tmpl;
    if (tmpl.size() > kUrlBuf - 1)
        BRAX_LOG(LOG_WARNING, "%s:%d The URL template (%d bytes) does not fit %d bytes and was cut",
                 static_cast<int>(tmpl.size()), static_cast<int>(kUrlBuf));
    std::snprintf(url.get(), kUrlBuf, "%s", tmpl.c_str());

    const struct {
        const char *key;
        const std::string &value;
    } fills[] = {{"@@USER@@", setting.user}, {"@@PASS@@", setting.passwd}, {"@@FROM@@", setting.user},
                 {"@@ID@@", setting.passwd}};
    for (const auto &f : fills) {
        if (BLIBCStrReplace(url.get(), f.key, f.value.c_str(), 0, static_cast<int>(kUrlBuf)) < 0) {
            SMS_LOG_WITH_ERR(kMsgUrlFailed);
            return;
        }
    }
    if (BLIBCStrReplace(url.get(), "@@TEXT@@", text.get(), 0, static_cast<int>(kUrlBuf)) <= 0) {
        SMS_LOG_WITH_ERR(kMsgUrlFailed);
        return;
    }

    CPtr<char> url2;
    std::string phone2;
    if (!setting.phone2.empty()) {
        url2.reset(static_cast<char *>(std::calloc(kUrlBuf, 1)));
        if (!url2) {
            BRAX_LOG(LOG_ERR, kMsgCallocFailed, errno);
            return;
        }
        std::memcpy(url2.get(), url.get(), kUrlBuf);
        phone2 = FormPhone(setting.phone2.c_str(), phoneFormat, 2);
    }
    const std::string phone1 = FormPhone(setting.phone1.c_str(), phoneFormat, 1);
    if (!SendToPhone(url.get(), phone1, setting.passwd))
        return;
    if (url2)
        SendToPhone(url2.get(), phone2, setting.passwd);
}

}  // namespace
}  // namespace brax::sms

extern "C" {

void BRAXSmsSendMessage(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind, int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__,
                   [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
}

void BRAXSmsSendMessageWithoutBlock(const char *szTag, SzHash **ppHashParam, const BRAXSMS *pSms, int kind,
                                    int phoneFormat)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] {
        if (!szTag || !*szTag)
            return;
        brax::RunDetached(BRAX_HERE, [&] { brax::sms::SendMessage(szTag, ppHashParam, pSms, kind, phoneFormat); });
    });
}

}  // extern "C"
