// How placeholder values stand in the channels' requests.
#include "utils/request_text.h"

#include <cstdio>

#include "common/log.h"

namespace sysnotify {
namespace utils {

namespace {

// Everything but RFC 3986's unreserved characters: a value never ends a
// query ("#"), reads as a space in a form ("+") or splits a parameter ("&").
bool NeedsEncoding(unsigned char c)
{
    // Written as plain ranges so that the locale has no say; bytes from 0x80 up are encoded one by
    // one.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    return !unreserved;
}

}  // namespace

std::string UrlEncode(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would widen to a negative number and print as
        // more than two hex digits.
        auto c = static_cast<unsigned char>(ch);
        if (!NeedsEncoding(c)) {
            out += ch;
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", c);
        out += hex;
    }
    return out;
}

std::string HeaderSafeValue(const std::string &value, const std::string &key)
{
    std::string out = value;
    bool replaced = false;
    for (auto &c : out) {
        auto b = static_cast<unsigned char>(c);
        // A carriage return left in the value would start a new header line when ExecRequest
        // splits the text. Each byte is replaced by one space, so the length stays the same.
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            c = ' ';
            replaced = true;
        }
    }
    // The warning names the key only, as the value may be secret.
    if (replaced)
        BRAX_LOG(LOG_WARNING, "%s:%d Control characters of the value of %s replaced by spaces in the header",
                 key.c_str());
    return out;
}

std::string UrlSeparator(const std::string &sepchar)
{
    std::string out;
    for (char c : sepchar) {
        auto b = static_cast<unsigned char>(c);
        // A space becomes "%20", while "%" and "&" pass unchanged, so a separator already written
        // as "%20" is not encoded twice.
        if (b <= 0x20 || b >= 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string UrlHost(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // The last "@" counts, so one inside the password is cut off too; a port stays: "u:p@host:81"
    // gives "host:81".
    size_t at = authority.rfind('@');  // user and password are no part of the host
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    return authority;
}

size_t ReplaceAll(std::string &text, const std::string &from, const std::string &to)
{
    size_t count = 0;
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty())
        return count;
    // The search goes on behind the inserted text, so a replacement that holds the pattern is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa", count 2.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++count)
        text.replace(at, from.size(), to);
    return count;
}

std::vector<std::string> SplitAtSpaces(const std::string &text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t sp; (sp = text.find(' ', start)) != std::string::npos; start = sp + 1)
        pieces.push_back(text.substr(start, sp - start));
    // The rest after the last space is added even when empty, so the result has at least one
    // piece; "a  b" with two spaces gives "a", "" and "b".
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace utils
}  // namespace sysnotify
