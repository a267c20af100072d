// JSON escaping of placeholder values for JSON body templates.
#include "utils/json_escape.h"

#include <cstdio>

#include "common/utf8.h"

namespace sysnotify {
namespace utils {

std::string JsonEscape(const std::string &input)
{
    // Bytes that are not UTF-8 would make the document unreadable for a
    // strict parser: each becomes U+FFFD.
    const std::string text = brax::Utf8Mend(input);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool IsJsonTemplate(const std::string &tmpl)
{
    size_t first = tmpl.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (tmpl[first] == '{' || tmpl[first] == '[');
}

}  // namespace utils
}  // namespace sysnotify
