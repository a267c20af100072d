// JSON escaping of placeholder values and the test for a JSON body template.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "utils/json_escape.h"

namespace {

using sysnotify::utils::IsJsonTemplate;
using sysnotify::utils::JsonEscape;

// Checks JsonEscape in both directions, against fixed expected text and by parsing the result back
// with JsonCpp, and checks which first character makes IsJsonTemplate accept a body.
TEST(JsonEscapeTest, EscapedValuesParseBackToTheText)
{
    struct Case {
        const char *name;
        std::string text, escaped;
    } cases[] = {
        {"plain", "a b", "a b"},
        {"quote and backslash", "say \"x\" \\ y", "say \\\"x\\\" \\\\ y"},
        {"line breaks and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"other control characters", std::string("\x01\x1f\b\f", 4), "\\u0001\\u001f\\b\\f"},
        {"UTF-8 kept as it is", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonEscape(c.text), c.escaped);
        Json::Value v;
        Json::CharReaderBuilder b;
        // JsonEscape adds no quotes of its own, so they are put around the text here to make it a
        // complete JSON string.
        std::string doc = "\"" + JsonEscape(c.text) + "\"", errs;
        std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        ASSERT_TRUE(reader->parse(doc.data(), doc.data() + doc.size(), &v, &errs)) << errs;
        // Catches an escape that matches the table but means something else to a parser.
        EXPECT_EQ(v.asString(), c.text);
    }
}

TEST(JsonEscapeTest, JsonTemplatesStartWithABraceOrBracket)
{
    EXPECT_TRUE(IsJsonTemplate("{\"a\":1}"));
    // Leading blanks, tabs and line breaks are skipped before the first character decides.
    EXPECT_TRUE(IsJsonTemplate(" \r\n\t[1]"));
    EXPECT_FALSE(IsJsonTemplate("text=@@TEXT@@"));
    EXPECT_FALSE(IsJsonTemplate(""));
    EXPECT_FALSE(IsJsonTemplate("   "));
    // A brace further in does not count: the first character here is x.
    EXPECT_FALSE(IsJsonTemplate("x{\"a\":1}"));
}

}  // namespace
