// A value put into HTML text: shown as the text it is, never as markup.
#ifndef BRAX_COMMON_HTML_H
#define BRAX_COMMON_HTML_H

#include <string>
#include <string_view>

namespace brax {

// & < > " ' as character references; everything else as it is.
inline std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace brax

#endif
