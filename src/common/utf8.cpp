/*
 * Walks texts one UTF-8 sequence at a time, with a single function judging the sequence at the
 * front of what is left. Its result of 0 means invalid or cut short: validation stops there, while
 * cutting, mending and escaping take that byte as a unit of one, so their loops still advance.
 */
#include "common/utf8.h"

namespace brax {

size_t Utf8SequenceLength(std::string_view s)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could start only overlong forms, so they end in the final branch with stray
    // continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;  // overlong
        else if (c == 0xED)
            hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;  // overlong
        else if (c == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end of the view.
    if (s.size() < n)
        return 0;
    if (b(1) < lo || b(1) > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return n;
}

bool IsValidUtf8(std::string_view s)
{
    while (!s.empty()) {
        size_t n = Utf8SequenceLength(s);
        if (n == 0)
            return false;
        s.remove_prefix(n);
    }
    return true;
}

size_t Utf8Cut(std::string_view s, size_t max)
{
    if (s.size() <= max)
        return s.size();
    size_t pos = 0;
    while (pos < max) {
        size_t n = Utf8SequenceLength(s.substr(pos));
        if (n == 0)
            n = 1;  // a stray byte is a unit of its own
        // For 61 E2 82 AC and max 3, pos is 1 after the letter; 1 + 3 exceeds 3, so the cut is at
        // 1.
        if (pos + n > max)
            break;
        pos += n;
    }
    return pos;
}

std::string Utf8Mend(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t n = Utf8SequenceLength(s);
        if (n == 0) {
            // U+FFFD in UTF-8. A truncated E2 82 gives two of them, so the result can outgrow the
            // reserved size.
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(s.data(), n);
        }
        s.remove_prefix(n);
    }
    return out;
}

std::string EscapePeerText(std::string_view s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    };
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s[0]);
        size_t n = Utf8SequenceLength(s);
        if (n == 0) {
            escape(c);
            n = 1;
        } else if (n == 1) {
            // Doubled so that a peer's literal \x1B comes out as \\x1B and can't pass for an
            // escaped control byte.
            if (c == '\\')
                out += "\\\\";
            else if ((c < 0x20 && c != '\t') || c == 0x7F)
                escape(c);
            else
                out += static_cast<char>(c);
        } else {
            out.append(s.data(), n);
        }
        s.remove_prefix(n);
    }
    return out;
}

}  // namespace brax
