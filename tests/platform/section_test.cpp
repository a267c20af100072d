// Section files and whole-file replacement.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxplatform.h"
#include "common/raii.h"

namespace {

// Writes, merges, reads, lists and removes sections of key="value" lines, and replaces text in
// whole files, comparing the resulting files byte for byte. Map builds the input table, a HashPtr
// owns it, and the section calls carry it to the file and back. Failures show in the return value
// together with the thread's error code, so the tests check both.
const char kFile[] = "/usr/brax/etc/braxsms.conf";

class SectionTest : public brax::test::RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        MakeDir("/usr/brax/etc");
    }
    // The caller owns the returned table; the tests hand it to a HashPtr at once.
    static SzHash *Map(std::initializer_list<std::pair<const char *, const char *>> pairs)
    {
        SzHash *h = BLIBCSzHashAlloc(512);
        for (const auto &p : pairs)
            BLIBCSzHashSetValue(&h, p.first, p.second);
        return h;
    }
    std::string Value(const char *section, const char *key)
    {
        char buf[256] = "unset";
        // The "<missing>" text keeps a failed lookup apart from a key whose value is empty.
        return BLIBCFileGetSectionValue(kFile, section, key, buf, sizeof(buf)) == 0 ? buf : "<missing>";
    }
};

TEST_F(SectionTest, AddSetAndReadBack)
{
    brax::HashPtr h(Map({{"passwd", "p\"w"}, {"server", "clickatell"}}));
    // The result is one more than the number of keys: two keys give 3. Adding a section that
    // already exists fails, while setting it merges.
    ASSERT_EQ(BLIBCFileAddSection(kFile, "braxsms", h.get()), 3);
    EXPECT_EQ(ReadFile(kFile), "[braxsms]\n\tpasswd=\"p\\\"w\"\n\tserver=\"clickatell\"\n");
    EXPECT_LT(BLIBCFileAddSection(kFile, "braxsms", h.get()), 0);

    brax::HashPtr p(Map({{"url", "http://x/?a=1&b=2"}}));
    ASSERT_GT(BLIBCFileSetSection(kFile, "provider", p.get()), 0);
    // Merge: keys of the section that the map lacks stay.
    brax::HashPtr upd(Map({{"server", "other"}, {"user", "u"}}));
    // The result counts the two keys of the map plus one, not the untouched passwd. The changed
    // server keeps its place, and user goes to the end of the section, before [provider].
    ASSERT_EQ(BLIBCFileSetSection(kFile, "braxsms", upd.get()), 3);
    EXPECT_EQ(ReadFile(kFile), "[braxsms]\n\tpasswd=\"p\\\"w\"\n\tserver=\"other\"\n\tuser=\"u\"\n"
                               "[provider]\n\turl=\"http://x/?a=1&b=2\"\n");

    SzHash *got = nullptr;
    ASSERT_EQ(BLIBCFileGetSection(kFile, "braxsms", &got), 4);
    // Takes ownership of the table the call allocated; got stays usable as a plain pointer until
    // the test ends.
    brax::HashPtr owned(got);
    EXPECT_STREQ(BLIBCSzHashGetValue(got, "passwd"), "p\"w");
    EXPECT_STREQ(BLIBCSzHashGetValue(got, "user"), "u");

    SzList *names = nullptr;
    ASSERT_EQ(BLIBCFileEnumSection(kFile, &names), 2);
    brax::ListPtr list(names);
    EXPECT_STREQ(BLIBCSzListGet(names, 0), "braxsms");
    EXPECT_STREQ(BLIBCSzListGet(names, 1), "provider");
}

TEST_F(SectionTest, ResultsAndErrors)
{
    WriteFile(kFile, "top=\"t\"\n[a]\n\tk=\"1\"\n\tempty=\"\"\n[b]\n\tk=\"2\"\n");
    struct Case {
        const char *name;
        const char *file;
        const char *section;
        const char *key;
        int rc;
        int err;
        const char *value;
    } cases[] = {
        {"found", kFile, "a", "k", 0, 0, "1"},
        {"same key in another section", kFile, "b", "k", 0, 0, "2"},
        {"empty value is found", kFile, "a", "empty", 0, 0, ""},
        {"key of no section is not in a section", kFile, "a", "top", -1, BLIBC_ERR_KEY_MISSING, "unset"},
        {"key missing", kFile, "b", "empty", -1, BLIBC_ERR_KEY_MISSING, "unset"},
        {"section missing", kFile, "c", "k", -1, BLIBC_ERR_SECTION_MISSING, "unset"},
        {"file missing", "/usr/brax/etc/none.conf", "a", "k", -1, BLIBC_ERR_FILE_OPEN, "unset"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the error of the previous case, so a 0 afterwards belongs to this lookup.
        BLIBCErrSetEx(0, "", 0);
        // The preset text shows that a failed lookup leaves the caller's buffer alone.
        char buf[64] = "unset";
        EXPECT_EQ(BLIBCFileGetSectionValue(c.file, c.section, c.key, buf, sizeof(buf)), c.rc);
        EXPECT_EQ(BLIBCErrGet(), c.err);
        EXPECT_STREQ(buf, c.value);
    }

    SzHash *h = nullptr;
    // A missing section gives 0 and only the error code tells why, whereas a missing file gives a
    // negative result.
    EXPECT_EQ(BLIBCFileGetSection(kFile, "c", &h), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_SECTION_MISSING);
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(BLIBCFileGetSection("/usr/brax/etc/none.conf", "a", &h), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
    SzList *l = nullptr;
    EXPECT_LT(BLIBCFileEnumSection("/usr/brax/etc/none.conf", &l), 0);
    // A ']' inside the name would end the header early, so the name is refused.
    EXPECT_LT(BLIBCFileSetSection(kFile, "bad]name", nullptr), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(SectionTest, GetSectionFillsTheCallersMap)
{
    WriteFile(kFile, "[a]\n\tk=\"1\"\n\tk=\"dup\"\n");
    brax::HashPtr h(Map({{"k", "old"}, {"other", "o"}}));
    // A non-null pointer makes the call fill that table in place. The pointer must stay the same,
    // since h still frees it. The first of two equal keys wins, so k goes from "old" to "1", not
    // "dup", and other stays.
    SzHash *raw = h.get();
    EXPECT_EQ(BLIBCFileGetSection(kFile, "a", &raw), 2);
    EXPECT_EQ(raw, h.get());
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "k"), "1");
    EXPECT_STREQ(BLIBCSzHashGetValue(raw, "other"), "o");
}

TEST_F(SectionTest, RemoveSectionKeepsTheRest)
{
    WriteFile(kFile, "# head\n[a]\n\tk=\"1\"\n\n[b]\n\tk=\"2\"\n[a]\n\tk=\"3\"\n");
    // Both sections named a go, along with the blank line after the first; the leading comment
    // stays. Removing a name that is not there also counts as success.
    ASSERT_EQ(BLIBCFileRemoveSection(kFile, "a"), 0);
    EXPECT_EQ(ReadFile(kFile), "# head\n[b]\n\tk=\"2\"\n");
    EXPECT_EQ(BLIBCFileRemoveSection(kFile, "zz"), 0);
}

TEST_F(SectionTest, BadInputIsReadAndWrittenBackWithoutLosses)
{
    std::string longValue(6000, 'L');
    // Mixes CRLF ends, an unquoted value, a 6000-byte value, a junk line, a NUL byte, a repeated
    // section and a last line without newline.
    std::string content = "[a]\r\n"
                          "\tk=\"crlf\"\r\n"
                          "\tnoquote=bare\n"
                          "\tlong=\"" + longValue + "\"\n"
                          "garbage line\n"
                          "[b]\n"
                          "\tn=\"x" + std::string(1, '\0') + "y\"\n"
                          "[a]\n"
                          "\tk=\"second a\"\n"
                          "[c]\n"
                          "\tlast=\"end\"";
    WriteFile(kFile, content);
    EXPECT_EQ(Value("a", "k"), "crlf");
    EXPECT_EQ(Value("a", "noquote"), "bare");
    // Read as a C string, the value stops at the NUL, though the rewrite below must keep all its
    // bytes.
    EXPECT_EQ(Value("b", "n"), "x");
    EXPECT_EQ(Value("c", "last"), "end");
    char big[8192];
    ASSERT_EQ(BLIBCFileGetSectionValue(kFile, "a", "long", big, sizeof(big)), 0);
    EXPECT_EQ(big, longValue);
    SzList *names = nullptr;
    // The repeated [a] is listed once, leaving a, b and c.
    EXPECT_EQ(BLIBCFileEnumSection(kFile, &names), 3);
    BLIBCSzListFree(names);

    brax::HashPtr upd(Map({{"new", "1"}}));
    ASSERT_GT(BLIBCFileSetSection(kFile, "a", upd.get()), 0);
    std::string expect = content;
    // The new key goes to the end of the first [a], after the junk line. The only other change is
    // a newline at the end of the file.
    expect.insert(expect.find("[b]"), "\tnew=\"1\"\n");
    EXPECT_EQ(ReadFile(kFile), expect + "\n");
}

TEST_F(SectionTest, ReplaceSubStrReplacesEveryOccurrence)
{
    WriteFile("/tmp/sms.1", "Dear %USER%, %USER%\nbye\n");
    // The replacement contains the searched text, so the count of 2 shows that inserted text is
    // not scanned again.
    EXPECT_EQ(BLIBCFileReplaceSubStr("/tmp/sms.1", "%USER%", "%USER% x"), 2);
    EXPECT_EQ(ReadFile("/tmp/sms.1"), "Dear %USER% x, %USER% x\nbye\n");
    // The search covers line ends too: removing both newlines joins the two lines.
    EXPECT_EQ(BLIBCFileReplaceSubStr("/tmp/sms.1", "\n", ""), 2);
    EXPECT_EQ(ReadFile("/tmp/sms.1"), "Dear %USER% x, %USER% xbye");
    EXPECT_EQ(BLIBCFileReplaceSubStr("/tmp/sms.1", "absent", "y"), 0);
    EXPECT_LT(BLIBCFileReplaceSubStr("/tmp/sms.1", "", "y"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    EXPECT_LT(BLIBCFileReplaceSubStr("/tmp/none", "a", "b"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
}

}  // namespace

namespace {

TEST_F(SectionTest, LinkPlantedInAStickyDirectoryLendsNoContent)
{
    // A section write through a link planted in /tmp must not copy what the
    // link names into the new file.
    WriteFile("/etc/secret", "[keys]\n\tpassword=\"hunter2\"\n");
    ASSERT_EQ(::chmod(P("/etc/secret").c_str(), 0600), 0);
    MakeDir("/tmp");
    // The leading 1 sets the sticky bit, as on a usual shared /tmp.
    ASSERT_EQ(::chmod(P("/tmp").c_str(), 01777), 0);
    const char *planted = "/tmp/planted.conf";
    ASSERT_EQ(::symlink(P("/etc/secret").c_str(), P(planted).c_str()), 0);

    brax::HashPtr h(Map({{"a", "1"}}));
    ASSERT_GT(BLIBCFileSetSection(planted, "s", h.get()), 0);
    // The name now leads to a file holding just the new section, and the link's target keeps its
    // text.
    EXPECT_EQ(ReadFile(planted), "[s]\n\ta=\"1\"\n");
    EXPECT_EQ(ReadFile("/etc/secret"), "[keys]\n\tpassword=\"hunter2\"\n");
}

}  // namespace
