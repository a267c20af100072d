// Map and JSON conversions, the host name and the HA rules.
#include <cstdlib>
#include <cstring>

#include "text_fixture.h"

namespace brax::test {
namespace {

class JsonHaTest : public TextTest {};

TEST_F(JsonHaTest, JsonMembersBecomeText)
{
    struct Case {
        const char *name;
        std::string json;
        // An empty optional means that the key must be absent from the map, which differs from a
        // key with an empty text.
        std::vector<std::pair<std::string, std::optional<std::string>>> want;
    };
    const std::string s512(512, 's');
    const std::string huge(1 << 20, 'h');
    // Null, arrays, objects and empty strings create no entry, yet the call still succeeds.
    // 1099511627776 is 2 to the power of 40, beyond a 32-bit integer, so it becomes 2147483647
    // instead of wrapping to 0. The strings of 512 and 1048576 characters must arrive uncut.
    const std::vector<Case> cases = {
        {"scalar types", R"({"a":true,"b":2,"c":"x","d":null,"e":[1],"f":false,"g":{"x":1}})",
         {{"a", "1"}, {"b", "2"}, {"c", "x"}, {"d", {}}, {"e", {}}, {"f", "0"}, {"g", {}}}},
        {"double with six decimals", R"({"v":1.5})", {{"v", "1.500000"}}},
        {"512-character string whole", "{\"s\":\"" + s512 + "\"}", {{"s", s512}}},
        {"huge string whole", "{\"s\":\"" + huge + "\"}", {{"s", huge}}},
        {"numbers outside 32 bits saturate", R"({"big":1099511627776,"small":-1099511627776})",
         {{"big", "2147483647"}, {"small", "-2147483648"}}},
        {"empty string skipped", R"({"e":""})", {{"e", {}}}},
        {"existing key kept", R"({"keep":"new"})", {{"keep", "old"}}},
        {"empty object", "{}", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The map starts with one entry, so the row with the same key shows that the caller's
        // value is kept over the one in the JSON.
        Map m({{"keep", "old"}});
        ASSERT_EQ(BRAXJsonStringToHash(c.json.c_str(), m.Addr()), 0);
        for (const auto &w : c.want)
            EXPECT_EQ(m.Value(w.first), w.second) << w.first;
    }
}

TEST_F(JsonHaTest, JsonFailures)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string json;
        std::string message;
    };
    // Valid JSON of another type and text that does not parse have different messages, and both
    // repeat the whole input, even the 200000 brackets. The last row has no message to compare, so
    // just its result and the empty map are checked.
    const std::vector<Case> cases = {
        {"[1,2]", "not a object in json string:[1,2]"},
        {"\"text\"", "not a object in json string:\"text\""},
        {"{", "fail to parse json string:{"},
        {"", "fail to parse json string:"},
        {deep, "fail to parse json string:" + deep},
        {"{\"a\":" + std::string(5000, '[') + "}", ""},
    };
    for (const auto &c : cases) {
        // Twenty characters are enough to tell the rows apart and keep the long inputs out of the
        // trace.
        SCOPED_TRACE(c.json.substr(0, 20));
        ClearLog();
        Map m;
        EXPECT_EQ(BRAXJsonStringToHash(c.json.c_str(), m.Addr()), -1);
        if (!c.message.empty()) {
            EXPECT_TRUE(LogMessage("err", "json", c.message));
        }
        // A failure must not leave part of the input in the map.
        EXPECT_EQ(m.Count(), 0);
    }
    Map m;
    EXPECT_EQ(BRAXJsonStringToHash(nullptr, m.Addr()), -1);
    EXPECT_TRUE(LogMessage("err", "json", "Need szJsonString and ppHashParam"));
    EXPECT_EQ(BRAXJsonStringToHash("{}", nullptr), -1);
}

TEST_F(JsonHaTest, MapToJsonText)
{
    Map m({{"a", "1"}, {"b", "x \"q\""}});
    // The output starts with heap text to show that a call replaces what the pointer held. The
    // pointer is reused for the second call and freed once at the end.
    char *out = strdup("old");
    ASSERT_EQ(BRAXHashToJsonString(m.Addr(), &out), 0);
    // The layout with spaces inside the braces and after the colons is part of the expectation, as
    // is the escaping of the inner quotes.
    EXPECT_STREQ(out, R"({ "a": "1", "b": "x \"q\"" })");
    Map empty;
    ASSERT_EQ(BRAXHashToJsonString(empty.Addr(), &out), 0);
    EXPECT_STREQ(out, "{ }");
    std::free(out);

    char *none = nullptr;
    EXPECT_EQ(BRAXHashToJsonString(nullptr, &none), -1);
    EXPECT_EQ(BRAXHashToJsonString(m.Addr(), nullptr), -1);
    // Null arguments are refused without a log line here, unlike in the opposite conversion.
    EXPECT_TRUE(LogLines().empty());

    Map back;
    // The output pointer is null this time, so no earlier buffer is needed. Reading the text back
    // must restore the quotes in b.
    ASSERT_EQ(BRAXHashToJsonString(m.Addr(), &none), 0);
    ASSERT_EQ(BRAXJsonStringToHash(none, back.Addr()), 0);
    EXPECT_EQ(back.Value("b"), "x \"q\"");
    std::free(none);
}

TEST_F(JsonHaTest, HostName)
{
    char buf[64];
    WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=\"nas-one\"\n");
    ASSERT_EQ(BRAXNotifyGetHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "nas-one");

    // The identity file still names nas-one, but the cluster name takes precedence while HA runs.
    SetHa(true, "cluster-a");
    ASSERT_EQ(BRAXNotifyGetHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "cluster-a");

    // HA runs without a cluster name. The call fails and does not fall back to nas-one, which
    // would name one node instead of the cluster.
    SetHa(true);
    EXPECT_EQ(BRAXNotifyGetHostname(buf, sizeof(buf)), -1);
    EXPECT_TRUE(LogMessage("err", "ha", "Failed to get hostname from HA conf"));
}

TEST_F(JsonHaTest, HaTitlePrefix)
{
    struct Case {
        const char *name;
        bool running;
        const char *tag;
        const char *title;
        const char *want;
    };
    // The prefix is put in as a pattern, not as a name, so a later substitution has to fill it. A
    // title that already holds %HOSTNAME% is left alone, as is one whose tag is HA_switchover. An
    // empty title still gets the prefix with its trailing space.
    const std::vector<Case> cases = {
        {"HA off", false, "X", "Title", "Title"},
        {"prefixed", true, "X", "Title", "[%HA_NOTIFY_PREFIX%] Title"},
        {"empty title", true, "X", "", "[%HA_NOTIFY_PREFIX%] "},
        {"names the host", true, "X", "On %HOSTNAME%", "On %HOSTNAME%"},
        {"HA tag", true, "HA_switchover", "Title", "Title"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetHa(c.running);
        // The function may replace the text through the pointer, so the title has to be on the
        // heap and is freed through the same variable.
        char *title = strdup(c.title);
        BRAXNotifyHAConcatTitle(c.tag, &title);
        EXPECT_STREQ(title, c.want);
        std::free(title);
    }
    // There is nothing to check afterwards; the call just has to return.
    BRAXNotifyHAConcatTitle("X", nullptr);
}

TEST_F(JsonHaTest, HaParameters)
{
    Map off;
    EXPECT_EQ(BRAXNotifyHAGetDefaultConcatPrefix("X", off.Addr()), 0);
    EXPECT_EQ(off.Count(), 0);

    // The file also holds a key in pattern form. It has to reach the map besides the prefix, whose
    // value is the cluster name.
    WriteFile("/usr/brax/etc/platform/ha.conf",
              "running=\"yes\"\nha_hostname=\"cluster-a\"\n%HA_ROLE%=\"active\"\n");
    Map on;
    ASSERT_EQ(BRAXNotifyHAGetDefaultConcatPrefix("X", on.Addr()), 0);
    EXPECT_EQ(on.Value("%HA_NOTIFY_PREFIX%"), "cluster-a");
    EXPECT_EQ(on.Value("%HA_ROLE%"), "active");

    // A prefix from the caller ends the step early: the value stays, and %HA_ROLE% is not loaded
    // from the file either.
    Map own({{"%HA_NOTIFY_PREFIX%", "mine"}});
    ASSERT_EQ(BRAXNotifyHAGetDefaultConcatPrefix("X", own.Addr()), 0);
    EXPECT_EQ(own.Value("%HA_NOTIFY_PREFIX%"), "mine");
    EXPECT_FALSE(own.Value("%HA_ROLE%").has_value());
}

}  // namespace
}  // namespace brax::test
