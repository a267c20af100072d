// Sending one webhook message again, from the resend text of an attempt
// report (for the retry of a failed delivery).
//
// The resend text is the JSON object the webhook channel puts into
// Attempt::resend: {"tag", "provider", "subject", "params"}, "params" being
// the caller's parameter map as an object of strings.
#ifndef BRAX_WEBHOOK_WEBHOOK_RESEND_H
#define BRAX_WEBHOOK_WEBHOOK_RESEND_H

#include <string>
#include <vector>

#include "common/attempt.h"

namespace brax::webhook {

// Composes the message again for the one provider the text names (as it is
// configured now) and sends it in the calling process. *out (may be NULL)
// gets the outcome as the first send reported it; the attempt itself is not
// reported. True when the provider accepted the request; false when it did
// not, when the text is not a webhook resend text (stage "compose") or when
// the provider is no longer configured (stage "compose").
bool WebhookResend(const std::string &resendJson, Attempt *out);

// The attempts a send of the tag would make: one per configured provider,
// named as the webhook channel names its target (nothing sent).
std::vector<Attempt> PlannedAttempts(const std::string &tag);

}  // namespace brax::webhook

#endif
