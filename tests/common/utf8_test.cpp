/*
 * Checks UTF-8 validation, repair, escaping and cutting against tables of known results. One test
 * runs each case through three functions and validates the repaired text again; the other tries
 * each byte limit from 0 to one past the end of a mixed string.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *name;
    std::string in;
    bool valid;
    std::string mended;
    std::string escaped;
};

TEST(Utf8, ValidateMendAndEscape)
{
    const std::string fffd = "\xEF\xBF\xBD";
    // Bad bytes are replaced one at a time: the truncated E7 A3 gives two U+FFFD. Control bytes
    // are valid UTF-8, so mending keeps them, while escaping writes them as \xNN, except the tab,
    // and doubles a backslash.
    const Case cases[] = {
        {"ascii", "disk 1 failed", true, "disk 1 failed", "disk 1 failed"},
        {"two and three bytes", "caf\xC3\xA9 \xE7\xA3\x81", true, "caf\xC3\xA9 \xE7\xA3\x81", "caf\xC3\xA9 \xE7\xA3\x81"},
        {"four bytes", "\xF0\x9F\x92\xBE", true, "\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},
        {"latin-1 byte", "caf\xE9", false, "caf" + fffd, "caf\\xE9"},
        {"truncated sequence", "a\xE7\xA3", false, "a" + fffd + fffd, "a\\xE7\\xA3"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd, "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd, "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd, "\\xF4\\x90\\x80\\x80"},
        {"controls", "250 ok\r\n\x1B[31m\tx\x7F\\", true, "250 ok\r\n\x1B[31m\tx\x7F\\",
         "250 ok\\x0D\\x0A\\x1B[31m\tx\\x7F\\\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(brax::IsValidUtf8(c.in), c.valid);
        EXPECT_EQ(brax::Utf8Mend(c.in), c.mended);
        EXPECT_TRUE(brax::IsValidUtf8(brax::Utf8Mend(c.in)));
        EXPECT_EQ(brax::EscapePeerText(c.in), c.escaped);
    }
}

TEST(Utf8, CutNeverSplitsACharacter)
{
    const std::string s = "ab\xC3\xA9\xE7\xA3\x81\xF0\x9F\x92\xBE";  // 2 + 2 + 3 + 4 bytes
    // Indexed by the limit. Limit 3 falls inside the character at bytes 2 and 3, so the cut is at
    // 2; limit 12 exceeds the 11 bytes and gives 11.
    const size_t expected[] = {0, 1, 2, 2, 4, 4, 4, 7, 7, 7, 7, 11, 11};
    for (size_t max = 0; max < sizeof expected / sizeof expected[0]; ++max) {
        SCOPED_TRACE(max);
        EXPECT_EQ(brax::Utf8Cut(s, max), expected[max]);
    }
    // A stray byte counts as one unit.
    EXPECT_EQ(brax::Utf8Cut("a\xFF" "b", 2), 2u);
}

}  // namespace
