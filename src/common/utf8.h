// UTF-8 helpers for texts that come from callers and peers: cutting at a
// character boundary, mending invalid sequences, and making a peer's text
// safe to print or log as one line.
#ifndef BRAX_COMMON_UTF8_H
#define BRAX_COMMON_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace brax {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when
// s starts with an invalid or incomplete one (overlong forms, surrogates and
// code points above U+10FFFF are invalid). s must not be empty.
size_t Utf8SequenceLength(std::string_view s);

// True when the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// The length of the longest prefix of s of at most max bytes that does not
// end inside a character (a valid sequence cut in two).
size_t Utf8Cut(std::string_view s, size_t max);

// s with every invalid byte sequence replaced by U+FFFD (one per invalid
// byte), so the result always converts and always parses as JSON text.
std::string Utf8Mend(std::string_view s);

// A peer's text (a server reply, an HTTP answer) made safe for a terminal
// and for a log line: control bytes other than the tab, DEL and the bytes
// of invalid UTF-8 are written as \xNN, a backslash as \\; valid UTF-8 is
// kept as it is.
std::string EscapePeerText(std::string_view s);

}  // namespace brax

#endif
