// Sending one SMS again, from the resend text of an attempt report (for the
// retry of a failed delivery).
//
// The resend text is the JSON object the SMS channel puts into
// Attempt::resend: {"tag", "text", "separator", "phone", "kind"}: the text
// as read (before the provider's form), the separator that replaces its
// spaces, the phone number as it was sent to (with its plus sign) and the
// kind of message (0 surveillance, 1 management).
#ifndef BRAX_SMS_SMS_RESEND_H
#define BRAX_SMS_SMS_RESEND_H

#include <string>

#include "common/attempt.h"

namespace brax::sms {

// Composes the text again with the provider as it is configured now and
// sends it to that one phone in the calling process; the rate limit is not
// applied (the first attempt passed it). *out (may be NULL) gets the
// outcome as the first send reported it; the attempt itself is not
// reported. True when the provider accepted the request; false when it did
// not, or when the text is not an SMS resend text or the settings cannot be
// read (stage "compose").
bool SmsResend(const std::string &resendJson, Attempt *out);

}  // namespace brax::sms

#endif
