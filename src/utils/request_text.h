// The texts of the channels' requests: how a placeholder value stands in a
// URL, a form body or a header line, and the small string steps of filling
// a template.
#ifndef BRAX_UTILS_REQUEST_TEXT_H
#define BRAX_UTILS_REQUEST_TEXT_H

#include <string>
#include <vector>

namespace sysnotify {
namespace utils {

// The one encoder of values placed into a URL or a form body: every byte
// outside RFC 3986's unreserved set (letters, digits, "-", ".", "_", "~")
// as "%XX", the space as "%20".
std::string UrlEncode(const std::string &text);

// The placeholder value as it may stand inside a header line: a horizontal
// tab is kept, every other control byte (which would add a header line or
// end the header block) becomes a space, and that is logged naming the key.
std::string HeaderSafeValue(const std::string &value, const std::string &key);

// The provider's separator as it stands in a URL or a form body: kept as
// configured, except bytes that can never stand there as they are (space,
// control bytes, bytes beyond ASCII), which are percent-encoded.
std::string UrlSeparator(const std::string &sepchar);

// The host of a URL ("" when it has none), for naming a target without
// its path or query.
std::string UrlHost(const std::string &url);

// Every occurrence of from replaced by to, left to right, inserted text
// not scanned again; the count of replacements.
size_t ReplaceAll(std::string &text, const std::string &from, const std::string &to);

// The text split at each space ("a  b" gives "a", "", "b").
std::vector<std::string> SplitAtSpaces(const std::string &text);

}  // namespace utils
}  // namespace sysnotify

#endif
