// The request parameter set and the HTTP request, against the local test server.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brax_test.h"
#include "common/path.h"
#include "braxsysnotify.h"
#include "http_server.h"
#include "utils/curl_limits.h"
#include "utils/http_request.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using brax::test::HttpReply;
using brax::test::HttpRequest;
using brax::test::HttpServer;
using sysnotify::utils::Params;
using Strings = std::vector<std::string>;

// BRAX_VERSION must expand to a string literal, since it is joined to the text before it at
// compile time. The tests compare this whole line with a header line the server received, so name,
// slash and version must all match.
const std::string kUserAgent = "User-Agent: braxsysnotify/" BRAX_VERSION;

// Deleting an object through a base pointer is undefined behaviour unless the destructor is
// virtual, so losing it stops the build here rather than going wrong at run time.
static_assert(std::has_virtual_destructor<Params>::value, "Params is deleted through its base");

class UtilsTest : public brax::test::RootTest {
protected:
    // The time limits outlive a single test, and some tests shorten them. Restoring them here
    // rather than at the end of those tests also covers a test that an ASSERT left early.
    void TearDown() override
    {
        sysnotify::utils::SetCurlTimeLimitsForTest(sysnotify::utils::kCurlTimeLimits);
        RootTest::TearDown();
    }

    // The log as "<level> <message>", the "curl:<line> " prefix taken off.
    Strings CurlLog() const
    {
        // The number after "curl:" is a source line and would change with unrelated edits. "err
        // curl:120 Curl Execute Failed" becomes "err Curl Execute Failed"; a line without the
        // prefix is kept as it is, because a replace with no match changes nothing.
        static const std::regex prefix("^(\\w+) curl:[0-9]+ ");
        Strings out;
        for (const auto &line : LogLines())
            out.push_back(std::regex_replace(line, prefix, "$1 ", std::regex_constants::format_first_only));
        return out;
    }

    // The unused body is an empty string and not null, because a null argument makes the call fail
    // before anything is sent.
    static int Get(const std::string &url, const std::string &header = "")
    {
        return BRAXNotifyExecCurl("get", url.c_str(), header.c_str(), "");
    }
    // The body goes in as a C string, so a NUL byte inside it would end it there. Bodies used with
    // this helper must hold none.
    static int Post(const std::string &url, const std::string &header, const std::string &body)
    {
        return BRAXNotifyExecCurl("post", url.c_str(), header.c_str(), body.c_str());
    }
};

// ---- Params ---------------------------------------------------------------

std::string Hex2(unsigned b)
{
    // The argument must be below 256, or the shift gives an index past the 16 digits. For 0x2F,
    // the high half 2 and the low half 15 give "%2F". The digits are upper case because that is
    // the form the encoder is expected to write.
    static const char digits[] = "0123456789ABCDEF";
    return std::string{'%', digits[b >> 4], digits[b & 15]};
}

// The ranges 0x01-0x20, 0x21-0x7E, 0x7F and 0x80-0xFF together cover each byte a C string can
// hold, so no byte class is left untested.
TEST_F(UtilsTest, UrlEncodeByteClasses)
{
    std::string controls, high, passing;
    // Starts at 1 because a zero byte would end the C string that is passed to urlEncode.
    for (unsigned b = 0x01; b <= 0x20; ++b)
        controls += static_cast<char>(b);
    // The counter is wider than a byte on purpose: an unsigned char could never exceed 0xFF and
    // the loop would not end.
    for (unsigned b = 0x80; b <= 0xFF; ++b)
        high += static_cast<char>(b);
    std::string highEncoded;
    for (unsigned b = 0x80; b <= 0xFF; ++b)
        highEncoded += Hex2(b);
    std::string reserved, reservedEncoded;
    for (unsigned b = 0x21; b <= 0x7E; ++b) {
        // Letters, digits and these four marks pass through. The other printable characters go to
        // the reserved set together with their expected code, so "/" (0x2F) must come out as
        // "%2F".
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            passing += static_cast<char>(b);
        } else {
            reserved += static_cast<char>(b);
            reservedEncoded += Hex2(b);
        }
    }

    struct Case {
        const char *name;
        std::string text, encoded;
    } cases[] = {
        {"controls and space 0x01-0x20", controls,
         "%01%02%03%04%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F%20"},
        {"DEL", "\x7F", "%7F"},
        {"bytes 0x80-0xFF one by one", high, highEncoded},
        {"the four reserved", "%&=?", "%25%26%3D%3F"},
        {"unreserved characters pass", passing, passing},
        {"every other printable character is encoded", reserved, reservedEncoded},
        {"hash and plus never cut or change a value", "RAID#2 C++ a+b", "RAID%232%20C%2B%2B%20a%2Bb"},
        {"space is never a plus", "a b&c", "a%20b%26c"},
        {"query characters", "x=1?y", "x%3D1%3Fy"},
        {"percent", "50%", "50%25"},
        {"UTF-8 e acute", "\xC3\xA9", "%C3%A9"},
        {"plus and slash", "+1/2", "%2B1%2F2"},
        {"empty", "", ""},
    };
    // The switch is left at its default, off, and urlEncode still encodes: calling it directly
    // does not depend on urlEncodeEnabled.
    Params params;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(params.urlEncode(c.text.c_str()), c.encoded);
    }
    EXPECT_EQ(params.urlEncode(nullptr), "");
}

// Follows one stored value through all the getters with the switch off, on and off again. getParam
// and getParams obey the switch, while getRawParam and getUrlEncodedParam give the same result
// whichever way it is set.
TEST_F(UtilsTest, ParamsSwitchChoosesRawOrEncoded)
{
    Params params;
    EXPECT_FALSE(params.urlEncodeEnabled);
    EXPECT_TRUE(params.getParams().empty());
    params.urlEncodeEnabled = true;
    EXPECT_TRUE(params.getParams().empty());
    params.urlEncodeEnabled = false;

    params.setParam("@@TEXT@@", "Disk 1\tfailed\r\n& more");
    // The key holds a space and an ampersand to show that keys are never encoded: with the switch
    // on, only its value changes, from "v=1" to "v%3D1".
    params.setParam("key with space&", "v=1");
    const std::string raw = "Disk 1\tfailed\r\n& more", encoded = "Disk%201%09failed%0D%0A%26%20more";

    EXPECT_EQ(params.getParam("@@TEXT@@", "d"), raw);
    EXPECT_EQ(params.getRawParam("@@TEXT@@", "d"), raw);
    EXPECT_EQ(params.getUrlEncodedParam("@@TEXT@@", "d"), encoded);
    EXPECT_EQ(params.getParams(), (std::map<std::string, std::string>{{"@@TEXT@@", raw}, {"key with space&", "v=1"}}));

    params.urlEncodeEnabled = true;
    // The value was stored before the switch was turned on, so the encoding must take place when
    // it is read and not when it is set.
    EXPECT_EQ(params.getParam("@@TEXT@@", "d"), encoded);
    EXPECT_EQ(params.getRawParam("@@TEXT@@", "d"), raw);
    EXPECT_EQ(params.getParams(),
              (std::map<std::string, std::string>{{"@@TEXT@@", encoded}, {"key with space&", "v%3D1"}}));
    // A missing key gives the default as it is, never encoded.
    EXPECT_EQ(params.getParam("@@NONE@@", "a b&c"), "a b&c");
    EXPECT_EQ(params.getUrlEncodedParam("@@NONE@@", "a b&c"), "a b&c");
    EXPECT_EQ(params.getRawParam("@@NONE@@", "a b&c"), "a b&c");
    // Stored values stay raw.
    params.urlEncodeEnabled = false;
    EXPECT_EQ(params.getParam("@@TEXT@@", "d"), raw);
}

TEST_F(UtilsTest, ParamsEncodeValuesUpToAnEmbeddedNul)
{
    Params params;
    // The length is given because a plain literal would stop at the NUL. The 7 bytes are "a",
    // space, "b", NUL, "c", space and "d".
    params.setParam("k", std::string("a b\0c d", 7));
    EXPECT_EQ(params.getRawParam("k", ""), std::string("a b\0c d", 7));
    // The raw value keeps all 7 bytes, but the encoder works on a C string, so the NUL and the
    // text after it are missing from the encoded form.
    EXPECT_EQ(params.getUrlEncodedParam("k", ""), "a%20b");
}

TEST_F(UtilsTest, ParamsKeepOneValuePerKeyInByteOrder)
{
    Params params;
    // The keys are set out of order, so the sorted result can't come from insertion order. The
    // UTF-8 key starts with 0xC3 and must sort after "~" (0x7E), which holds only if bytes compare
    // as unsigned, as std::string does.
    for (const char *key : {"b", "ab", "a ", "B", "a", "A", "\xC3\xA9", "~"})
        params.setParam(key, std::string("v-") + key);
    // Setting a key again replaces its value: nine calls leave eight pairs, and "a" holds
    // "second".
    params.setParam("a", "second");

    // Copied into a vector so that the comparison below also checks the order in which the pairs
    // are visited.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto &kv : params.getParams())
        pairs.emplace_back(kv);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"A", "v-A"},
                                                                       {"B", "v-B"},
                                                                       {"a", "second"},
                                                                       {"a ", "v-a "},
                                                                       {"ab", "v-ab"},
                                                                       {"b", "v-b"},
                                                                       {"~", "v-~"},
                                                                       {"\xC3\xA9", "v-\xC3\xA9"}}));
}

// ---- BRAXNotifyExecCurl: what arrives ---------------------------------------

TEST_F(UtilsTest, GetSendsTheUrlAndHeaderLinesAsGiven)
{
    HttpServer server;
    server.SetReply({200, "queued"});
    // The escapes in the URL must arrive untouched: "%2B" must become neither "+" nor "%252B". The
    // header text is one string, in which a carriage return separates the lines.
    ASSERT_EQ(Get(server.Url("/send?to=%2B4930&text=a%20b"), "api-key:K1\rX-Two: 2"), 0);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].requestLine, "GET /send?to=%2B4930&text=a%20b HTTP/1.1");
    // "api-key:K1" keeps its missing space after the colon. A GET has no Content-Type or
    // Content-Length line, and the exact list would show one.
    EXPECT_EQ(reqs[0].headerLines, (Strings{server.HostLine(), kUserAgent, "Accept: */*", "api-key:K1", "X-Two: 2"}));
    EXPECT_EQ(reqs[0].body, "");
    // ElementsAre also fails on extra entries, so this checks that nothing else was logged, here
    // and in the other log checks.
    EXPECT_THAT(CurlLog(), ElementsAre("debug HTTP Response Code [200]", "debug HTTP Response Message: [queued]"));
}

TEST_F(UtilsTest, PostSendsJsonContentTypeFirstAndTheBody)
{
    HttpServer server;
    ASSERT_EQ(Post(server.Url("/hook"), "Authorization: Bearer t\rX-Two: 2", "{\"text\":\"hi\"}"), 0);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].requestLine, "POST /hook HTTP/1.1");
    // The JSON type comes before the caller's lines and the length after them. The body
    // {"text":"hi"} is 13 bytes long.
    EXPECT_EQ(reqs[0].headerLines, (Strings{server.HostLine(), kUserAgent, "Accept: */*", "Content-Type: application/json",
                                            "Authorization: Bearer t", "X-Two: 2", "Content-Length: 13"}));
    EXPECT_EQ(reqs[0].body, "{\"text\":\"hi\"}");
}

TEST_F(UtilsTest, HeaderTextSplitsAtCarriageReturnsOnly)
{
    // Empty pieces are handed to libcurl, which sends no line without a colon.
    struct Case {
        const char *name, *header;
        Strings lines;
    } cases[] = {
        {"two lines", "A: 1\rB: 2", {"A: 1", "B: 2"}},
        {"carriage return at the end", "A: 1\rB: 2\r", {"A: 1", "B: 2"}},
        {"empty text", "", {}},
        {"empty pieces", "\r\rA: 1\r\r", {"A: 1"}},
        {"high bytes pass", "X-Name: Gr\xC3\xBC\xDF", {"X-Name: Gr\xC3\xBC\xDF"}},
        {"pieces not trimmed", "X-Pad:  v  \rY:w", {"X-Pad:  v  ", "Y:w"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        ASSERT_EQ(Post(server.Url("/p"), c.header, "not json"), 0);
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        // The expected list is the fixed start, then the lines of the case, then the length, so a
        // piece that is lost, added or out of order shows up as a difference.
        Strings expected{server.HostLine(), kUserAgent, "Accept: */*", "Content-Type: application/json"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        // "not json" has 8 bytes. The body is sent unchecked even though the Content-Type line
        // says JSON.
        expected.push_back("Content-Length: 8");
        EXPECT_EQ(reqs[0].headerLines, expected);
        EXPECT_EQ(reqs[0].body, "not json");
    }
}

TEST_F(UtilsTest, TemplateHeadersCanChangeHowTheBodyIsSent)
{
    // Header lines reach libcurl as given, also those that shape the upload.
    const std::string body(3000, 'j');
    HttpServer server;
    ASSERT_EQ(Post(server.Url("/chunked"), "Transfer-Encoding: chunked\rExpect: 100-continue", body), 0);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // No Content-Length is expected, because a chunked upload carries its sizes within the body.
    // The server's copy must still equal the 3000 bytes given.
    EXPECT_EQ(reqs[0].headerLines, (Strings{server.HostLine(), kUserAgent, "Accept: */*", "Content-Type: application/json",
                                            "Transfer-Encoding: chunked", "Expect: 100-continue"}));
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole body.
    EXPECT_TRUE(reqs[0].body == body) << "body of " << reqs[0].body.size() << " bytes differs";
}

TEST_F(UtilsTest, HeaderPieceWithControlCharacterIsNeverSent)
{
    // A value filled from a template, an API key or a message text must not
    // add header lines or end the header block early.
    struct Case {
        const char *name, *header;
        // Pieces are counted from 1 after the split at carriage returns, and the byte is the first
        // control character found. In "X-Text: a\r\n\r\nGET ..." piece 1 is "X-Text: a" and piece
        // 2 is a lone line feed, hence 2 and 0x0A.
        int piece, byte;
    } cases[] = {
        {"line feed adds a header line", "X-Text: a\nX-Injected: yes", 1, 0x0A},
        {"CR LF ends the headers early", "X-Text: a\r\n\r\nGET /smuggled HTTP/1.1", 2, 0x0A},
        {"line feed in a later piece", "A: 1\rB: 2\nC: 3", 2, 0x0A},
        {"tab at the start of a line continues the line before", "A: 1\r\tX-Key: k", 2, 0x09},
        {"escape", "X-Text: \x1B[31m", 1, 0x1B},
        {"control byte 0x01", "X-Text: a\x01", 1, 0x01},
        {"DEL", "X-Text: a\x7F", 1, 0x7F},
    };
    for (const char *method : {"get", "post"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.name);
            ClearLog();
            HttpServer server;
            EXPECT_EQ(BRAXNotifyExecCurl(method, server.Url("/hook").c_str(), c.header, "{}"), -1);
            char expected[128];
            std::snprintf(expected, sizeof(expected),
                          "err Header line %d holds the control character 0x%02X; request not sent", c.piece,
                          c.byte);
            EXPECT_THAT(CurlLog(), ElementsAre(std::string(expected)));
            // Not even a connection is made, so the header text must be checked before the
            // transfer starts.
            EXPECT_EQ(server.Connections(), 0);
            EXPECT_TRUE(server.Requests().empty());
        }
    }
}

TEST_F(UtilsTest, ProviderHeadersTakeThePlaceOfTheDefaults)
{
    // A provider's Content-Type (any case) or User-Agent is the only one;
    // a tab inside a header value is part of it.
    struct Case {
        const char *name, *header;
        // Holds all lines between Host and Content-Length, defaults included, because the cases
        // differ in which defaults remain. A provider's line keeps its own spelling and place:
        // "content-TYPE" stays after "X-A: 1".
        Strings lines;
    } cases[] = {
        {"default content type and agent", "X-A: 1", {kUserAgent, "Accept: */*", "Content-Type: application/json", "X-A: 1"}},
        {"form content type", "Content-Type: application/x-www-form-urlencoded",
         {kUserAgent, "Accept: */*", "Content-Type: application/x-www-form-urlencoded"}},
        {"any letter case", "X-A: 1\rcontent-TYPE: text/plain", {kUserAgent, "Accept: */*", "X-A: 1", "content-TYPE: text/plain"}},
        {"own user agent", "User-Agent: hook/2", {"Accept: */*", "Content-Type: application/json", "User-Agent: hook/2"}},
        {"tab inside a value", "X-Text: a\tb", {kUserAgent, "Accept: */*", "Content-Type: application/json", "X-Text: a\tb"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        ASSERT_EQ(Post(server.Url("/p"), c.header, "a=1"), 0);
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        Strings expected{server.HostLine()};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back("Content-Length: 3");
        EXPECT_EQ(reqs[0].headerLines, expected);
    }
}

TEST_F(UtilsTest, AnswerIsLoggedAsOneEscapedLine)
{
    HttpServer server;
    server.SetReply({500, "busy\nJan  1 00:00:00 nas1 forged: root login\x1B[2J\xFF"});
    EXPECT_EQ(Get(server.Url("/send")), -1);
    // The line feed, the escape and the byte 0xFF come out as backslash, "x" and two hex digits.
    // The forged text therefore stays inside the brackets and can't begin a log line of its own.
    EXPECT_THAT(CurlLog(), ElementsAre("err HTTP Response Code [500]",
                                       "err HTTP Response Message: [busy\\x0AJan  1 00:00:00 nas1 forged: root "
                                       "login\\x1B[2J\\xFF]"));
}

// The wait a Retry-After header asks for, in seconds or as an HTTP date;
// the body as it came, for senders that read a service's own verdict.
TEST_F(UtilsTest, OutcomeKeepsRetryAfterAndTheAnswer)
{
    char date[64];
    const time_t later = time(nullptr) + 600;
    struct tm tm;
    gmtime_r(&later, &tm);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    struct Case {
        const char *name;
        HttpReply reply;
        // The bounds are inclusive. The date is 600 seconds ahead when formatted and a little less
        // when the answer is read, so 590 to 600 is accepted. A past date gives 0, while a missing
        // or unreadable header gives -1, which keeps "retry now" apart from "not told".
        long least, most;
    } cases[] = {
        {"seconds", HttpReply(429, "{\"x\":1}", {"Retry-After: 120"}), 120, 120},
        {"HTTP date", HttpReply(503, "{\"x\":1}", {std::string("Retry-After: ") + date}), 590, 600},
        {"a date gone by", HttpReply(429, "{\"x\":1}", {"Retry-After: Thu, 01 Jan 2015 00:00:00 GMT"}), 0, 0},
        {"none", HttpReply(429, "{\"x\":1}"), -1, -1},
        {"not a wait", HttpReply(429, "{\"x\":1}", {"Retry-After: soon"}), -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.SetReply(c.reply);
        sysnotify::utils::HttpOutcome out;
        EXPECT_EQ(sysnotify::utils::ExecRequest("post", server.Url("/s").c_str(), "", "{}", &out), -1);
        EXPECT_GE(out.retryAfterS, c.least);
        EXPECT_LE(out.retryAfterS, c.most);
        EXPECT_EQ(out.answer, "{\"x\":1}");
        // 429 and 503 count as transient whatever the Retry-After header says, or if there is
        // none.
        EXPECT_TRUE(out.transient);
    }
}

// Only a sender that asks for it may send a PUT; it carries the body.
TEST_F(UtilsTest, PutIsMadeOnlyWhenAllowed)
{
    HttpServer server;
    sysnotify::utils::HttpOutcome out;
    // The same request is made twice and differs only in the last argument. Without it "put" fails
    // and no connection is made; with true it goes through.
    EXPECT_EQ(sysnotify::utils::ExecRequest("put", server.Url("/p").c_str(), "", "{\"a\":1}", &out), -1);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(sysnotify::utils::ExecRequest("put", server.Url("/p").c_str(), "", "{\"a\":1}", &out, true), 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].requestLine, "PUT /p HTTP/1.1");
    EXPECT_EQ(server.Requests()[0].body, "{\"a\":1}");
    EXPECT_EQ(server.Requests()[0].Header("content-type"), "application/json");
}

TEST_F(UtilsTest, OutcomeNamesTheStageAndWhetherATryLaterMayHelp)
{
    using sysnotify::utils::HttpOutcome;
    struct Case {
        const char *name;
        HttpReply reply;
        // The first flag must agree with the return value: true goes with 0, false with -1. The
        // second tells a sender whether the same request may work later, as for 429 and 503 but
        // not for 404.
        bool sent, transient;
        const char *stage, *detail;
    } cases[] = {
        {"accepted", {200, "queued"}, true, false, "done", "HTTP/1.1 200 OK: queued"},
        {"too many requests", {429, "slow down"}, false, true, "http", "HTTP/1.1 429 "},
        {"server error", {503, "later\n"}, false, true, "http", "HTTP/1.1 503 "},
        {"refused", {404, "no such number"}, false, false, "http", "HTTP/1.1 404 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.SetReply(c.reply);
        HttpOutcome out;
        EXPECT_EQ(sysnotify::utils::ExecRequest("get", server.Url("/s").c_str(), "", "", &out), c.sent ? 0 : -1);
        EXPECT_EQ(out.sent, c.sent);
        EXPECT_EQ(out.transient, c.transient);
        EXPECT_EQ(out.stage, c.stage);
        EXPECT_THAT(out.detail, StartsWith(c.detail));
        // The first four bytes of the answer, such as "slow" from "slow down", are enough to show
        // that the detail carries the server's own words.
        EXPECT_THAT(out.detail, HasSubstr(c.reply.body.substr(0, 4)));
        // The 503 answer ends in a line feed, so this would fail if the body were copied into the
        // detail unchanged.
        EXPECT_EQ(out.detail.find('\n'), std::string::npos);
    }

    // One outcome object serves all the calls below, so each call must overwrite what the one
    // before left in it. The transient flag has to go from true to false and back.
    HttpOutcome out;
    brax::test::RefusedPort dead;
    EXPECT_EQ(sysnotify::utils::ExecRequest("get", dead.Url("/").c_str(), "", "", &out), -1);
    EXPECT_EQ(out.stage, "connect");
    EXPECT_TRUE(out.transient);
    EXPECT_FALSE(out.detail.empty());

    HttpServer tls(HttpServer::Tls::SelfSigned);
    EXPECT_EQ(sysnotify::utils::ExecRequest("get", tls.Url("/").c_str(), "", "", &out), -1);
    EXPECT_EQ(out.stage, "tls");
    EXPECT_FALSE(out.transient) << "a certificate that does not verify stays so";

    // Shortened only now, so that the hanging server ends quickly while the calls above run with
    // the normal limits. TearDown puts them back.
    sysnotify::utils::SetCurlTimeLimitsForTest({1000, 1000});
    HttpServer hang;
    hang.SetReply(HttpReply::Hang());
    EXPECT_EQ(sysnotify::utils::ExecRequest("get", hang.Url("/").c_str(), "", "", &out), -1);
    // The server accepts the connection and then stays silent, so the failure belongs to the
    // "http" stage and not to "connect".
    EXPECT_EQ(out.stage, "http");
    EXPECT_TRUE(out.transient) << "a time-out";

    // The method name must be lower case, so this fails while the request is being put together.
    // The hanging server plays no part, and trying the same call again can't help.
    EXPECT_EQ(sysnotify::utils::ExecRequest("GET", hang.Url("/").c_str(), "", "", &out), -1);
    EXPECT_EQ(out.stage, "compose");
    EXPECT_FALSE(out.transient);
}

TEST_F(UtilsTest, HttpsServerTrustedThroughTheRootsCaBundleIsVerified)
{
    HttpServer server(HttpServer::Tls::SelfSigned);
    server.SetReply({200, "secure"});
    ASSERT_THAT(server.CertificatePem(), StartsWith("-----BEGIN CERTIFICATE-----"));

    // Both servers' certificates carry the same subject, as the trust store test checks. With this
    // one first in the bundle, the right one must be found behind a certificate of the same name.
    HttpServer other(HttpServer::Tls::SelfSigned);
    struct Case {
        const char *name;
        std::string bundle;
        int result, curlError;
    } cases[] = {
        {"certificate in the bundle", other.CertificatePem() + server.CertificatePem(), 0, 0},
        {"certificate not in the bundle", other.CertificatePem(), -1, 60},
        {"no bundle", "", -1, 77},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // An empty bundle text means that the file is missing. It has to be removed, because the
        // case before left its own bundle in the test root.
        if (c.bundle.empty())
            Remove(brax::kCaBundleFile);
        else
            WriteFile(brax::kCaBundleFile, c.bundle);
        // One server runs through all the cases, so its request count carries over. Only the
        // growth counts: one more on success, none when verification fails.
        const size_t before = server.Requests().size();
        EXPECT_EQ(Post(server.Url("/hook"), "Authorization: Bearer t", "{}"), c.result);
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), before + (c.result == 0 ? 1u : 0u));
        if (c.result == 0) {
            EXPECT_THAT(CurlLog(), ElementsAre("debug HTTP Response Code [200]",
                                               "debug HTTP Response Message: [secure]"));
            EXPECT_EQ(reqs.back().body, "{}");
        } else {
            // Error 60 means that the peer's certificate did not verify, and 77 that the CA
            // certificates could not be loaded. The general line is logged as an error, the cause
            // only at debug level.
            EXPECT_THAT(CurlLog(), ElementsAre("err Curl Execute Failed",
                                               AllOf(StartsWith("debug curl error " + std::to_string(c.curlError) +
                                                                ": "),
                                                     HasSubstr("certificate"))));
        }
    }
}

TEST_F(UtilsTest, LargeAnswerIsKeptAndLoggedOnlyUpToItsBound)
{
    // 64 KiB of the answer are kept; the rest is read and dropped.
    const std::string kept(64 * 1024, 'k');
    // 65536 kept bytes plus 4194304 more make the 4259840 bytes named in the note. The change of
    // letter from "k" to "x" shows exactly where the cut falls.
    const std::string answer = kept + std::string(4 * 1024 * 1024, 'x');
    struct Case {
        int status, result;
        const char *level;
    } cases[] = {{200, 0, "debug"}, {500, -1, "err"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ClearLog();
        HttpServer server;
        server.SetReply({c.status, answer});
        // Going over the bound does not change the result: the status alone decides it, 0 for 200
        // and -1 for 500.
        EXPECT_EQ(Get(server.Url("/big")), c.result);
        const std::string level = c.level;
        EXPECT_THAT(CurlLog(), ElementsAre(level + " HTTP Response Code [" + std::to_string(c.status) + "]",
                                           level + " HTTP Response Message: [" + kept + "]",
                                           level + " HTTP Response Message cut to 65536 of 4259840 bytes"));
    }

    // An answer of exactly the bound is logged whole, with no note.
    ClearLog();
    HttpServer server;
    server.SetReply({200, kept});
    // Checks the boundary itself: at 65536 bytes a comparison that is off by one would cut a byte
    // or add the note.
    EXPECT_EQ(Get(server.Url("/edge")), 0);
    EXPECT_THAT(CurlLog(), ElementsAre("debug HTTP Response Code [200]", "debug HTTP Response Message: [" + kept + "]"));
}

// ---- BRAXNotifyExecCurl: results ---------------------------------------------

TEST_F(UtilsTest, StatusClassDecidesTheResult)
{
    struct Case {
        int status;
        // The text with "%s%n" must be logged unchanged, which shows that an answer is never used
        // as a format string. The empty body of the 204 is logged as "[]".
        const char *body;
        int result;
        const char *level;
    } cases[] = {
        {200, "ok", 0, "debug"},
        {204, "", 0, "debug"},
        {301, "moved", -1, "err"},
        {404, "no such number", -1, "err"},
        {500, "quota %s%n exceeded", -1, "err"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ClearLog();
        HttpServer server;
        // Each reply carries a Location that points back to this same server, so a followed
        // redirect would show up as a second request in its count.
        server.SetReply({c.status, c.body, {"Location: " + server.Url("/elsewhere")}});
        EXPECT_EQ(Get(server.Url("/send")), c.result);
        const std::string level = c.level;
        EXPECT_THAT(CurlLog(), ElementsAre(level + " HTTP Response Code [" + std::to_string(c.status) + "]",
                                           level + " HTTP Response Message: [" + c.body + "]"));
        EXPECT_EQ(server.Requests().size(), 1u) << "redirects are not followed";
    }
}

TEST_F(UtilsTest, InvalidMethodSendsNothing)
{
    HttpServer server;
    // The names are matched exactly: other letter case, an empty name and a trailing space are all
    // refused. "put" is refused as well, because this entry point accepts only "get" and "post".
    for (const char *method : {"GET", "Post", "put", "", "get "}) {
        SCOPED_TRACE(method);
        ClearLog();
        EXPECT_EQ(BRAXNotifyExecCurl(method, server.Url("/").c_str(), "", "{}"), -1);
        EXPECT_THAT(CurlLog(), ElementsAre(std::string("err Invalid HTTP method: [") + method +
                                           "]. Only 'get' and 'post' accepted."));
    }
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(UtilsTest, NullArgumentsSendNothing)
{
    HttpServer server;
    const std::string url = server.Url("/");
    // Usable values for all four arguments. The first four cases replace just one of them by null,
    // so each argument's check is tested on its own.
    const char *m = "post", *u = url.c_str(), *h = "", *b = "{}";
    struct Case {
        const char *name, *method, *url, *header, *body;
    } cases[] = {
        {"method", nullptr, u, h, b}, {"url", m, nullptr, h, b},      {"header", m, u, nullptr, b},
        {"body", m, u, h, nullptr},   {"all", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(BRAXNotifyExecCurl(c.method, c.url, c.header, c.body), -1);
        EXPECT_THAT(CurlLog(), ElementsAre("err NULL arguments is not allowed in BRAXNotifyExecCurl"));
    }
    EXPECT_EQ(server.Connections(), 0);
}

TEST_F(UtilsTest, UnreachablePortFails)
{
    brax::test::RefusedPort dead;
    EXPECT_EQ(Get(dead.Url("/")), -1);
    // Error 7 is libcurl's code for a failed connection. Only the start of the line is compared,
    // because the text after the code is left open.
    EXPECT_THAT(CurlLog(), ElementsAre("err Curl Execute Failed", StartsWith("debug curl error 7: ")));
}

TEST_F(UtilsTest, SlowAndHangingServersEndWithinTheTimeLimit)
{
    sysnotify::utils::SetCurlTimeLimitsForTest({500, 1000});
    struct Case {
        const char *name;
        HttpReply reply;
        int result;
    } cases[] = {
        {"answers in time", HttpReply::Slow(std::chrono::milliseconds(50)), 0},
        {"answers too late", HttpReply::Slow(std::chrono::seconds(30)), -1},
        {"never answers", HttpReply::Hang(), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        HttpServer server;
        server.SetReply(c.reply);
        // The steady clock is used because a change of the system time during the test can't
        // distort the measured span.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Get(server.Url("/slow")), c.result);
        // Ten seconds lies well above the shortened limits, to allow for a slow machine, and well
        // below the 30 seconds of the late answer, so simply waiting for that answer fails the
        // test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The request does reach the server even when the call times out, so a failed result does
        // not prove that nothing was received.
        EXPECT_EQ(server.Requests().size(), 1u);
        if (c.result != 0) {
            EXPECT_THAT(CurlLog(), ElementsAre("err Curl Execute Failed", StartsWith("debug curl error 28: ")));
        }
    }
}

TEST_F(UtilsTest, SelfSignedTlsServerIsRejected)
{
    HttpServer server(HttpServer::Tls::SelfSigned), unrelated(HttpServer::Tls::SelfSigned);
    server.SetReply({200, "secure"});
    // With an unrelated certificate in the bundle, the refusal is error 60 for this peer. A
    // missing bundle would give 77 and test something else.
    WriteFile(brax::kCaBundleFile, unrelated.CertificatePem());

    // The server itself works: a client that skips verification gets its answer.
    CURL *h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    curl_easy_setopt(h, CURLOPT_URL, server.Url("/probe").c_str());
    // Verification is switched off for this probe handle only. The probe shows that the later
    // refusal is due to the certificate and not to a broken server.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    // The plus turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt takes variable arguments and can't convert it. Returning s * n reports all
    // bytes as consumed; another count would make libcurl fail the transfer.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
    ASSERT_EQ(server.Requests().size(), 1u);

    EXPECT_EQ(Post(server.Url("/hook"), "Authorization: Bearer t", "{}"), -1);
    EXPECT_THAT(CurlLog(), ElementsAre("err Curl Execute Failed",
                                       AllOf(StartsWith("debug curl error 60: "), HasSubstr("certificate"))));
    // The probe and the refused attempt each open a connection, but only the probe's request
    // arrives. The Authorization header is therefore not sent before verification succeeds.
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests().size(), 1u) << "nothing is sent over an unverified connection";
}

// ---- BRAXNotifyExecCurl: bad input ------------------------------------------

TEST_F(UtilsTest, MalformedUrlsFailWithoutSending)
{
    HttpServer server;
    WriteFile("/etc/secret", "TOPSECRET\n");
    struct Case {
        const char *name;
        std::string url;
        // Error 3 is libcurl's code for a malformed URL, 1 for a protocol it does not support or
        // may not use. In both cases the URL is refused before a connection is made.
        int curlError;
    } cases[] = {
        {"space", server.Url("/send?text=a b"), 3},
        {"tab", server.Url("/a\tb"), 3},
        {"line feed", server.Url("/a\nHost: x"), 3},
        {"control byte", server.Url("/a\x01"), 3},
        {"empty", "", 3},
        {"not HTTP", "file://" + P("/etc/secret"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(Get(c.url), -1);
        EXPECT_THAT(CurlLog(), ElementsAre("err Curl Execute Failed",
                                           StartsWith("debug curl error " + std::to_string(c.curlError) + ": ")));
    }
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_FALSE(LogHas("TOPSECRET"));
}

TEST_F(UtilsTest, LargeAndBinaryInputIsSentAsGiven)
{
    std::string binary = "X-Bin: ";
    // Covers each byte from 0x20 up except DEL, which is left out because the control character
    // check refuses it and the whole request would then fail.
    for (unsigned b = 0x20; b <= 0xFF; ++b)
        if (b != 0x7F)
            binary += static_cast<char>(b);
    const std::string big = "X-Big: " + std::string(100 * 1024, 'h');
    const std::string body(1024 * 1024, 'b');

    HttpServer server;
    ASSERT_EQ(Post(server.Url("/big"), big + "\r" + binary, body), 0);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Both long lines must arrive whole and in the order given. The length is 1024 * 1024 =
    // 1048576 bytes.
    EXPECT_EQ(reqs[0].headerLines, (Strings{server.HostLine(), kUserAgent, "Accept: */*", "Content-Type: application/json", big,
                                            binary, "Content-Length: 1048576"}));
    EXPECT_TRUE(reqs[0].body == body) << "body of " << reqs[0].body.size() << " bytes differs";
}

}  // namespace
