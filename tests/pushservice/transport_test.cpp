// The form transport (curl child), the JSON transport (libcurl) and the
// answer reader, against the stand-in service.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "push_fixture.h"
#include "utils/curl_limits.h"

using namespace brax::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Drives the push requests end to end: a test builds fields, sends them, and then compares what
// the service recorded with the return code, the platform error code, the log and the answer
// buffer. The form tests go through Send, the JSON tests call BRAXSendSnsRequestJson directly, and
// the last table feeds texts to the value reader without a request. Tests steer the code under
// test by changing files below the test root: the braxinfo.conf that names the service, the CA
// bundle, and the program at /usr/bin/curl. Looped cases clear the log first, so a line from an
// earlier case cannot satisfy a later check.
class TransportTest : public PushTest {
protected:
    // Hands back the transport's return code unchanged. Leaving out files passes a null pointer,
    // which means a request without files; a pointer to an empty hash is a different input and is
    // refused.
    int Send(const char *script, SzHash *fields, SzHash **files = nullptr)
    {
        // The fill wipes the previous answer together with its terminator, so a matching
        // EXPECT_STREQ shows that this very call wrote and terminated the text.
        std::memset(answer_, 'x', sizeof(answer_));
        return BRAXSendSnsRequest(script, fields, files, answer_, sizeof(answer_));
    }
    // Must stay an array: Send takes sizeof of it both for the fill and for the capacity it passes
    // on.
    char answer_[4096];
};

TEST_F(TransportTest, TextFieldsArePostedUrlEncodedAndValuesLiterally)
{
    Map fields;
    // In UTF-8 the accented letter takes two bytes, so the value is 10004 bytes long and ends in
    // bytes that have to be percent-encoded.
    const std::string longValue = std::string(10000, 'v') + "\u00e9nd";
    // Each value holds something another layer would interpret: separators of the form encoding, a
    // leading @ that curl's data options read as a file name, and a line end, quotes and a
    // backslash that need escaping in a curl config file.
    fields.Set("action", "hx_info").Set("text", "a b&c=d%e+f").Set("path", "@/etc/passwd").Set("lf", "one\ntwo \"q\" \\");
    fields.Set("long", longValue);
    ASSERT_EQ(Send("register.php", fields.get()), 0);
    EXPECT_STREQ(answer_, "{\"success\":true}");
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].script, "register.php");
    EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
    // The comparison is against an ordered list of pairs, so it also fails on a changed order, a
    // repeated field or an extra one.
    EXPECT_EQ(reqs[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"action", "hx_info"}, {"text", "a b&c=d%e+f"}, {"path", "@/etc/passwd"},
                                  {"lf", "one\ntwo \"q\" \\"}, {"long", longValue}}));
}

TEST_F(TransportTest, FilesGoAsMultipartWithTextFieldsTakenLiterally)
{
    WriteFile("/tmp/report.txt", "file content\n");
    Map fields, files;
    // A leading < tells curl's form option to read the value from a file, so its arrival as plain
    // text shows that the value was not interpreted.
    fields.Set("action", "upload").Set("literal", "<not a file");
    files.Set("attachment", P("/tmp/report.txt"));
    // Send wants the address of a hash pointer, so the result of get() needs a named variable
    // first.
    SzHash *f = files.get();
    ASSERT_EQ(Send("event.php", fields.get(), &f), 0);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].contentType, "multipart/form-data");
    EXPECT_EQ(reqs[0].Field("literal"), "<not a file");
    // Has to stop the test on failure, because at() below throws when the name is absent.
    ASSERT_EQ(reqs[0].files.count("attachment"), 1u);
    EXPECT_EQ(reqs[0].files.at("attachment").content, "file content\n");
}

TEST_F(TransportTest, NoFieldsIsAPlainGet)
{
    // A null hash selects GET. A hash without entries is not the same thing: it fails with an
    // error code in the bad input test.
    ASSERT_EQ(Send("register.php", nullptr), 0);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
}

TEST_F(TransportTest, ArgumentLimits)
{
    // Fields and files count together in these cases: 24 + 0 and 20 + 4 pass, while 25 + 0 and 20
    // + 5 are refused.
    struct Case {
        const char *name;
        int fields;
        int files;
        int result;
    } cases[] = {
        {"24 fields", 24, 0, 0},
        {"25 fields", 25, 0, -1},
        {"33 fields", 33, 0, -1},
        {"20 fields and 4 files", 20, 4, 0},
        {"20 fields and 5 files", 20, 5, -1},
    };
    WriteFile("/tmp/f", "x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // The service is shared by all the cases and its record keeps growing, so each case is
        // measured against the count at its start.
        size_t before = service_.Requests().size();
        Map fields, files;
        // Distinct names k0, k1 and so on keep the number of entries equal to the loop count.
        for (int i = 0; i < c.fields; ++i)
            fields.Set("k" + std::to_string(i), "v");
        for (int i = 0; i < c.files; ++i)
            files.Set("f" + std::to_string(i), P("/tmp/f"));
        SzHash *f = files.get();
        // Without files a null pointer is passed, since a pointer to an empty file hash would fail
        // for that reason and hide the limit being tested.
        EXPECT_EQ(Send("event.php", fields.get(), c.files ? &f : nullptr), c.result);
        EXPECT_EQ(service_.Requests().size(), before + (c.result == 0 ? 1 : 0));
        EXPECT_EQ(LogHas("Too many parameters."), c.result != 0);
    }
}

TEST_F(TransportTest, BadInputFailsWithItsErrorCodeAndSendsNothing)
{
    Map fields, empty;
    fields.Set("action", "x");
    // Two different bad file arguments: a handle taken from a map without entries, and a handle
    // whose pointer is null. Both give the same code, and both differ from passing no handle.
    SzHash *e = empty.get();
    SzHash *null = nullptr;
    EXPECT_EQ(Send(nullptr, fields.get()), -1);
    // The error code is read straight after its call, before the next Send can replace it.
    EXPECT_EQ(BLIBCErrGet(), 0x0D00);
    EXPECT_EQ(Send("event.php", fields.get(), &e), -1);
    EXPECT_EQ(BLIBCErrGet(), 0x2A00);
    EXPECT_EQ(Send("event.php", fields.get(), &null), -1);
    EXPECT_EQ(BLIBCErrGet(), 0x2A00);
    EXPECT_EQ(Send("event.php", empty.get()), -1);
    EXPECT_EQ(BLIBCErrGet(), 0x2A00);
    EXPECT_TRUE(service_.Requests().empty());

    // Replaces the configuration with one lacking pushservice_server. It comes last because from
    // here on a request has no service to go to.
    WriteFile("/etc.defaults/braxinfo.conf", "unique=\"x\"\n");
    EXPECT_EQ(Send("event.php", fields.get()), -1);
    EXPECT_TRUE(LogHas("Cant get pushservice_server in /etc.defaults/braxinfo.conf", "err"));
}

TEST_F(TransportTest, FieldNamesThatCouldReadFilesAreRefused)
{
    WriteFile("/tmp/f", "x");
    // Each of the ten names is tried as a text field and as a file field, giving twenty refused
    // calls. Field values may hold such characters, as the first test shows; names may not.
    for (bool asFile : {false, true}) {
        for (const char *name : {"a@/etc/shadow", "a=@/etc/shadow;x", "@x", "a=b", "<x", "a;type=x", "a&hx_token",
                                 "a\nurl=x", "a\tb", ""}) {
            SCOPED_TRACE(std::string(asFile ? "file " : "field ") + name);
            Map fields, files;
            // One valid field keeps the map from being empty, so the failure must come from the
            // bad name. An empty map would give 0x2A00 instead of 0x0D00.
            fields.Set("action", "x");
            if (asFile)
                files.Set(name, P("/tmp/f"));
            else
                fields.Set(name, "v");
            SzHash *f = files.get();
            EXPECT_EQ(Send("event.php", fields.get(), asFile ? &f : nullptr), -1);
            EXPECT_EQ(BLIBCErrGet(), 0x0D00);
        }
    }
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(TransportTest, AnswersAndStatuses)
{
    // A body over curl's threshold makes it ask for "100 Continue" first.
    WriteFile("/tmp/big", std::string(1100 * 1024, 'b'));
    // The final status decides the result, and the answer is the first line that is not blank. A
    // line keeps its line end if it had one: the first row returns the text with \n and drops
    // "second", while the row with a blank start returns a text without \n.
    struct Case {
        const char *name;
        brax::test::HttpReply reply;
        bool bigFile;
        int result;
        const char *answer;
    } cases[] = {
        {"first line", {200, "{\"success\":true}\nsecond"}, false, 0, "{\"success\":true}\n"},
        {"blank first line", {200, "\n{\"success\":true}"}, false, 0, "{\"success\":true}"},
        {"interim 100 Continue", {200, "{\"success\":true}"}, true, 0, "{\"success\":true}"},
        {"final status after 100 Continue counts", {500, "{\"success\":false}"}, true, -1, "{\"success\":false}"},
        {"HTTP 500 keeps the answer", {500, "{\"success\":false,\"message\":\"down\"}"}, false, -1,
         "{\"success\":false,\"message\":\"down\"}"},
        {"HTTP 404", {404, "nope"}, false, -1, "nope"},
        {"empty answer to 200 is a success", {200, ""}, false, 0, ""},
        {"204 No Content", {204, ""}, false, 0, ""},
        {"empty answer to 500", {500, ""}, false, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // A new service for each case starts with no recorded requests, which lets the check below
        // expect exactly one.
        PushService service;
        UseService(service);
        service.Answer("event.php", "", c.reply);
        Map fields, files;
        fields.Set("action", "x");
        files.Set("big", P("/tmp/big"));
        SzHash *f = files.get();
        EXPECT_EQ(Send("event.php", fields.get(), c.bigFile ? &f : nullptr), c.result);
        EXPECT_STREQ(answer_, c.answer);
        EXPECT_EQ(service.Requests().size(), 1u) << "an answered request is never sent again";
        if (c.bigFile) {
            auto reqs = service.Server().Requests();
            ASSERT_EQ(reqs.size(), 1u);
            // Proves that the interim exchange was really asked for; without this header the two
            // big file rows would only repeat the plain ones.
            EXPECT_EQ(reqs[0].Header("expect"), "100-continue");
        }
        // The log line needs both a failure and an empty answer, so the empty 500 row logs it
        // while the empty 200 and 204 rows do not.
        EXPECT_EQ(LogHas("fgets failed.", "err"), c.result != 0 && !*c.answer);
    }
}

TEST_F(TransportTest, ServiceNotReachable)
{
    brax::test::RefusedPort dead;
    WriteFile("/etc.defaults/braxinfo.conf", "pushservice_server=\"" + dead.Url("/") + "\"\n");
    ::unlink(P("/usr/bin/curl").c_str());
    // The wrapper appends one line per start and then becomes the real curl, so the length of
    // curl.runs is the number of transfers tried, even those that never reach a service.
    InstallProgram("/usr/bin/curl", "echo run >> \"$BRAX_ROOT/var/curl.runs\"\nexec /usr/bin/curl \"$@\"");
    Map fields;
    fields.Set("action", "x");
    EXPECT_EQ(Send("event.php", fields.get()), -1);
    EXPECT_TRUE(LogHas("fgets failed.", "err"));
    EXPECT_EQ(ReadFile("/var/curl.runs"), "run\nrun\n") << "a transfer without an answer is tried once more";

    // An answer, even an error status, is never sent again.
    Remove("/var/curl.runs");
    // Points the configuration back at the working service; with the counter file removed, the
    // single "run" below belongs to this request alone.
    UseService(service_);
    service_.Answer("event.php", "", {503, "{\"success\":false}"});
    EXPECT_EQ(Send("event.php", fields.get()), -1);
    EXPECT_EQ(ReadFile("/var/curl.runs"), "run\n");
    EXPECT_EQ(service_.Requests().size(), 1u);
}

// Header dumps and exit statuses real curl does not give on demand, from a
// curl at the root's /usr/bin/curl that writes the dump its config names.
TEST_F(TransportTest, HeaderDumpAndExitStatus)
{
    // The doubled backslashes keep \r and \n as escapes in the generated script, where the shell's
    // printf turns them into real line ends.
    struct Case {
        const char *name;
        const char *dump;  // printf format of the dump; NULL: none written
        int exitStatus;
        int result;
        int error;        // platform error code, 0: not checked
        const char *log;  // NULL: nothing checked
    } cases[] = {
        {"no header dump", nullptr, 0, -1, 0x0900, nullptr},
        {"empty header dump", "", 0, -1, 0x0A00, nullptr},
        {"status line without a status", "HTTP/1.1\\r\\n", 0, -1, 0,
         "get_curl_status(pushservice_utils:"},
        {"blank status line", "\\r\\n", 0, -1, 0, "HTTP status parse error: \r"},
        {"100 Continue alone", "HTTP/1.1 100 Continue\\r\\n\\r\\n", 0, 0, 0, nullptr},
        {"curl failed after an answer line", "HTTP/1.1 200 OK\\r\\n", 18, -1, 0,
         "Send to [http://127.0.0.1:"},
    };
    Map fields;
    fields.Set("action", "x");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // Resets the platform error code so that a value left by an earlier row cannot pass for
        // this one.
        BLIBCErrSetEx(0, "test", 0);
        ::unlink(P("/usr/bin/curl").c_str());
        // The third argument is the config file, after -q and -K. The sed call takes the quoted
        // path from its dump-header line: dump-header = "/tmp/h" would set dump to /tmp/h.
        std::string body = "dump=$(sed -n 's/^dump-header = \"\\(.*\\)\"$/\\1/p' \"$3\")\n";
        if (c.dump)
            body += std::string("printf '") + c.dump + "' > \"$dump\"\n";
        // The answer line is printed whatever the row does to the dump or the exit status, so
        // answer_ is the same even where the result is -1.
        body += "echo '{\"success\":true}'\nexit " + std::to_string(c.exitStatus);
        InstallProgram("/usr/bin/curl", body);
        EXPECT_EQ(Send("event.php", fields.get()), c.result);
        EXPECT_STREQ(answer_, "{\"success\":true}\n");
        if (c.error) {
            EXPECT_EQ(BLIBCErrGet(), c.error);
        }
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log, "err"));
        }
    }
    // Checks the log of the last row, which is still there because clearing happens at the start
    // of a row. Exit status 18 is curl's partial transfer, and the message carries the script name
    // and the answer.
    EXPECT_TRUE(LogHas("event.php] failed: {\"success\":true}", "err"));
}

// Every argument curl was started with, through a recording wrapper at the
// root's /usr/bin/curl that then runs the real curl.
TEST_F(TransportTest, NoTokenKeyOrValueOnCurlsCommandLine)
{
    ::unlink(P("/usr/bin/curl").c_str());
    // Writes the program name and each argument on a line of its own, so an argument can be
    // checked by its position.
    InstallProgram("/usr/bin/curl",
                   "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$BRAX_ROOT/var/curl.argv\"\n"
                   "exec /usr/bin/curl \"$@\"");
    Map fields;
    const char *secrets[] = {"tok-SECRET-1", "apikey-SECRET-2", "alice@example.com", "field-value-3"};
    fields.Set("hx_token", secrets[0]).Set("api_key", secrets[1]).Set("account", secrets[2]).Set("x", secrets[3]);
    ASSERT_EQ(Send("connect.php", fields.get()), 0);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Field("api_key"), secrets[1]);
    std::string argv = ReadFile("/var/curl.argv");
    std::vector<std::string> args;
    std::istringstream in(argv);
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    // Four lines are one start with three arguments. A second start would append four more and
    // fail here as well.
    ASSERT_EQ(args.size(), 4u) << argv;
    // curl honours -q only as the first argument, so the position matters as much as the presence.
    EXPECT_EQ(args[1], "-q") << "no .curlrc may change the request";
    EXPECT_EQ(args[2], "-K");
    for (const char *s : secrets)
        EXPECT_EQ(argv.find(s), std::string::npos) << s;
    EXPECT_EQ(argv.find("hx_token"), std::string::npos);
    struct stat st;
    EXPECT_NE(::stat(args[3].c_str(), &st), 0) << "the config is removed after the request";
}

TEST_F(TransportTest, PlantedLinkAtTheHeaderDumpNameIsNotWrittenThrough)
{
    WriteFile("/var/victim", "original\n");
    // The name ends in this process's id, which matches because the transport is called inside the
    // test process.
    std::string dump = "/tmp/pushservice_header.temp." + std::to_string(::getpid());
    ASSERT_EQ(::symlink(P("/var/victim").c_str(), P(dump).c_str()), 0);
    Map fields;
    fields.Set("action", "x");
    ASSERT_EQ(Send("event.php", fields.get()), 0);
    EXPECT_EQ(ReadFile("/var/victim"), "original\n");
    // Nothing of the request is left in /tmp but the planted link.
    std::vector<std::string> left;
    DIR *d = ::opendir(P("/tmp").c_str());
    // Must stop the test, since readdir needs an open directory.
    ASSERT_NE(d, nullptr);
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            left.push_back(e->d_name);
    ::closedir(d);
    // substr(5) drops the five characters of "/tmp/", leaving the bare name that readdir reports.
    EXPECT_THAT(left, ElementsAre(dump.substr(5)));
}

TEST_F(TransportTest, HttpsIsVerifiedAgainstTheRootsCaBundle)
{
    PushService tls(HttpServer::Tls::SelfSigned);
    UseService(tls);
    Map fields;
    fields.Set("action", "x");
    EXPECT_EQ(Send("event.php", fields.get()), -1) << "not trusted without the test CA";
    EXPECT_TRUE(tls.Requests().empty());
    // A self-signed certificate is its own issuer, so putting it in the bundle is enough for the
    // same request to pass.
    WriteFile("/etc/ssl/certs/ca-certificates.crt", tls.CertificatePem());
    EXPECT_EQ(Send("event.php", fields.get()), 0);
    EXPECT_STREQ(answer_, "{\"success\":true,\"interval\":0}");
    EXPECT_EQ(tls.Requests().size(), 1u);
}

TEST_F(TransportTest, JsonTransport)
{
    PushService tls(HttpServer::Tls::SelfSigned);
    UseService(tls);
    tls.Answer("api.php", "", {200, "{\"success\":true,\"n\":3}"});
    Json::Value request(Json::objectValue);
    request["action"] = "get";
    Json::Value answer;
    // A second service supplies a bundle that is well formed but does not vouch for the first one,
    // so verification itself has to fail.
    PushService other(HttpServer::Tls::SelfSigned);
    WriteFile("/etc/ssl/certs/ca-certificates.crt", other.CertificatePem());
    // A failed transfer still returns 0; the caller can tell it from the answer staying null. The
    // missing configuration at the end returns -1.
    EXPECT_EQ(BRAXSendSnsRequestJson("api.php", request, answer), 0);
    EXPECT_TRUE(answer.isNull());
    // 60 is libcurl's code for a peer certificate that could not be verified.
    EXPECT_TRUE(LogHas("Curl failed (60)", "err"));
    EXPECT_TRUE(tls.Server().Requests().empty());

    WriteFile("/etc/ssl/certs/ca-certificates.crt", tls.CertificatePem());
    EXPECT_EQ(BRAXSendSnsRequestJson("api.php", request, answer), 0);
    EXPECT_EQ(answer["n"].asInt(), 3);
    auto reqs = tls.Server().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].Header("accept"), "application/json");
    EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, "{\"action\":\"get\"}");

    WriteFile("/etc.defaults/braxinfo.conf", "unique=\"x\"\n");
    EXPECT_EQ(BRAXSendSnsRequestJson("api.php", request, answer), -1);
    EXPECT_TRUE(LogHas("Cant get pushservice_server in /etc.defaults/braxinfo.conf", "err"));
}

// Runs f in a thread; a call that has not returned within the bound fails
// the test and ends the program (it cannot be stopped otherwise).
template <class F>
void ReturnsWithin(std::chrono::seconds bound, F f)
{
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    // The thread uses f and done by reference. They stay valid because this function either joins
    // the thread or ends the process.
    std::thread t([&] {
        f();
        done.set_value();
    });
    if (returned.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return within " << bound.count() << " s";
        // _Exit does not flush stdio buffers, so the failure message would be lost without this.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    t.join();
}

TEST_F(TransportTest, JsonTransportHoldsTheTimeLimits)
{
    // The limits are shared by the whole process, so they are put back right after the call,
    // before an assertion can leave the test early.
    sysnotify::utils::SetCurlTimeLimitsForTest({1000, 2000});
    auto restore = [] { sysnotify::utils::SetCurlTimeLimitsForTest(sysnotify::utils::kCurlTimeLimits); };
    service_.Answer("api.php", "", HttpReply::Hang());
    Json::Value request(Json::objectValue);
    request["action"] = "get";
    Json::Value answer;
    // Neither of the codes seen from the transport, so the 0 below must have been stored by the
    // call.
    int rc = -2;
    ReturnsWithin(std::chrono::seconds(60), [&] { rc = BRAXSendSnsRequestJson("api.php", request, answer); });
    restore();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(answer.isNull());
    // 28 is libcurl's timeout code: the transfer was ended by its own limit and not by the 60
    // second bound.
    EXPECT_TRUE(LogHas("Curl failed (28)", "err"));
    auto reqs = service_.Server().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"action\":\"get\"}");
}

TEST_F(TransportTest, JsonTransportKeepsAt64KiBOfTheAnswer)
{
    // The JSON around the text adds 8 bytes. 60 KiB gives 61440 + 8 = 61448, below 65536; 1 MiB
    // gives 1048584, far above it.
    struct Case {
        const char *name;
        size_t size;  // of the member's text
        bool parsed;
    } cases[] = {{"60 KiB answer", 60 * 1024, true}, {"1 MiB answer", 1024 * 1024, false}};
    Json::Value request(Json::objectValue);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        service_.Answer("api.php", "", {200, "{\"a\":\"" + std::string(c.size, 'a') + "\"}"});
        // Declared inside the loop so that the parsed value of the first row cannot make the
        // second look parsed.
        Json::Value answer;
        EXPECT_EQ(BRAXSendSnsRequestJson("api.php", request, answer), 0);
        EXPECT_EQ(answer.isNull(), !c.parsed);
        if (c.parsed) {
            EXPECT_EQ(answer["a"].asString().size(), c.size);
        }
        EXPECT_EQ(LogHas("Answer longer than 65536 bytes, transfer stopped", "err"), !c.parsed);
    }
}

TEST_F(TransportTest, ResponseValues)
{
    // Result 1 means the value was copied, 0 that the key is absent, and -1 that the text is no
    // JSON or the value is null, an object or an array.
    struct Case {
        const char *text;
        const char *key;
        int result;
        const char *value;
        // Buffer size given to the reader, terminator included: with 5, "0123456789" is cut to
        // "0123".
        int cb = 16;
    } cases[] = {
        {"{\"a\":1.5}", "a", 1, "1.500000"},
        {"{\"a\":\"tok\"}", "a", 1, "tok"},
        {"{\"a\":true}", "a", 1, "true"},
        {"{\"a\":false}", "a", 1, "false"},
        {"{\"a\":42}", "a", 1, "42"},
        {"{\"a\":\"0123456789\"}", "a", 1, "0123", 5},
        {"{\"a\":null}", "a", -1, "keep"},
        {"{\"a\":{}}", "a", -1, "keep"},
        {"{\"a\":[1]}", "a", -1, "keep"},
        {"{\"b\":1}", "a", 0, "keep"},
        {"not json", "a", -1, "keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The preset text shows that the buffer is left alone whenever the result is not 1.
        char value[16] = "keep";
        EXPECT_EQ(BRAXPushserviceGetResponseValue(c.text, c.key, value, c.cb), c.result);
        EXPECT_STREQ(value, c.value);
    }
    EXPECT_TRUE(LogHas("Non-Json format: not json", "err"));
    // Type 0 is JsonCpp's null value, so this line comes from the null row; the log is not cleared
    // between rows here.
    EXPECT_TRUE(LogHas("Type(0) is inaccessible", "err"));
}

}  // namespace
