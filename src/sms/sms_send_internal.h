// Pieces shared by the two SMS senders: the settings they read, the Unicode
// form of a text, the phone number forms, the mail language and the message
// kinds.
#ifndef BRAX_SMS_SEND_INTERNAL_H
#define BRAX_SMS_SEND_INTERNAL_H

#include <string>
#include <vector>

#include "braxplatform.h"
#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/log.h"
#include "common/raii.h"

namespace brax::sms {

constexpr int kKindSurveillance = 0;
constexpr int kKindManagement = 1;

// Messages both senders log; those ending in "[0x%04X %s:%d]" go through
// SMS_LOG_WITH_ERR, which adds the platform error's code, file and line.
inline constexpr char kMsgCallocFailed[] = "%s:%d errno=%d/%m, calloc failed";
inline constexpr char kMsgSettingFailed[] = "%s:%d Failed to get SMS setting.[0x%04X %s:%d]";
inline constexpr char kMsgContentFailed[] = "%s:%d Failed to get SMS message content.[0x%04X %s:%d]";
inline constexpr char kMsgPlusFailed[] = "%s:%d Failed to replace + to %%2B.[0x%04X %s:%d]";
inline constexpr char kMsgUrlFailed[] = "%s:%d Failed to replace URL template.[0x%04X %s:%d]";
#define SMS_LOG_WITH_ERR(fmt) BRAX_LOG(LOG_ERR, fmt, BLIBCErrGet(), BLIBCErrorGetFile(), BLIBCErrorGetLine())

// The settings of one send that BRAXSMS and BRAXSMS_V2 have in common.
struct SettingBase {
    std::string provider, tmpl, sepChar, user, passwd, phone1, phone2;
    int interval = 0, intervalEnabled = 0;
    bool hasTextDir = false;
    std::string textDir;
};

// Copies the common settings; false when one of their strings is NULL.
template <class Record>
bool CopyCommon(const Record &in, SettingBase &out)
{
    for (const char *sz : {in.szProvider, in.szTemplate, in.szSepChar, in.szUser, in.szPasswd, in.szPhone1,
                           in.szPhone2})
        if (!sz)
            return false;
    out.provider = in.szProvider;
    out.tmpl = in.szTemplate;
    out.sepChar = in.szSepChar;
    out.user = in.szUser;
    out.passwd = in.szPasswd;
    out.phone1 = in.szPhone1;
    out.phone2 = in.szPhone2;
    out.interval = in.interval;
    out.intervalEnabled = in.intervalEnabled;
    out.hasTextDir = in.szTextDir != nullptr;
    out.textDir = in.szTextDir ? in.szTextDir : "";
    return true;
}

inline int ReadStored(BRAXSMS *p) { return BRAXSmsGet(p); }
inline int ReadStored(BRAXSMS_V2 *p) { return BRAXSmsGet_v2(p); }
inline void FreeStored(BRAXSMS *p) { BRAXSmsFree(p); }
inline void FreeStored(BRAXSMS_V2 *p) { BRAXSmsFree_v2(p); }

// The caller's record, or the stored settings when pSms is NULL, put into
// setting by copy(record, setting). false when neither gives a complete
// setting; an incomplete record of the caller records 0x0D00 at src:line.
template <class Record, class Setting, class Copy>
bool ReadSetting(const Record *pSms, Setting &setting, Copy copy, const char *src, int line)
{
    if (pSms) {
        if (copy(*pSms, setting))
            return true;
        BLIBCErrSetEx(BLIBC_ERR_BAD_ARG, src, line);
        return false;
    }
    Record stored{};
    if (ReadStored(&stored) != 0)
        return false;
    const bool ok = copy(stored, setting);
    FreeStored(&stored);
    return ok;
}

// The upper-case hexadecimal digits of the text's UTF-16BE form ("Hi" ->
// "00480069"), invalid UTF-8 sequences first replaced by U+FFFD; a text
// that cannot be converted stays as it is (logged).
std::string UnicodeForm(const std::string &text);

// The phone for a URL: every byte but a digit percent-encoded, so that no
// stored number ("+", "&", "#") changes the query.
std::string UrlPhone(const std::string &phone);

// The resend text of one SMS attempt (see sms_resend.h).
std::string SmsResendText(const std::string &tag, const std::string &text, const std::string &sep,
                          const std::string &phone, int kind);

// A phone number as a report names it: every character but the last three
// as "*" ("+886123456789" -> "**********789").
std::string MaskPhone(const std::string &phone);

// Phone 1 or 2 (index) as sent: as stored for format 0, with a plus sign for
// format 1; any other format adds the plus sign unless the appliance's
// sms_phone<index>_prefix key is present and empty.
std::string FormPhone(const char *szPhone, int phoneFormat, int index);

// The attempts a management send of the tag would make with the stored
// settings, as the SMS channel names them: one per phone, or one "skipped"
// attempt saying why the settings cannot send (nothing sent).
std::vector<Attempt> PlannedAttempts(const std::string &tag, int phoneFormat);

// "maillang" of the appliance; false (lang untouched) when the read gives nothing.
bool ReadMailLang(std::string &lang);

}  // namespace brax::sms

#endif
