// The SMTP library's message assembly: header encodings and line ends.
#include <cstring>

#include "mail_fixture.h"
#include "smtp_internal.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

// Builds a request by hand, lets smtp::BuildMessage turn it into the message text and looks at
// single header fields or at every line end. The struct owns its request and releases it through
// the library's own function, so its strings come from the C allocator. HeaderLine undoes folding,
// which lets a test compare a long field as one string. The last test checks the exported base64
// encoder by itself.
struct Request {
    BRAXSMTP r{};
    Request(const char *name, const char *body)
    {
        // calloc leaves the fields that are not set here zero, so the recipient has a null name.
        r.pFrom = static_cast<BRAXSMTPADDR *>(calloc(1, sizeof(BRAXSMTPADDR)));
        r.pFrom->szName = name ? strdup(name) : nullptr;
        r.pFrom->szAddress = strdup("nas@example.com");
        r.pTo = static_cast<BRAXSMTPADDR *>(calloc(1, sizeof(BRAXSMTPADDR)));
        r.pTo->szAddress = strdup("a@example.com");
        r.szSubject = strdup("=?UTF-8?B?cw==?=");
        // One header ends in CR LF and one in a bare LF, so the line end test covers headers as
        // well as the body.
        r.szHeaders = strdup("Content-Type: text/plain; charset=utf-8\r\nX-A: 1\n");
        r.szBody = body ? strdup(body) : nullptr;
    }
    ~Request() { BRAXSMTPFreeBRAXSMTP(&r); }
};

// A header field with its folded lines joined again.
std::string HeaderLine(const std::string &message, const std::string &name)
{
    // The leading CR LF ties the name to the start of a line, so the same text inside a value does
    // not match.
    size_t p = message.find("\r\n" + name + ": ");
    if (p == std::string::npos)
        return "";
    std::string line;
    for (size_t s = p + 2;;) {
        size_t e = message.find("\r\n", s);
        line += message.substr(s, e - s);
        // A blank or tab after the line end marks a folded line. It is kept in the joined text,
        // since the next piece starts at it.
        if (message[e + 2] != ' ' && message[e + 2] != '\t')
            return line;
        s = e + 2;
    }
}

TEST(SmtpMessage, DisplayNamesAreQuotedOrEncodedInWordsThatFit)
{
    struct Case {
        const char *name;
        const char *displayName;
        const char *expect;
    } cases[] = {
        {"plain", "Storage Unit", "From: \"Storage Unit\" <nas@example.com>"},
        {"quote and backslash", "Ops \"A\\B\"", "From: \"Ops \\\"A\\\\B\\\"\" <nas@example.com>"},
        {"no name", nullptr, "From: nas@example.com"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request req(c.displayName, "b");
        std::string m, error;
        ASSERT_TRUE(smtp::BuildMessage(req.r, m, error)) << error;
        EXPECT_EQ(HeaderLine(m, "From"), c.expect);
    }
    // 40 two-byte characters: encoded words of at most 75 characters, no
    // character split between two words.
    std::string name;
    // 80 bytes make 108 base64 characters, too many for one word of 75, so the name has to be
    // split.
    for (int i = 0; i < 40; ++i)
        name += "\xc3\xa9";
    Request req(name.c_str(), "b");
    std::string m, error;
    ASSERT_TRUE(smtp::BuildMessage(req.r, m, error)) << error;
    std::string from = HeaderLine(m, "From").substr(6);
    std::string decoded;
    size_t words = 0;
    for (size_t p = 0; (p = from.find("=?UTF-8?B?", p)) != std::string::npos; ++words) {
        size_t e = from.find("?=", p + 10);
        ASSERT_NE(e, std::string::npos);
        // The 75 include the 10 characters of the prefix and the 2 of the end mark. That leaves
        // 63, or 60 in whole groups of four: 45 bytes, of which 44 are whole two-byte characters.
        EXPECT_LE(e + 2 - p, 75u);
        std::string part = DecodeBase64(from.substr(p + 10, e - p - 10));
        EXPECT_EQ(part.size() % 2, 0u);
        decoded += part;
        p = e + 2;
    }
    EXPECT_GT(words, 1u);
    EXPECT_EQ(decoded, name);
    // 18 is the length of the blank, the brackets and the 15 characters of the address.
    EXPECT_EQ(from.substr(from.size() - 18), " <nas@example.com>");
}

TEST(SmtpMessage, EveryLineEndsInCrLf)
{
    // A lone LF, a lone CR and a CR LF each count as one line end, and the last line gets the one
    // it lacks.
    Request req("n", "a\nb\rc\r\nd");
    std::string m, error;
    ASSERT_TRUE(smtp::BuildMessage(req.r, m, error)) << error;
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\n') {
            EXPECT_TRUE(i > 0 && m[i - 1] == '\r') << i;
        }
        if (m[i] == '\r') {
            EXPECT_TRUE(i + 1 < m.size() && m[i + 1] == '\n') << i;
        }
    }
    EXPECT_EQ(m.substr(m.find("\r\n\r\n") + 4), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_NE(m.find("\r\nX-A: 1\r\n"), std::string::npos);
}

TEST(SmtpMessage, Base64OfTheExportedEncoder)
{
    // The lengths cover each remainder by three: "f" is padded with two signs, "fo" with one and
    // "foo" with none.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char *b = SzBase64Encode(c.in, static_cast<int>(std::strlen(c.in)));
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b, c.out);
        free(b);
    }
    EXPECT_EQ(SzBase64Encode(nullptr, 1), nullptr);
    EXPECT_EQ(SzBase64Encode("x", -1), nullptr);
}

}  // namespace
}  // namespace brax::test
