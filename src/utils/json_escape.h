// JSON escaping of the values that the SMS and webhook senders put into a
// request body template that is itself a JSON document.
#ifndef BRAX_UTILS_JSON_ESCAPE_H
#define BRAX_UTILS_JSON_ESCAPE_H

#include <string>

namespace sysnotify {
namespace utils {

// The text as the inside of a JSON string (no enclosing quotes): the double
// quote, the backslash and every control character escaped; valid UTF-8
// kept as it is, every byte of an invalid sequence replaced by U+FFFD.
std::string JsonEscape(const std::string &text);

// True when the template is a JSON document: its first character after
// white space is "{" or "[".
bool IsJsonTemplate(const std::string &tmpl);

}  // namespace utils
}  // namespace sysnotify

#endif
