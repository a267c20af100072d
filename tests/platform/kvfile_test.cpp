// Key/value files, the settings store, and atomic rewrites.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

// Covers key/value files from single lines up to the settings store built on them. Most tests
// write a file, make one call and compare the whole file afterwards, so a lost or changed line
// shows at once. Others put a link, another user's file, a write limit or parallel processes in
// the way of a rewrite. Paths given to the library are relative to the test root, while direct
// system calls need P() around them.
const char kFile[] = "/etc/test.conf";

class KvFileTest : public brax::test::RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        // The library does not make missing directories, so the tests need this one in place.
        MakeDir("/etc");
    }
    // The value of the key, with the call's result.
    int Get(const char *key, std::string &value, int cb = 256)
    {
        // Filled with x so that a result without its NUL would not pass by luck.
        std::vector<char> buf(static_cast<size_t>(cb), 'x');
        int rc = BLIBCFileGetKeyValue(kFile, key, buf.data(), cb);
        // A positive result is the value's length plus one, so 1 means found but empty, 0 means
        // absent and a negative number is an error.
        value = rc > 0 ? buf.data() : "";
        return rc;
    }
    std::vector<std::string> DirEntries(const std::string &dir)
    {
        std::vector<std::string> names;
        DIR *d = ::opendir(P(dir).c_str());
        // Tests d first, so a directory that cannot be opened gives an empty list.
        for (struct dirent *e; d && (e = ::readdir(d));)
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        if (d)
            ::closedir(d);
        return names;
    }
};

TEST_F(KvFileTest, GetKeyValueResults)
{
    WriteFile(kFile, "a=\"1\"\nempty=\"\"\nlong=\"abcdef\"\n");
    struct Case {
        const char *name;
        const char *key;
        int cb;
        int rc;
        int err;
        const char *value;
    } cases[] = {
        {"found", "a", 256, 2, 0, "1"},
        {"empty value is found", "empty", 256, 1, 0, ""},
        {"cut to the buffer", "long", 4, 7, 0, "abc"},
        {"absent", "b", 256, 0, BLIBC_ERR_KEY_MISSING, ""},
        {"prefix of a key is not the key", "lon", 256, 0, BLIBC_ERR_KEY_MISSING, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded error, since the cases that find the key expect 0 afterwards.
        BLIBCErrSetEx(0, "", 0);
        std::string value;
        EXPECT_EQ(Get(c.key, value, c.cb), c.rc);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(BLIBCErrGet(), c.err);
    }
}

TEST_F(KvFileTest, ErrorsAreRecorded)
{
    char buf[16];
    EXPECT_LT(BLIBCFileGetKeyValue("/etc/missing", "a", buf, sizeof(buf)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
    EXPECT_LT(BLIBCFileGetKeyValue(kFile, nullptr, buf, sizeof(buf)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    EXPECT_TRUE(LogHas("Invaild Argument", "err"));
    // Each key or format here would give a line that does not read back as the same pair, such as
    // "#a", which would be taken for a comment.
    struct Bad {
        const char *name;
        const char *key;
        const char *format;
    } bad[] = {{"key with =", "a=b", nullptr},
               {"key with line feed", "a\nb", nullptr},
               {"empty key", "", nullptr},
               {"key read as a comment", "#a", nullptr},
               {"key read as a section", "[a", nullptr},
               {"blank at the end of the key", "a ", nullptr},
               {"format with a number conversion", "a", "%s=%d\n"},
               {"format with one %s", "a", "%s=\n"},
               {"format with an inner line feed", "a", "%s\n=%s\n"},
               {"format that makes no pair", "a", "%s: %s\n"}};
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_LT(BLIBCFileSetKeyValue(kFile, b.key, "v", b.format), 0);
        EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    }
    // The arguments are checked before anything is written, so not even an empty file appears.
    EXPECT_FALSE(Exists(kFile));
    EXPECT_LT(BLIBCFileSetKeyValue("/nodir/x.conf", "a", "1", nullptr), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
}

TEST_F(KvFileTest, SetReplacesInPlaceAndKeepsOtherLines)
{
    WriteFile(kFile, "# comment\na=\"1\"\nnot a pair\nb=\"2\"\n");
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "a", "x", BLIBC_KV_LINE_FORMAT), 1);
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "c", "3", nullptr), 1);
    // The key a keeps its place on the second line and the new key c goes to the end. The comment
    // and the line that is no pair stay as they were.
    EXPECT_EQ(ReadFile(kFile), "# comment\na=\"x\"\nnot a pair\nb=\"2\"\nc=\"3\"\n");
    EXPECT_TRUE(BLIBCFileCheckKeyValue(kFile, "b", "2"));
    EXPECT_FALSE(BLIBCFileCheckKeyValue(kFile, "b", "22"));
    // An absent key does not match even an empty value.
    EXPECT_FALSE(BLIBCFileCheckKeyValue(kFile, "zz", ""));

    ASSERT_EQ(BLIBCFileRemoveKey(kFile, "a"), 0);
    // The second removal finds nothing and still succeeds.
    ASSERT_EQ(BLIBCFileRemoveKey(kFile, "a"), 0);
    EXPECT_EQ(ReadFile(kFile), "# comment\nnot a pair\nb=\"2\"\nc=\"3\"\n");
}

TEST_F(KvFileTest, OwnLineFormats)
{
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "a", "1", "%s = \"%s\"\n"), 1);
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "b", "100%", "%s=%s\n"), 1);
    // The doubled sign in the format becomes one %, and the missing line feed is added. The % in
    // the value 100% is plain text, not part of the format.
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "c", "x", "%s=\"%s\"%%"), 1);
    EXPECT_EQ(ReadFile(kFile), "a = \"1\"\nb=100%\nc=\"x\"%\n");
    // An unquoted value that would not read back as given.
    EXPECT_LT(BLIBCFileSetKeyValue(kFile, "b", " padded", "%s=%s\n"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
    EXPECT_TRUE(BLIBCFileCheckKeyValue(kFile, "b", "100%"));
}

TEST_F(KvFileTest, CreatesTheFileAndKeepsItsMode)
{
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 1);
    EXPECT_EQ(ReadFile(kFile), "a=\"1\"\n");
    ::chmod(P(kFile).c_str(), 0600);
    // The rewrite has to carry the 0600 over to the new file; with a default mode, a private file
    // would become readable to others.
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "a", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(::stat(P(kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(kFile), "a=\"2\"\n");
}

TEST_F(KvFileTest, PlantedLinkIsReplacedAndLendsNoMode)
{
    // The target gets the unusual mode 0606 below, so a mode taken through the link would show
    // against the expected 0644.
    WriteFile("/elsewhere/target", "x=\"1\"\n");
    ::chmod(P("/elsewhere/target").c_str(), 0606);
    ASSERT_EQ(::symlink(P("/elsewhere/target").c_str(), P(kFile).c_str()), 0);

    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "a", "1", nullptr), 1);
    struct stat st;
    ASSERT_EQ(::lstat(P(kFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile("/elsewhere/target"), "x=\"1\"\n");
}

TEST_F(KvFileTest, LinkPlantedInAStickyDirectoryLendsNoContent)
{
    // A rewrite through a link planted in /tmp would copy what the link names
    // (a file the writer may read and others may not) into a file of mode 0644.
    WriteFile("/etc/secret", "password=\"hunter2\"\n");
    ASSERT_EQ(::chmod(P("/etc/secret").c_str(), 0600), 0);
    MakeDir("/tmp");
    ASSERT_EQ(::chmod(P("/tmp").c_str(), 01777), 0);
    const char *planted = "/tmp/self_join_notification_filter";
    ASSERT_EQ(::symlink(P("/etc/secret").c_str(), P(planted).c_str()), 0);

    ASSERT_EQ(BLIBCFileSetKeyValue(planted, "a", "1", nullptr), 1);
    // Had the old content been read through the link, the password line would stand before the new
    // pair.
    EXPECT_EQ(ReadFile(planted), "a=\"1\"\n");
    EXPECT_EQ(ReadFile("/etc/secret"), "password=\"hunter2\"\n");

    // A file of our own there keeps its other lines.
    ASSERT_EQ(BLIBCFileSetKeyValue(planted, "b", "2", nullptr), 1);
    EXPECT_EQ(ReadFile(planted), "a=\"1\"\nb=\"2\"\n");

    // So does a second name of one of our files, linked there by another user
    // where the system lets users link files they do not own.
    ASSERT_EQ(::unlink(P(planted).c_str()), 0);
    ASSERT_EQ(::link(P("/etc/secret").c_str(), P(planted).c_str()), 0);
    // A hard link is a regular file with the writer as its owner, so neither type nor owner tells
    // it apart; its link count of two does. Its content must not be carried over, and the other
    // name must keep its own.
    ASSERT_EQ(BLIBCFileSetKeyValue(planted, "a", "1", nullptr), 1);
    EXPECT_EQ(ReadFile(planted), "a=\"1\"\n");
    EXPECT_EQ(ReadFile("/etc/secret"), "password=\"hunter2\"\n");
}

TEST_F(KvFileTest, ForeignFileInAStickyDirectoryIsNotTakenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    const char *planted = "/tmp/tempparams.1";
    MakeDir("/tmp");
    ASSERT_EQ(::chmod(P("/tmp").c_str(), 01777), 0);
    WriteFile(planted, "");
    ASSERT_EQ(::chmod(P(planted).c_str(), 0666), 0);
    ASSERT_EQ(::chown(P(planted).c_str(), 65534, 65534), 0);

    ASSERT_EQ(BLIBCFileSetKeyValue(planted, "a", "1", nullptr), 1);
    struct stat st;
    ASSERT_EQ(::lstat(P(planted).c_str(), &st), 0);
    // The result belongs to root with mode 0644. Keeping the old owner or the old mode 0666 would
    // let another user change the file later.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(KvFileTest, ValuesRoundTripExactly)
{
    const char *values[] = {"plain", "", "say \"hi\"", "back\\slash", "C:\\dir\\", "\\\"", "two\nlines\r\n",
                            " padded ", "=\"=", "tab\there", "ünïcode"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "k", v, nullptr), 1);
        std::string got;
        EXPECT_GT(Get("k", got), 0);
        EXPECT_EQ(got, v);
        // The comparison has to undo the escaping just as reading does.
        EXPECT_TRUE(BLIBCFileCheckKeyValue(kFile, "k", v));
    }
    // A value with a line feed cannot add a line of its own.
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "k", "x\"\ninjected=\"yes", nullptr), 1);
    std::string got;
    EXPECT_EQ(Get("injected", got), 0);
    // The quotes and the line feed of the value are written as a backslash and a character, so the
    // whole value stays on one line and the key injected does not exist.
    EXPECT_EQ(ReadFile(kFile), "k=\"x\\\"\\ninjected=\\\"yes\"\n");
}

TEST_F(KvFileTest, BadInputIsReadWithADefinedResult)
{
    std::string longValue(5000, 'v');
    // Adjacent literals are joined, but the NUL has to come from a std::string, because a literal
    // converted to one ends at its first NUL.
    std::string content = "crlf=\"dos\"\r\n"
                          "noquote=bare value  \n"
                          "open=\"unclosed  \n"
                          "dup=\"first\"\n"
                          "  spaced  =  \"s\"  \n"
                          "long=\"" + longValue + "\"\n"
                          "nul=\"be" + std::string(1, '\0') + "fore\"\n"
                          "dup=\"second\"\n"
                          "=\"nokey\"\n"
                          "last=\"no newline\"";
    WriteFile(kFile, content);
    struct Case {
        const char *name;
        const char *key;
        std::string value;
    } cases[] = {
        {"CR LF line end", "crlf", "dos"},
        {"unquoted value", "noquote", "bare value"},
        {"missing closing quote", "open", "unclosed"},
        {"duplicate key: the first wins", "dup", "first"},
        {"blanks around key and value", "spaced", "s"},
        {"line over 4096 bytes", "long", longValue},
        {"NUL byte ends the line", "nul", "be"},
        {"missing final newline", "last", "no newline"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // 8192 bytes leave room for the value of 5000 characters and its NUL.
        EXPECT_GT(Get(c.key, got, 8192), 0);
        EXPECT_EQ(got, c.value);
    }

    // Writing keeps every other line as it was; the duplicate goes.
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "dup", "new", nullptr), 1);
    std::string expect = content;
    // 11 is the length of dup="first" without its line feed; the 13 below include the line feed of
    // the second line, which goes completely.
    expect.replace(expect.find("dup=\"first\""), 11, "dup=\"new\"");
    expect.erase(expect.find("dup=\"second\"\n"), 13);
    // The rewrite ends the last line, which had no line feed. Without that, the key added next
    // would run into it.
    EXPECT_EQ(ReadFile(kFile), expect + "\n");
    ASSERT_EQ(BLIBCFileSetKeyValue(kFile, "added", "1", nullptr), 1);
    EXPECT_EQ(ReadFile(kFile), expect + "\nadded=\"1\"\n");
}

TEST_F(KvFileTest, RemoveDropsEveryLineOfTheKey)
{
    WriteFile(kFile, "a=\"1\"\nb=\"2\"\na=\"3\"\n");
    ASSERT_EQ(BLIBCFileRemoveKey(kFile, "a"), 0);
    EXPECT_EQ(ReadFile(kFile), "b=\"2\"\n");
    // Removing from a missing file succeeds and does not create the file.
    EXPECT_EQ(BLIBCFileRemoveKey("/etc/none.conf", "a"), 0);
    EXPECT_FALSE(Exists("/etc/none.conf"));
}

TEST_F(KvFileTest, SetPairWritesTheWholeMapInOrder)
{
    WriteFile(kFile, "b=\"old\"\n");
    SzHash *h = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&h, "a", "1");
    BLIBCSzHashSetValue(&h, "b", "2");
    BLIBCSzHashSetValue(&h, "%HOSTNAME%", "nas");
    EXPECT_EQ(BLIBCFileSetPair(kFile, h), 0);
    BLIBCSzHashFree(h);
    // b exists already and keeps its first place, while the new keys follow in the order of the
    // map.
    EXPECT_EQ(ReadFile(kFile), "b=\"2\"\na=\"1\"\n%HOSTNAME%=\"nas\"\n");
}

TEST_F(KvFileTest, ExistAndTouch)
{
    EXPECT_EQ(BLIBCFileExist("/etc/t"), 0);
    EXPECT_EQ(BLIBCFileTouch("/etc/t"), 0);
    EXPECT_EQ(BLIBCFileExist("/etc/t"), 1);
    EXPECT_EQ(ReadFile("/etc/t"), "");
    WriteFile("/etc/t", "keep");
    // Touching a file that exists must not empty it.
    EXPECT_EQ(BLIBCFileTouch("/etc/t"), 0);
    EXPECT_EQ(ReadFile("/etc/t"), "keep");
    // A directory counts as existing too.
    EXPECT_EQ(BLIBCFileExist("/etc"), 1);
    EXPECT_LT(BLIBCFileTouch("/nodir/t"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
}

TEST_F(KvFileTest, FailingWriteLeavesTheOldFileWhole)
{
    const std::string old = "a=\"1\"\nb=\"2\"\n";
    WriteFile(kFile, old);
    // A write cut short: the file size limit makes the temporary file's write fail.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Eight bytes are far fewer than the 4096 of the value. SIGXFSZ is ignored so that the
        // write returns an error and does not end the process, and the fork keeps the limit away
        // from the other tests.
        struct rlimit lim = {8, 8};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &lim);
        int rc = BLIBCFileSetKeyValue(kFile, "a", std::string(4096, 'x').c_str(), nullptr);
        ::_exit(rc < 0 && BLIBCErrGet() == BLIBC_ERR_FILE_OPEN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(kFile), old);
    // The half-written temporary file must be gone as well.
    EXPECT_EQ(DirEntries("/etc"), std::vector<std::string>{"test.conf"});

    // Root may write in spite of the directory's mode, so this part works for other users only.
    if (::geteuid() != 0) {
        // No temporary file can be made in a read-only directory.
        ::chmod(P("/etc").c_str(), 0555);
        EXPECT_LT(BLIBCFileSetKeyValue(kFile, "a", "changed", nullptr), 0);
        EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
        EXPECT_LT(BLIBCFileRemoveKey(kFile, "a"), 0);
        ::chmod(P("/etc").c_str(), 0755);
        // The directory's mode is put back first, so later cleanup can remove the entries.
        EXPECT_EQ(ReadFile(kFile), old);
    }
}

// Gives the store's tests a suite name of their own, with the same SetUp and helpers.
class InfoStoreTest : public KvFileTest {};

TEST_F(InfoStoreTest, SeededFromTheDefaultsOnFirstWrite)
{
    WriteFile(BLIBC_INFO_DEFAULTS_FILE, "maillang=\"enu\"\nproduct=\"NAS\"\n");
    ASSERT_EQ(BLIBCINFOSetKeyValue("pushservice_hxtoken", "t"), 0);
    // The first write copies the defaults and then adds its own key, so the default lines come
    // first.
    EXPECT_EQ(ReadFile(BLIBC_INFO_FILE), "maillang=\"enu\"\nproduct=\"NAS\"\npushservice_hxtoken=\"t\"\n");
    // Later changes of the defaults do not reach the store.
    WriteFile(BLIBC_INFO_DEFAULTS_FILE, "maillang=\"cht\"\n");
    ASSERT_EQ(BLIBCINFORemoveKey("product"), 0);
    EXPECT_EQ(ReadFile(BLIBC_INFO_FILE), "maillang=\"enu\"\npushservice_hxtoken=\"t\"\n");
}

TEST_F(InfoStoreTest, StartsEmptyWithoutDefaults)
{
    ASSERT_EQ(BLIBCINFORemoveKey("x"), 0);
    // Even a removal that finds nothing creates the store, unlike BLIBCFileRemoveKey on a plain
    // missing file.
    EXPECT_EQ(ReadFile(BLIBC_INFO_FILE), "");
    ASSERT_EQ(BLIBCINFOSetKeyValue("pushservice_msn_account", ""), 0);
    // Starts with other text, so an empty result must have been written by the call.
    char buf[8] = "zz";
    EXPECT_EQ(BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "pushservice_msn_account", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_LT(BLIBCINFOSetKeyValue("", "x"), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(InfoStoreTest, ConcurrentChangesAreAllKept)
{
    WriteFile(BLIBC_INFO_DEFAULTS_FILE, "maillang=\"enu\"\n");
    const int kProcs = 6, kKeys = 20;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int p = 0; p < kProcs; ++p) {
        // Each child waits in read until the parent closes the last write end of the pipe, so all
        // of them start together and the first write, with its copy of the defaults, is contested
        // too.
        if (::fork() == 0) {
            ::close(go[1]);
            char c;
            ssize_t r = ::read(go[0], &c, 1);
            (void)r;
            int failed = 0;
            for (int k = 0; k < kKeys; ++k) {
                std::string key = "key_" + std::to_string(p) + "_" + std::to_string(k);
                // Every call rewrites the whole file. If two processes read the same state and
                // wrote in turn, the second would drop the first one's key without either call
                // failing, which is why all 120 keys are looked up at the end.
                failed += BLIBCINFOSetKeyValue(key.c_str(), "v") != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    int failures = 0;
    // wait returns -1 once no child is left, which ends the loop.
    for (int status; ::wait(&status) > 0;)
        failures += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(BLIBCFileCheckKeyValue(BLIBC_INFO_FILE, "maillang", "enu"));
    for (int p = 0; p < kProcs; ++p)
        for (int k = 0; k < kKeys; ++k) {
            std::string key = "key_" + std::to_string(p) + "_" + std::to_string(k);
            EXPECT_TRUE(BLIBCFileCheckKeyValue(BLIBC_INFO_FILE, key.c_str(), "v")) << key;
        }
}

}  // namespace
