// Sending a push notification again from the resend text of an earlier
// delivery attempt (brax::Attempt::resend of channel "push"), for the retry
// runner.
//
// The text is a JSON object:
//   {"category":"system","tag":"DiskFull","template":"/usr/brax/etc/notification/mails",
//    "filter":"mobile,mail","params":{"%VOL%":"vol1"},"extra":{...},"files":{"name":"/path"}}
// "template", "extra" and "files" only when the first send had them; the
// maps are the caller's as they were before the texts were rendered.
#ifndef BRAX_PUSHSERVICE_PUSH_RESEND_H
#define BRAX_PUSHSERVICE_PUSH_RESEND_H

#include <string>

#include "common/attempt.h"

namespace brax::push {

// Delivers the push in the calling process (blocking, like a send with a
// non-zero blocking flag) and reports it as a new attempt. 0 when the
// service took the event; -1 when it did not, or the text is not such an
// object (logged).
int ResendPush(const std::string &resend);

// The attempt a send of the category and filter would make, as the push
// channel names it; "skipped" with the reason when the appliance names no
// push service (nothing sent).
brax::Attempt PlannedAttempt(const char *szCategory, const char *szTag, const char *szFilter);

}  // namespace brax::push

#endif
