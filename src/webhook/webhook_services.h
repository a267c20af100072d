// What the webhook channel knows of the chat and push services a provider's
// type names ("ntfy", "telegram", ...; the records `braxnotify webhook add
// --preset` writes): how long a title and a text may be, and how the
// service says that it took a message or why it did not.
//
// A provider of any other type ("webhook", "chat", "custom") is sent its
// text whole and a 2xx answer counts as taken, as always.
#ifndef BRAX_WEBHOOK_WEBHOOK_SERVICES_H
#define BRAX_WEBHOOK_WEBHOOK_SERVICES_H

#include <cstddef>
#include <string>

#include "common/attempt.h"
#include "utils/http_request.h"

namespace brax::webhook {

struct TextLimits {
    // Most characters of the title and of the text; 0: no limit. Characters
    // are counted as UTF-16 code units (the strictest count services use),
    // or as bytes when inBytes.
    size_t title = 0;
    size_t text = 0;
    bool inBytes = false;
    // The title stands in the same field as the text ("title\ntext"), so
    // the text gets what the title leaves of the limit.
    bool titleInText = false;
};

// The limits of a service type; all zero for other types.
TextLimits LimitsOf(const std::string &type);

// The text as the service shows it literally: for Slack, "&", "<" and ">"
// as its entities (else "<!channel>" in a share name would alert a whole
// channel); unchanged for every other type.
std::string Literal(const std::string &type, const std::string &text);

// The length of text in characters as a limit counts them (UTF-16 code
// units; bytes when inBytes).
size_t Length(const std::string &text, bool inBytes);

// The longest start of text within max characters (UTF-16 code units, or
// bytes when inBytes), cut at a character boundary; a text that had to be
// cut ends with an ellipsis, inside the limit.
std::string Shorten(const std::string &text, size_t max, bool inBytes);

// Sets a's outcome from the answer of a service of that type: a 2xx answer
// that is the service's own refusal is a failure; the detail of a failure
// is the status line and the service's description where its answer has
// one; a transient failure with a Retry-After (or the service's own retry
// field) gets notBeforeMs. a.sent, stage, detail and transient come in as
// the HTTP layer set them.
void ReadAnswer(const std::string &type, const sysnotify::utils::HttpOutcome &outcome, Attempt &a);

}  // namespace brax::webhook

#endif
