// JSON escaping of placeholder values for JSON body templates.
#include "utils/json_escape.h"

#include <cstdio>

namespace sysnotify {
namespace utils {

std::string JsonEscape(const std::string &text)
{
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
