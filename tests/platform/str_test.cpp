// String helpers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

// Copies a list into a vector for comparison. A null list counts as empty, so a call that failed
// to create one shows up as a mismatch instead of a crash.
std::vector<std::string> Items(const SzList *l)
{
    std::vector<std::string> out;
    for (int i = 0; l && i < l->nItem; ++i)
        out.push_back(BLIBCSzListGet(l, i));
    return out;
}

using V = std::vector<std::string>;

TEST(StrTest, SepSplitsAtEveryDelimiter)
{
    struct Case {
        const char *name;
        const char *str;
        const char *delim;
        V pieces;
    } cases[] = {
        {"plain", "a;b;c", ";", {"a", "b", "c"}},
        {"empty pieces kept", ";a;;", ";", {"", "a", "", ""}},
        {"any of the delimiters", "a&b=c", "&=", {"a", "b", "c"}},
        {"empty string", "", ";", {""}},
        {"no delimiter", "abc", ";", {"abc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a null list makes the call create it; the test then owns the list and
        // frees it.
        SzList *l = nullptr;
        EXPECT_EQ(BLIBCStrSep(c.str, c.delim, &l), static_cast<int>(c.pieces.size()));
        EXPECT_EQ(Items(l), c.pieces);
        BLIBCSzListFree(l);
    }
    SzList *l = BLIBCSzListAlloc(4);
    BLIBCSzListPush(&l, "keep");
    // With an existing list the pieces are appended, and the return value counts only the two new
    // ones although the list then holds three.
    EXPECT_EQ(BLIBCStrSep("x,y", ",", &l), 2);
    EXPECT_EQ(Items(l), (V{"keep", "x", "y"}));
    BLIBCSzListFree(l);
    EXPECT_LT(BLIBCStrSep(nullptr, ",", &l), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST(StrTest, TokIndex)
{
    char buf[4];
    EXPECT_EQ(BLIBCStrTokIndex("a,bb,,dddd", ",", 1, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "bb");
    // Indexes start at 0 and count empty pieces, so index 2 is the gap between the two commas and
    // is a success with an empty text.
    EXPECT_EQ(BLIBCStrTokIndex("a,bb,,dddd", ",", 2, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(BLIBCStrTokIndex("a,bb,,dddd", ",", 3, buf, sizeof(buf)), 0);
    // The piece "dddd" is cut to three characters and the terminator, which still counts as
    // success.
    EXPECT_STREQ(buf, "ddd");
    // "a,bb" has only the indexes 0 and 1. An index past the end is a missing key, while a
    // negative one is a bad argument.
    EXPECT_LT(BLIBCStrTokIndex("a,bb", ",", 2, buf, sizeof(buf)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_KEY_MISSING);
    EXPECT_LT(BLIBCStrTokIndex("a", ",", -1, buf, sizeof(buf)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST(StrTest, TrimSpace)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"  a b \t\r\n", "a b"}, {"", ""}, {" \n ", ""}, {"x", "x"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The function takes a writable buffer, so the literal is copied first. The returned
        // pointer may lie inside s, which therefore has to live until the comparison is done.
        std::string s = c.in;
        EXPECT_STREQ(BLIBCStrTrimSpace(&s[0]), c.out);
    }
    EXPECT_EQ(BLIBCStrTrimSpace(nullptr), nullptr);
}

TEST(StrTest, CatGrowsAHeapString)
{
    // A null string is a valid start: the first call allocates it, and the caller later releases
    // it with free().
    char *s = nullptr;
    ASSERT_EQ(BLIBCStrCat(&s, "a"), 0);
    ASSERT_EQ(BLIBCStrCat(&s, ""), 0);
    ASSERT_EQ(BLIBCStrCat(&s, "bc"), 0);
    EXPECT_STREQ(s, "abc");
    std::free(s);

    // The string may be moved as it grows, so it has to come from the heap. The loop appends 13
    // characters 2000 times, which takes it to 26001 characters and would expose lost or misplaced
    // text.
    char *t = strdup("x");
    std::string expect = "x";
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(BLIBCStrCat(&t, "line of text\n"), 0);
        expect += "line of text\n";
    }
    EXPECT_EQ(t, expect);
    std::free(t);
    EXPECT_LT(BLIBCStrCat(nullptr, "a"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST(StrTest, ReplaceInPlace)
{
    struct Case {
        const char *name;
        const char *buf;
        const char *from;
        const char *to;
        int nMax;
        int cb;
        int rc;
        const char *out;
    } cases[] = {
        {"0 replaces every one", "a+b+c", "+", "%2B", 0, 65, 2, "a%2Bb%2Bc"},
        {"bounded count", "a+b+c", "+", "%2B", 1, 65, 1, "a%2Bb+c"},
        {"inserted text not rescanned", "aa", "a", "aa", 0, 65, 2, "aaaa"},
        {"shrinks", "@@TEXT@@!", "@@TEXT@@", "", 0, 65, 1, "!"},
        {"none", "abc", "x", "y", 0, 65, 0, "abc"},
        {"exactly fits", "ab", "b", "cd", 0, 4, 1, "acd"},
        {"does not fit: unchanged", "ab", "b", "cde", 0, 4, -1, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is allocated with exactly cb bytes, so the limit given to the function is
        // also the real end of the memory.
        std::vector<char> buf(static_cast<size_t>(c.cb), '\0');
        std::strcpy(buf.data(), c.buf);
        EXPECT_EQ(BLIBCStrReplace(buf.data(), c.from, c.to, c.nMax, c.cb), c.rc);
        EXPECT_STREQ(buf.data(), c.out);
    }
    char buf[8] = "abc";
    EXPECT_LT(BLIBCStrReplace(buf, "", "x", 0, sizeof(buf)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    // There is no terminator within the three bytes given, so the call has to stop at the size and
    // report a bad argument instead of reading on.
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_LT(BLIBCStrReplace(unterminated, "a", "b", 0, sizeof(unterminated)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

}  // namespace
