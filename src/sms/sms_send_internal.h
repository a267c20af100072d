// Pieces shared by the two SMS senders: the Unicode form of a text, the
// phone number forms, the mail language and the message kinds.
#ifndef BRAX_SMS_SEND_INTERNAL_H
#define BRAX_SMS_SEND_INTERNAL_H

#include <string>

#include "common/raii.h"

namespace brax::sms {

constexpr int kKindSurveillance = 0;
constexpr int kKindManagement = 1;

// Replaces the text by the upper-case hexadecimal digits of its UTF-16BE
// form ("Hi" -> "00480069"); a text that cannot be converted stays.
void ToUnicodeForm(CPtr<char> &text);

// Phone 1 or 2 (index) as sent: as stored for format 0, with a plus sign for
// format 1; any other format adds the plus sign unless the appliance's
// sms_phone<index>_prefix key is present and empty.
std::string FormPhone(const char *szPhone, int phoneFormat, int index);

// "maillang" of the appliance; false (lang untouched) when the read gives nothing.
bool ReadMailLang(std::string &lang);

}  // namespace brax::sms

#endif
