// Creating and completing the SMS settings file, also by concurrent
// readers and by writers on a fresh root; API keys that do not decrypt.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "sms_fixture.h"

namespace brax::test {
namespace {

// The sections a completed file must hold, in file order. The tests compare it with Sections() as
// a whole vector, so a changed order, a duplicate or another letter case fails just like a missing
// name.
const std::vector<std::string> kCatalogue = {"braxsms", "clickatell", "clickatell-2017", "SendinBlue-v3"};

// Works on its own copy of the list, so kCatalogue stays as it is. The name goes last because a
// newly stored provider is expected at the end of the file.
std::vector<std::string> Plus(std::vector<std::string> v, const std::string &name)
{
    v.push_back(name);
    return v;
}

// Names in a directory (real path), without "." and "..".
std::vector<std::string> DirNames(const std::string &dir)
{
    std::vector<std::string> names;
    // A failed opendir gives a null pointer: the loop condition then ends at once and the result
    // is empty, and unique_ptr does not call closedir on null.
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    while (const dirent *de = d ? ::readdir(d.get()) : nullptr) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    return names;
}

TEST_F(SmsTest, DefConfCreateCompletesAnExistingFileWithoutLosingWhatIsThere)
{
    // The fixture's separator is "+", so "-" tells the user's value from one that a completion put
    // back.
    const Pairs mine = With(ProviderPairs(), "sepchar", "-");
    // An empty file text stands for a file the library has created itself. The expected sections
    // show that existing ones keep their place: a file with only acme ends up with acme first and
    // the four built-in names after it.
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::string> sections;
    } cases[] = {
        {"settings and a changed built-in provider", Section("braxsms", ConfPairs()) + Section("clickatell", mine),
         kCatalogue},
        {"settings without interval", Section("braxsms", Without(ConfPairs(), "interval")), kCatalogue},
        {"a provider of the user's only", Section("acme", ProviderPairs()),
         {"acme", "braxsms", "clickatell", "clickatell-2017", "SendinBlue-v3"}},
        {"complete file", "", kCatalogue},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty()) {
            Remove(kConf);
            ASSERT_EQ(0, SmsDefConfCreate());
        } else {
            WriteFile(kConf, c.file);
        }
        std::vector<std::string> before = Sections(kConf);
        // Taken before the call under test, so that each old pair can be looked up again
        // afterwards.
        std::map<std::string, std::map<std::string, std::string>> old;
        for (const auto &s : before)
            old[s] = SectionOf(kConf, s);
        std::string text = ReadFile(kConf);

        ClearLog();
        ASSERT_EQ(0, SmsDefConfCreate());
        EXPECT_EQ(c.sections, Sections(kConf));
        for (const auto &s : before) {
            auto now = SectionOf(kConf, s);
            // Only pairs that were there before are compared, since completion may add keys. A
            // lost key reads as an empty string through the map's operator[] and so differs from
            // any value that was not empty.
            for (const auto &kv : old[s])
                EXPECT_EQ(kv.second, now[kv.first]) << s << " " << kv.first;
        }
        if (c.file.empty()) {
            EXPECT_EQ(text, ReadFile(kConf)) << "a complete file is left as it is";
        }
        EXPECT_TRUE(LogLines().empty());
    }

    // The settings kept, the missing key added with its default.
    WriteFile(kConf, Section("braxsms", Without(ConfPairs(), "interval")));
    ASSERT_EQ(0, SmsDefConfCreate());
    BRAXSMSCONF_V2 *conf = BRAXSmsConfGet_v2();
    ASSERT_TRUE(conf);
    EXPECT_EQ(1, conf->enabled);
    // The fixture's own interval is 15, so 0 can only come from the default that was filled in,
    // while the other values below must be the fixture's.
    EXPECT_EQ(0, conf->interval);
    EXPECT_STREQ("joe", conf->szUser);
    EXPECT_STREQ("pw", conf->szPasswd);
    EXPECT_STREQ("acme", conf->szServer);
    BRAXSmsConfFree_v2(conf);
}

TEST_F(SmsTest, ConcurrentReadersOfAMissingFileAllSucceed)
{
    constexpr int kProcs = 8;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Remove(kConf);
        // Nobody writes to this pipe. A child's read returns 0 only when every write end is
        // closed, so each child first closes the one it inherited, and the parent closes its own
        // after the last fork.
        int gate[2];
        ASSERT_EQ(0, ::pipe(gate));
        std::vector<pid_t> kids;
        for (int i = 0; i < kProcs; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)!::read(gate[0], &c, 1);
                BRAXSMSCONF_V2 *conf = BRAXSmsConfGet_v2();
                // A child reports through its exit status, because a gtest failure noted in a
                // forked process would not reach the parent. The pointer is tested before it is
                // freed.
                int ok = conf != nullptr;
                BRAXSmsConfFree_v2(conf);
                ::_exit(ok ? 0 : 1);
            }
            kids.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // opens the gate for every child at once
        int failed = 0;
        for (pid_t pid : kids) {
            int st = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
            // A child killed by a signal counts as failed, as does one that exits with 1.
            failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        EXPECT_EQ(0, failed);
        EXPECT_FALSE(LogHas("Failed to create SMS conf file."));
        EXPECT_EQ(kCatalogue, Sections(kConf));
        EXPECT_EQ(std::vector<std::string>{"braxsms.conf"}, DirNames(P("/usr/brax/etc")))
            << "no temporary file is left";
    }
}

TEST_F(SmsTest, WriterOnAFreshRootCreatesTheCompleteFileFirst)
{
    // These arrays live for the whole test, as the lambdas below capture them by reference and run
    // later, in the loop.
    char name[] = "acme", sep[] = "+", url[] = "https://sms.example.com/?api_id=1", tmpl[] = "t", e[] = "",
         key[] = "K1", server[] = "clickatell-2017", user[] = "joe", pw[] = "pw", code[] = "886", num[] = "1";
    struct Writer {
        const char *name;
        std::function<int()> write;
        std::vector<std::string> sections;
    } writers[] = {
        {"ConfSet_v2",
         [&] {
             BRAXSMSCONF_V2 c{1, 5, server, user, pw, code, num, e, e, e};
             return BRAXSmsConfSet_v2(&c);
         },
         kCatalogue},
        {"ConfSet with the stored password",
         [&] {
             // The password is null, yet the call must succeed although the file was removed just
             // before.
             BRAXSMSCONF c{1, 5, server, user, nullptr, code, num, e, e};
             return BRAXSmsConfSet(&c);
         },
         kCatalogue},
        {"ProviderSet_v2",
         [&] {
             BRAXSMSPROVIDER_V2 p{443, 1, name, sep, url, tmpl, e, e, e, key};
             return BRAXSmsProviderSet_v2(&p, nullptr);
         },
         Plus(kCatalogue, "acme")},
        {"ProviderSet under an old name",
         [&] {
             // The old name equals the new one and no such section exists yet, so a single acme
             // must appear after the catalogue.
             BRAXSMSPROVIDER p{443, 1, name, sep, url, tmpl};
             return BRAXSmsProviderSet(&p, "acme");
         },
         Plus(kCatalogue, "acme")},
        {"ProviderSetApiKey", [&] { return BRAXSmsProviderSetApiKey("clickatell", "K2"); }, kCatalogue},
    };
    // Each round starts without the file, so every writer has to create it. The order matters for
    // the check after the loop: the last writer sets only an API key, so the server read there
    // must be the default "clickatell" and not the "clickatell-2017" that the first two store.
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        Remove(kConf);
        ClearLog();
        ASSERT_EQ(0, w.write());
        EXPECT_EQ(w.sections, Sections(kConf));
        BRAXSMS sms{};
        EXPECT_EQ(0, BRAXSmsGet(&sms)) << "every reader works afterwards";
        BRAXSmsFree(&sms);
        EXPECT_TRUE(LogLines().empty());
    }
    BRAXSMSCONF_V2 *conf = BRAXSmsConfGet_v2();
    ASSERT_TRUE(conf);
    EXPECT_STREQ("clickatell", conf->szServer) << "the last writer kept the default settings";
    BRAXSmsConfFree_v2(conf);
}

TEST_F(SmsTest, ApiKeyThatCannotBeDecryptedFailsTheRead)
{
    // A null key means the read must fail, while "" is a valid result of its own. The damaged
    // cipher text keeps at most 20 characters of a real one and ends in "AAAA".
    struct Case {
        const char *name;
        std::string stored;
        const char *key;
    } cases[] = {
        {"clear text", "clear-legacy-key", nullptr},
        {"cipher text of another unit", Encrypt("other").substr(0, 20) + "AAAA", nullptr},
        {"empty", "", ""},
        {"encrypted", Encrypt("good-key"), "good-key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The settings name acme as server, so the merged read below meets the same stored key as
        // the direct provider read.
        WriteFile(kConf, Section("braxsms", ConfPairs()) + Section("acme", With(ProviderPairs(), "api_key", c.stored)));
        ClearLog();
        BRAXSMSPROVIDER_V2 *p = BRAXSmsProviderGet_v2("acme");
        BRAXSMS_V2 sms{};
        int merged = BRAXSmsGet_v2(&sms);
        if (c.key) {
            ASSERT_TRUE(p);
            EXPECT_STREQ(c.key, p->szApiKey);
            EXPECT_EQ(0, merged);
            EXPECT_STREQ(c.key, sms.szApiKey);
        } else {
            EXPECT_EQ(nullptr, p);
            EXPECT_EQ(-1, merged);
            EXPECT_EQ(nullptr, sms.szApiKey);
            EXPECT_TRUE(LogHas("Failed to decrypt the API key of provider [acme] in /usr/brax/etc/braxsms.conf",
                               "err"));
            // The message may name the provider and the file, but the stored text must not show up
            // in any log line.
            EXPECT_TRUE(LogFree(c.stored));
            BRAXSMSPROVIDER *v1 = BRAXSmsProviderGet("acme");
            EXPECT_TRUE(v1) << "version 1 does not read the key";
            BRAXSmsProviderFree(v1);
            EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId_v2("acme", "43"));
            EXPECT_EQ(c.stored, SectionOf(kConf, "acme")["api_key"]) << "the stored key is not rewritten";
        }
        // In the failing cases p is null here.
        BRAXSmsProviderFree_v2(p);
        BRAXSmsFree_v2(&sms);
    }
}

}  // namespace
}  // namespace brax::test
