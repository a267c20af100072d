// Webhook providers: the provider record, the file's acceptance and
// rejection rules, and writing the file back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <type_traits>

#include "common/utf8.h"
#include "webhook_fixture.h"

namespace brax::test {
namespace {

// Checks how a provider record, built from a JSON object, and the set that loads and saves such
// records behave together. A test usually starts from the complete object of ProviderJs, changes
// one thing, passes it to addProvider or puts it in the file with WriteConf, and compares what the
// getters or the file then give back. Failures show in the return value and in the log, so the
// loops that search the log clear it before each case. A second configuration object that reads
// the file shows what was really saved.
static_assert(std::is_copy_constructible_v<BRAXWEBHOOKPROVIDER> && std::is_copy_assignable_v<BRAXWEBHOOKPROVIDER>);
static_assert(!std::is_polymorphic_v<BRAXWEBHOOKPROVIDER>);
static_assert(std::has_virtual_destructor_v<BRAXWEBHOOKCONF>);

TEST_F(WebhookTest, ProviderFromACompleteObject)
{
    BRAXWEBHOOKPROVIDER p("slack", ProviderJs());
    EXPECT_EQ(p.name, "slack");
    EXPECT_FALSE(p.needssl);
    EXPECT_EQ(p.port, 8443);
    EXPECT_EQ(p.req_header, "Content-Type: application/json\nX-Tag: a");
    EXPECT_EQ(p.req_method, "post");
    EXPECT_EQ(p.url_template, "https://hooks.example.com/a");
    EXPECT_EQ(p.type, "chat");
    EXPECT_EQ(p.url, "https://hooks.example.com");
    EXPECT_EQ(p.req_param, "{\"text\":\"@@FULLTEXT@@\"}");
    EXPECT_EQ(p.prefix, "[%HOSTNAME%] ");
    EXPECT_EQ(p.sepchar, "+");

    BRAXWEBHOOKPROVIDER copy = p;
    copy.port = 1;
    EXPECT_EQ(p.port, 8443);
    ExpectDefault(BRAXWEBHOOKPROVIDER());
    // An empty name alone is enough to get the default record, even with a complete object.
    ExpectDefault(BRAXWEBHOOKPROVIDER("", ProviderJs()));
}

// Each bad object is tried twice: straight through the constructor, which has to yield the default
// record, and from a file beside a good entry, which has to survive although the read returns -1.
TEST_F(WebhookTest, ProviderObjectsThatAreRejected)
{
    struct Case {
        std::string name;
        Json::Value js;
    };
    std::vector<Case> cases;
    for (const char *member : {"needssl", "port", "req_header", "req_method", "template", "type", "url",
                               "req_param", "prefix", "sepchar"}) {
        Json::Value js = ProviderJs();
        js.removeMember(member);
        cases.push_back({std::string("missing ") + member, js});
        js[member] = Json::Value(Json::arrayValue);
        cases.push_back({std::string("array ") + member, js});
    }
    auto with = [](const char *member, Json::Value v) {
        Json::Value js = ProviderJs();
        js[member] = std::move(v);
        return js;
    };
    cases.push_back({"port as a string", with("port", "443")});
    // 1 << 40 is 1099511627776, far past the 2147483647 a 32-bit int can hold. The cast comes
    // before the shift because shifting a 32-bit int by 40 is undefined.
    cases.push_back({"port beyond 32 bits", with("port", Json::Value(Json::Int64(1) << 40))});
    cases.push_back({"needssl as 1", with("needssl", 1)});
    cases.push_back({"needssl as 0", with("needssl", 0)});
    cases.push_back({"needssl as a string", with("needssl", "true")});
    cases.push_back({"url as a number", with("url", 5)});
    cases.push_back({"sepchar null", with("sepchar", Json::Value())});
    cases.push_back({"not an object: array", Json::Value(Json::arrayValue)});
    cases.push_back({"not an object: number", Json::Value(5)});
    cases.push_back({"not an object: string", Json::Value("x")});
    cases.push_back({"not an object: null", Json::Value()});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectDefault(BRAXWEBHOOKPROVIDER("bad", c.js));
        Json::Value root(Json::objectValue);
        root["good"] = ProviderJs();
        // In key order bad comes before good, so a reader that stopped at the first failure would
        // lose the good entry.
        root["bad"] = c.js;
        WriteConf(root);
        // Without this, error lines left by the case before would satisfy the LogHas checks.
        ClearLog();
        BRAXWEBHOOKCONF conf;
        EXPECT_EQ(conf.readProviders(), -1);
        EXPECT_TRUE(LogHas("webhook:", "err"));
        EXPECT_TRUE(LogHas("Get webhook provider failed, key: bad", "err"));
        EXPECT_EQ(conf.getProvider("good").name, "good");
        EXPECT_TRUE(conf.getProvider("bad").name.empty());
        EXPECT_EQ(conf.getProviders().size(), 1u);
    }
}

TEST_F(WebhookTest, PortAsAWholeRealNumberIsAnInteger)
{
    Json::Value js = ProviderJs();
    js["port"] = 443.0;
    EXPECT_EQ(BRAXWEBHOOKPROVIDER("p", js).port, 443);
    // A fraction is not cut off to 443; the whole record falls back to the default with an empty
    // name.
    js["port"] = 443.5;
    EXPECT_TRUE(BRAXWEBHOOKPROVIDER("p", js).name.empty());
}

TEST_F(WebhookTest, MissingFileHasNoProviders)
{
    BRAXWEBHOOKCONF conf;
    EXPECT_EQ(conf.readProviders(), 0);
    EXPECT_TRUE(conf.getProviders().empty());
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(WebhookTest, FilesThatCannotBeRead)
{
    struct Case {
        const char *name;
        std::string text;
    };
    // Some of these texts would get through a lenient parser: {} {} begins with a complete value,
    // JsonCpp's default settings accept comments, and the last three are well-formed JSON whose
    // root is not an object. The length 8 given with the NUL text keeps the bytes after the NUL,
    // which a plain C string would lose.
    const Case cases[] = {
        {"not JSON", "provider = slack"},
        {"empty", ""},
        {"truncated", Text([] {
             Json::Value r(Json::objectValue);
             r["a"] = ProviderJs();
             return r;
         }()).substr(0, 40)},
        {"trailing text", "{} {}"},
        {"comment", "// providers\n{}"},
        {"NUL byte", std::string("{\"a\"\0:1}", 8)},
        {"array root", "[" + Text(ProviderJs()) + "]"},
        {"number root", "5"},
        {"string root", "\"slack\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConf, c.text);
        ClearLog();
        BRAXWEBHOOKCONF conf;
        EXPECT_EQ(conf.readProviders(), -1);
        EXPECT_TRUE(conf.getProviders().empty());
        EXPECT_TRUE(LogHas("webhook:", "err"));
        EXPECT_TRUE(LogHas("Failed to read /usr/brax/etc/braxwebhook.conf (", "err"));
    }
}

TEST_F(WebhookTest, UnreadableFileIsReported)
{
    // Opening a directory for reading works and the read then fails, even for root, whom file
    // permission bits would not stop.
    MakeDir(kConf);
    BRAXWEBHOOKCONF conf;
    EXPECT_EQ(conf.readProviders(), -1);
    EXPECT_TRUE(LogHas("Failed to read /usr/brax/etc/braxwebhook.conf (Is a directory)", "err"));
}

// Two entries with different fates: the one under the empty key is refused, and b is kept although
// it carries members the record has no use for. Writing then saves what the records hold, so the
// refused entry and the extra members are gone from the file.
TEST_F(WebhookTest, EmptyNameAndExtraMembers)
{
    Json::Value root(Json::objectValue);
    root[""] = ProviderJs();
    Json::Value extra = ProviderJs("b");
    extra["provider"] = "other";
    extra["colour"] = "red";
    root["b"] = extra;
    WriteConf(root);
    BRAXWEBHOOKCONF conf;
    EXPECT_EQ(conf.readProviders(), -1);
    EXPECT_TRUE(LogHas("Get webhook provider failed, key: ", "err"));
    EXPECT_EQ(conf.getProvider("b").name, "b");
    ASSERT_EQ(conf.writeProviders(), 0);
    Json::Value written = ReadConf();
    EXPECT_EQ(written.getMemberNames(), std::vector<std::string>{"b"});
    EXPECT_FALSE(written["b"].isMember("colour"));
    EXPECT_FALSE(written["b"].isMember("provider"));
}

// getJsProvider gives the file's members plus provider, which carries the name. An unknown name
// yields a null value there and a default record from getProvider, not an error.
TEST_F(WebhookTest, JsProviderShape)
{
    BRAXWEBHOOKCONF conf;
    EXPECT_TRUE(conf.getJsProvider("none").isNull());
    ExpectDefault(conf.getProvider("none"));
    ASSERT_EQ(conf.addProvider("slack", ProviderJs()), 0);
    Json::Value js = conf.getJsProvider("slack");
    Json::Value expected = ProviderJs();
    expected["provider"] = "slack";
    EXPECT_EQ(js, expected);
    EXPECT_TRUE(js["port"].isInt());
    EXPECT_TRUE(js["needssl"].isBool());
}

TEST_F(WebhookTest, AddReplacesAndRejects)
{
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.addProvider("p", ProviderJs("one")), 0);
    ASSERT_EQ(conf.addProvider("p", ProviderJs("two")), 0);
    EXPECT_EQ(conf.getProviders().size(), 1u);
    EXPECT_EQ(conf.getProvider("p").url_template, "https://hooks.example.com/two");
    // Both refusals return -1 and leave the earlier p in place, still with the template of two.
    EXPECT_EQ(conf.addProvider("p", Json::Value(5)), -1);
    EXPECT_EQ(conf.addProvider("", ProviderJs()), -1);
    EXPECT_EQ(conf.getProvider("p").url_template, "https://hooks.example.com/two");
}

TEST_F(WebhookTest, WriteThenReadRoundTrips)
{
    MakeDir("/usr/brax/etc");
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.addProvider("slack", ProviderJs("s")), 0);
    Json::Value plain = ProviderJs("t");
    plain["type"] = "Chat";
    plain["sepchar"] = "";
    plain["needssl"] = true;
    ASSERT_EQ(conf.addProvider("teams \"x\"", plain), 0);
    ASSERT_EQ(conf.writeProviders(), 0);

    Json::Value root = ReadConf();
    ASSERT_TRUE(root.isObject());
    EXPECT_EQ(root.size(), 2u);
    // The saved object equals the one passed in, so the provider member that getJsProvider adds is
    // not in the file.
    EXPECT_EQ(root["slack"], ProviderJs("s"));
    EXPECT_EQ(root["teams \"x\""], plain);

    BRAXWEBHOOKCONF back;
    ASSERT_EQ(back.readProviders(), 0);
    for (const char *name : {"slack", "teams \"x\""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(back.getJsProvider(name), conf.getJsProvider(name));
    }
}

TEST_F(WebhookTest, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters)
{
    MakeDir("/usr/brax/etc");
    const std::string name = "caf\xe9 \xa0hook";
    const std::string fffd = "\xEF\xBF\xBD";
    Json::Value js = ProviderJs();
    js["prefix"] = "\xa0[%HOSTNAME%] \xe9t\xe9 ";
    js["req_param"] = "{\"text\":\"@@FULLTEXT@@\"} \xff\xfe";
    js["sepchar"] = "\xb7";
    js["url"] = "https://hooks.example.com/\xc3\xa9\xc3";  // valid UTF-8, then a lone lead byte
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.addProvider(name, js), 0);
    ASSERT_EQ(conf.addProvider("ascii", ProviderJs("b")), 0);
    ASSERT_EQ(conf.writeProviders(), 0);
    const std::string text = ReadFile(kConf);
    EXPECT_TRUE(IsValidUtf8(text)) << text;
    EXPECT_NE(text.find("caf" + fffd + " " + fffd + "hook"), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos) << "characters are written as they are";

    BRAXWEBHOOKCONF back;
    ASSERT_EQ(back.readProviders(), 0);
    EXPECT_EQ(back.getProviders().size(), 2u);
    const std::string mended = "caf" + fffd + " " + fffd + "hook";
    Json::Value expected = js;
    expected["provider"] = mended;
    expected["prefix"] = fffd + "[%HOSTNAME%] " + fffd + "t" + fffd + " ";
    expected["req_param"] = "{\"text\":\"@@FULLTEXT@@\"} " + fffd + fffd;
    expected["sepchar"] = fffd;
    expected["url"] = "https://hooks.example.com/\xc3\xa9" + fffd;
    EXPECT_EQ(back.getJsProvider(mended), expected);
    EXPECT_EQ(back.getJsProvider("ascii"), conf.getJsProvider("ascii"));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(WebhookTest, DeeplyNestedFileFailsWithoutAnErrorCode)
{
    // 100000 open brackets go far past the nesting depth JsonCpp accepts by default, where it
    // gives up with an exception instead of an ordinary parse error. The read has to turn that
    // into -1.
    WriteFile(kConf, "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    // Starts from code 0, so the last check shows that the failed read leaves none of its own.
    BLIBCErrSetEx(0, "test", 1);
    BRAXWEBHOOKCONF conf;
    EXPECT_EQ(conf.readProviders(), -1);
    EXPECT_TRUE(conf.getProviders().empty());
    EXPECT_TRUE(LogHas("Failed to read /usr/brax/etc/braxwebhook.conf (", "err"));
    EXPECT_EQ(BLIBCErrGet(), 0);
}

// Something is already sitting at the file name when writeProviders runs. Each case expects a
// fresh regular file, owned by the caller and with mode 0600, that takes over neither target, mode
// nor owner from what was there.
TEST_F(WebhookTest, WhatIsPlantedAtTheFileNameLendsNothing)
{
    WriteFile("/etc/victim", "precious\n", 0666);
    MakeDir("/var/sticky", 01777);
    ASSERT_EQ(::chmod(P("/var/sticky").c_str(), 01777), 0);
    struct Case {
        const char *name, *path;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"link to a file", kConf, [&](const std::string &real) {
             ASSERT_EQ(::symlink(P("/etc/victim").c_str(), real.c_str()), 0);
         }},
        {"FIFO", kConf, [](const std::string &real) { ASSERT_EQ(::mkfifo(real.c_str(), 0666), 0); }},
        {"another user's file in a sticky directory", "/var/sticky/hooks.conf", [](const std::string &real) {
             int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
             ASSERT_GE(fd, 0);
             ::fchmod(fd, 0666);
             ::close(fd);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
             }
         }},
    };
    MakeDir("/usr/brax/etc");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.path) != kConf && ::geteuid() != 0)
            continue;  // only root can plant a file of another user
        c.plant(P(c.path));
        BRAXWEBHOOKCONF conf(c.path);
        ASSERT_EQ(conf.addProvider("p", ProviderJs()), 0);
        // Opening the FIFO for writing would block until a reader came, so a writer that used it
        // in place would hang the test here.
        ASSERT_EQ(conf.writeProviders(), 0);
        struct stat st;
        // lstat looks at the name itself; stat would follow a link left in place and report the
        // regular file behind it.
        ASSERT_EQ(::lstat(P(c.path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "replaced, not followed";
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the mode of a new file";
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The link and the FIFO use the same name, and planting fails if the name is still taken.
        Remove(c.path);
    }
    EXPECT_EQ(ReadFile("/etc/victim"), "precious\n");
    struct stat st;
    ASSERT_EQ(::stat(P("/etc/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A read merges into the set: held stays, filed is added and both takes the file's version, which
// makes three.
TEST_F(WebhookTest, ReadingAddsToTheProvidersHeld)
{
    Json::Value root(Json::objectValue);
    root["filed"] = ProviderJs("filed");
    root["both"] = ProviderJs("from-file");
    WriteConf(root);
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.addProvider("held", ProviderJs("held")), 0);
    ASSERT_EQ(conf.addProvider("both", ProviderJs("held")), 0);
    ASSERT_EQ(conf.readProviders(), 0);
    EXPECT_EQ(conf.getProviders().size(), 3u);
    EXPECT_EQ(conf.getProvider("both").url_template, "https://hooks.example.com/from-file");
}

// With no providers the file holds the JSON value null rather than an empty object, and reading
// that gives 0 and an empty set. Writing does not load the file first, so the old entry is
// dropped.
TEST_F(WebhookTest, EmptySetIsWrittenAsNullAndReadBack)
{
    WriteConf([] {
        Json::Value r(Json::objectValue);
        r["old"] = ProviderJs();
        return r;
    }());
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.writeProviders(), 0);
    EXPECT_TRUE(ReadConf().isNull());
    BRAXWEBHOOKCONF back;
    EXPECT_EQ(back.readProviders(), 0);
    EXPECT_TRUE(back.getProviders().empty());
}

TEST_F(WebhookTest, WriteIsAtomicAndKeepsOrSetsThePermissions)
{
    MakeDir("/usr/brax/etc");
    BRAXWEBHOOKCONF conf;
    ASSERT_EQ(conf.addProvider("p", ProviderJs()), 0);
    ASSERT_EQ(conf.writeProviders(), 0);
    struct stat st;
    ASSERT_EQ(::stat(P(kConf).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file holds templates with keys: owner only";

    ::chmod(P(kConf).c_str(), 0640);
    // The second write meets an existing file, whose mode 0640 has to survive instead of going
    // back to 0600.
    ASSERT_EQ(conf.writeProviders(), 0);
    ASSERT_EQ(::stat(P(kConf).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_TRUE(LogLines().empty());
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(P("/usr/brax/etc")))
        left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"braxwebhook.conf"}) << "no temporary file is left";
}

TEST_F(WebhookTest, WriteIntoAMissingDirectoryFails)
{
    BRAXWEBHOOKCONF conf("/usr/brax/nowhere/braxwebhook.conf");
    ASSERT_EQ(conf.addProvider("p", ProviderJs()), 0);
    EXPECT_EQ(conf.writeProviders(), -1);
    EXPECT_TRUE(LogHas("Failed to write /usr/brax/nowhere/braxwebhook.conf (No such file or directory)", "err"));
    EXPECT_FALSE(Exists("/usr/brax/nowhere"));
}

TEST_F(WebhookTest, FailedWriteLeavesTheOldFile)
{
    WriteFile(kConf, "{}");
    ClearLog();
    // Room for the log line, not for the new file.
    int rc = RunWithWriteLimit(120, [&] {
        // The return value tells the outcomes apart: 0 when the write failed as it should, 1 when
        // it went through, 2 when the provider could not be added.
        BRAXWEBHOOKCONF conf;
        if (conf.addProvider("p", ProviderJs()) != 0)
            return 2;
        return conf.writeProviders() == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(kConf), "{}");
    EXPECT_TRUE(LogHas("Failed to write /usr/brax/etc/braxwebhook.conf (File too large)", "err"));
}

}  // namespace
}  // namespace brax::test
