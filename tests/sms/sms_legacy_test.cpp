// SMS delivery version 1 through the real wget, behind a stand-in at
// /usr/bin/wget in the test root that records its arguments.
#include <dirent.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "common/attempt.h"
#include "sms_send_fixture.h"
#include "utils/curl_limits.h"

namespace brax::test {
namespace {

class SmsLegacyTest : public SmsSendTest {
protected:
    void SetUp() override
    {
        SmsSendTest::SetUp();
        if (::access("/usr/bin/wget", X_OK) != 0)
            GTEST_SKIP() << "wget is not installed (scripts/install-deps.sh)";
        InstallProgram("/usr/bin/wget", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + P("/wget.args") +
                                            "\"\necho --end-- >> \"" + P("/wget.args") +
                                            "\"\nexec /usr/bin/wget \"$@\"");
        server_.SetReply(HttpReply(200, "ID: 1234"));
    }

    // The argument lists of the runs so far.
    std::vector<std::vector<std::string>> Runs() const
    {
        std::vector<std::vector<std::string>> runs(1);
        if (!Exists("/wget.args"))
            return {};
        std::string all = ReadFile("/wget.args");
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            std::string line = all.substr(pos, nl - pos);
            pos = nl == std::string::npos ? all.size() : nl + 1;
            if (line == "--end--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    // Files left in the root's /tmp.
    std::vector<std::string> TmpFiles() const
    {
        std::vector<std::string> names;
        DIR *d = ::opendir(P("/tmp").c_str());
        if (!d)
            return names;
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }
};

TEST_F(SmsLegacyTest, PasswordNeverInTheArgumentsAndTheRequestArrives)
{
    const std::string secret = "S3cr-et_pw";
    Configure("clickatell-2017",
              Provider("/http/sendmsg?user=@@USER@@&password=@@PASS@@&from=@@FROM@@&id=@@ID@@&to=@@PHONE@@"
                       "&text=@@TEXT@@"),
              {{"passwd", Encrypt(secret)}});
    BRAXSmsSendMessage("TestMail", nullptr, nullptr, 1, 1);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string common = "/http/sendmsg?user=joe&password=" + secret + "&from=joe&id=" + secret + "&to=";
    EXPECT_EQ(reqs[0].target, common + "%2B886123456789&text=Test+from+nas1");
    EXPECT_EQ(reqs[1].target, common + "%2B15550100&text=Test+from+nas1") << "differs only in the phone";

    auto runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto &args : runs) {
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args.back(), "--") << "no argument can be taken as an option after it";
        bool ca = false;
        for (const auto &a : args) {
            EXPECT_EQ(a.find(secret), std::string::npos) << a;
            EXPECT_EQ(a.find("sendmsg"), std::string::npos) << "the URL is not an argument: " << a;
            ca = ca || a == "--ca-certificate=" + P("/etc/ssl/certs/ca-certificates.crt");
        }
        EXPECT_TRUE(ca) << "wget names the library's CA bundle";
    }
    EXPECT_TRUE(TmpFiles().empty()) << "the URL file is removed";
    for (const auto &l : LogLines())
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
    EXPECT_TRUE(LogHas("password=********&from=joe&id=********", "debug"));
}

TEST_F(SmsLegacyTest, ProviderCases)
{
    struct Case {
        const char *name;
        std::string server, query;
        int format;
        std::vector<std::string> targets;
        const char *log;
    } cases[] = {
        {"clickatell: the Unicode form and mark, raw values", "clickatell", "/c?to=@@PHONE@@&text=@@TEXT@@", 0,
         {"/c?to=886123456789&text=0054006500730074002000660072006F006D0020006E006100730031&unicode=1",
          "/c?to=15550100&text=0054006500730074002000660072006F006D0020006E006100730031&unicode=1"},
         nullptr},
        {"template without @@PHONE@@ sends nothing", "acme", "/c?text=@@TEXT@@", 0, {},
         "Failed to replace URL template."},
        {"template without @@TEXT@@ sends nothing", "acme", "/c?to=@@PHONE@@", 0, {},
         "Failed to replace URL template."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Configure(c.server, Provider(c.query));
        size_t before = server_.Requests().size();
        BRAXSmsSendMessage("TestMail", nullptr, nullptr, 1, c.format);
        auto reqs = server_.Requests();
        ASSERT_EQ(reqs.size() - before, c.targets.size());
        for (size_t i = 0; i < c.targets.size(); ++i)
            EXPECT_EQ(reqs[before + i].target, c.targets[i]);
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log, "err"));
        }
    }
}

TEST_F(SmsLegacyTest, ServerCertificateIsChecked)
{
    HttpServer tls(HttpServer::Tls::SelfSigned);
    Pairs provider = Provider("/c?to=@@PHONE@@&t=@@TEXT@@");
    provider = With(provider, "template", tls.Url("/c?to=@@PHONE@@&t=@@TEXT@@"));
    Configure("acme", provider, {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSmsSendMessage("TestMail", nullptr, nullptr, 1, 0);
    EXPECT_GE(tls.Connections(), 1) << "wget connected";
    EXPECT_TRUE(tls.Requests().empty()) << "but sent nothing to a server its CA bundle does not vouch for";
}

std::vector<Attempt> gAttempts;
void Collect(const Attempt &a) { gAttempts.push_back(a); }

// wget's own time-out bounds each read only; a gateway that sends a byte now
// and then is cut at the whole-transfer limit, and no file ever holds the URL.
TEST_F(SmsLegacyTest, TricklingGatewayIsCutAtTheTransferLimit)
{
    struct Restore {
        ~Restore() { sysnotify::utils::SetCurlTimeLimitsForTest(sysnotify::utils::kCurlTimeLimits); }
    } restore;
    sysnotify::utils::SetCurlTimeLimitsForTest({1000, 2000});
    server_.SetReply(HttpReply::Trickle(std::chrono::milliseconds(1000), 200, std::string(40, 'x')));
    Configure("acme", Provider("/t?to=@@PHONE@@&p=@@PASS@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    gAttempts.clear();
    AttemptSink old = SetAttemptSink(Collect);
    std::thread sender([] { BRAXSmsSendMessage("TestMail", nullptr, nullptr, 1, 0); });
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_TRUE(TmpFiles().empty()) << "no file holds the URL while wget runs";
    sender.join();
    SetAttemptSink(old);
    EXPECT_TRUE(LogHas("wget did not finish within 2000 ms and was killed", "err"));
    EXPECT_TRUE(TmpFiles().empty());
    EXPECT_TRUE(NoChildren());
    ASSERT_EQ(gAttempts.size(), 1u);
    EXPECT_EQ(gAttempts[0].channel, "sms");
    EXPECT_EQ(gAttempts[0].target, "*********789");
    EXPECT_FALSE(gAttempts[0].sent);
    EXPECT_TRUE(gAttempts[0].transient);
    EXPECT_EQ(gAttempts[0].detail, "time-out: killed at the transfer deadline");
}

TEST_F(SmsLegacyTest, ForkingFormReturnsAtOnce)
{
    auto gate = std::make_shared<HttpGate>();
    server_.SetHandler([gate](const HttpRequest &) { return gate->Hold(); });
    Configure("acme", Provider("/f?to=@@PHONE@@&t=@@TEXT@@"), {{"phone2code", ""}, {"phone2num", ""}});
    BRAXSmsSendMessageWithoutBlock("TestMail", nullptr, nullptr, 1, 0);
    gate->Open();
    ASSERT_TRUE(gate->WaitAnswered());
    ASSERT_TRUE(server_.WaitForRequests(1));
    EXPECT_FALSE(gate->TimedOut()) << "the caller waited for the answer";
    EXPECT_EQ(server_.Requests()[0].target, "/f?to=886123456789&t=Test+from+nas1");
    EXPECT_TRUE(NoChildren());
    BRAXSmsSendMessageWithoutBlock("", nullptr, nullptr, 1, 0);
    EXPECT_TRUE(NoChildren());
    ExpectSendersDoneAndNothingToRetry();
}

}  // namespace
}  // namespace brax::test
