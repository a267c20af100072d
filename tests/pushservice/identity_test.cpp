// Serial number, service token, description, authorisation token and revoke.
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "push_fixture.h"

using namespace brax::test;
using ::testing::ElementsAre;

namespace {

// Follows the appliance's identity from serial number to service token and on to the calls that
// use the token. A token is stored together with the serial number it was issued for, and a later
// call reuses it as long as that serial number still matches the appliance. When it does not
// match, the push settings are revoked and the next call starts again with a new request. Tests
// change the identity file, the settings or the service's answer, then check the settings, the
// requests and the runs of the authorisation tool.
class IdentityTest : public PushTest {
protected:
    // Asks for the token with a serial buffer whose stated size can be smaller than the real one;
    // cbSerial must not exceed 32, the size of s. The token buffer holds 45 characters and a
    // terminator. Both buffers are copied out even on failure, and start as "junk" so that they
    // are valid strings in that case too.
    int GetToken(std::string &token, std::string &serial, int cbSerial = 32)
    {
        char s[32] = "junk", t[46] = "junk";
        int r = BRAXPushserviceGetHxToken(s, cbSerial, t, sizeof(t));
        token = t;
        serial = s;
        return r;
    }
    // Describes the state after a revoke. The three groups end differently: enabled flags become
    // "no", account names become empty and bots become "--", while the token and its serial number
    // are removed from the settings, which Info() shows as "<absent>".
    void ExpectRevoked()
    {
        for (const char *key : {"pushservice_mobile_enabled", "pushservice_msn_enabled", "pushservice_skype_enabled",
                                "pushservice_mail_enabled"})
            EXPECT_EQ(Info(key), "no") << key;
        for (const char *key : {"pushservice_msn_account", "pushservice_skype_account", "pushservice_mail_account"})
            EXPECT_EQ(Info(key), "") << key;
        EXPECT_EQ(Info("pushservice_msn_bot"), "--");
        EXPECT_EQ(Info("pushservice_skype_bot"), "--");
        EXPECT_EQ(Info("pushservice_hxtoken"), "<absent>");
        EXPECT_EQ(Info("pushservice_hxserial"), "<absent>");
    }
};

TEST_F(IdentityTest, FirstTokenIsRequestedWithTheAppliancesIdentityAndStored)
{
    std::string token, serial;
    ASSERT_EQ(GetToken(token, serial), 0);
    EXPECT_EQ(token, "tok-0123456789abcdef");
    EXPECT_EQ(serial, kSerial);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].script, "register.php");
    // The api_key value keeps the newline that ends the tool's output line. The model is sent as
    // "DS420-D" here, whereas the description update sends "DS420" for the same appliance.
    EXPECT_EQ(reqs[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"action", "update_hx_token"},
                                  {"model", "DS420-D"},
                                  {"hx_version", "4711"},
                                  {"hx_sn", kSerial},
                                  {"hostname", "nas1"},
                                  {"api_key", std::string(kApiKey) + "\n"},
                                  {"mac_address", "00:11:22:aa:bb:cc"},
                                  {"product_name", "HarBox DS-420"},
                                  {"lan", "enu"}}));
    EXPECT_EQ(Info("pushservice_hxtoken"), "tok-0123456789abcdef");
    EXPECT_EQ(Info("pushservice_hxserial"), kSerial);
    // One "get" line means that the tool was run once to obtain the key and was not asked to
    // revoke it.
    EXPECT_EQ(AuthToolRuns(), "get\n");
}

TEST_F(IdentityTest, StoredTokenIsReusedWithoutARequest)
{
    Register();
    std::string token, serial;
    // "SN0001" fits in 16 bytes, so the smaller buffer returns it whole.
    ASSERT_EQ(GetToken(token, serial, 16), 0);
    EXPECT_EQ(token, kStoredToken);
    EXPECT_EQ(serial, kSerial);
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(IdentityTest, TokenWithoutStoredSerialIsRequestedAgain)
{
    // A token alone cannot be matched to an appliance, so it is treated as missing: "tok-old" is
    // replaced and the serial number is stored beside the new token.
    SetInfo("pushservice_hxtoken", "tok-old");
    service_.SetToken("tok-new");
    std::string token, serial;
    ASSERT_EQ(GetToken(token, serial), 0);
    EXPECT_EQ(token, "tok-new");
    EXPECT_EQ(service_.Requests().size(), 1u);
    EXPECT_EQ(Info("pushservice_hxtoken"), "tok-new");
    EXPECT_EQ(Info("pushservice_hxserial"), kSerial);
}

TEST_F(IdentityTest, ChangedSerialRevokesEveryKey)
{
    Register();
    // The identity file still says SN0001, so the stored value now belongs to another appliance.
    // The settings below are given values that differ from the revoked state, so that the revoke
    // has something to change.
    SetInfo("pushservice_hxserial", "SN-OTHER");
    SetInfo("pushservice_mobile_enabled", "yes");
    SetInfo("pushservice_mail_account", "alice@example.com");
    SetInfo("pushservice_msn_bot", "bot");
    std::string token, serial;
    // The call that notices the change cleans up and fails; it does not go on to request a token
    // itself.
    EXPECT_EQ(GetToken(token, serial), -1);
    EXPECT_TRUE(LogHas("Serial number has been changed", "err"));
    EXPECT_TRUE(LogHas("Revoking push service ...", "info"));
    ExpectRevoked();
    // The revoke changes local settings and sends nothing to the service.
    EXPECT_TRUE(service_.Requests().empty());

    ASSERT_EQ(GetToken(token, serial), 0) << "the next call requests a new token";
    EXPECT_EQ(service_.Requests("register.php", "update_hx_token").size(), 1u);
}

// Callers ask with a 16- or a 32-byte serial buffer: a serial number longer
// than 15 characters is cut in the smaller one, and that is no change.
TEST_F(IdentityTest, LongSerialInASmallBufferIsNotAChangedSerial)
{
    // Twenty characters: a 16-byte buffer returns the first 15, "SN0123456789ABC", and a 32-byte
    // buffer returns them all.
    const std::string longSerial = "SN0123456789ABCDEFGH";
    WriteFile("/usr/brax/etc/platform/identity.conf",
              "hostname=\"nas1\"\nserial=\"" + longSerial + "\"\nmac=\"00:11:22:aa:bb:cc\"\n");
    // Serves as a marker, since a revoke would turn this setting to "no".
    SetInfo("pushservice_mobile_enabled", "yes");
    std::string token, serial;
    ASSERT_EQ(GetToken(token, serial, 32), 0);
    EXPECT_EQ(serial, longSerial);
    EXPECT_EQ(Info("pushservice_hxserial"), longSerial);
    // The full serial number is stored by now. Comparing it with the 15 characters that fit in the
    // small buffer would look like a change, so the comparison must not depend on the caller's
    // buffer size.
    for (int cb : {16, 32}) {
        SCOPED_TRACE(cb);
        ASSERT_EQ(GetToken(token, serial, cb), 0);
        EXPECT_EQ(token, "tok-0123456789abcdef");
        EXPECT_EQ(serial, longSerial.substr(0, static_cast<size_t>(cb - 1)));
    }
    EXPECT_FALSE(LogHas("Serial number has been changed"));
    EXPECT_EQ(Info("pushservice_mobile_enabled"), "yes");
    EXPECT_EQ(Info("pushservice_hxserial"), longSerial);
    // The one request is the first call's; both calls in the loop used the stored token.
    EXPECT_EQ(service_.Requests("register.php", "update_hx_token").size(), 1u);
}

TEST_F(IdentityTest, LongTokenIsCutTo45Characters)
{
    // Sixty characters against a 46-byte buffer leave 45 and the terminator. The stored value is
    // cut as well, so later calls return the same token as this one.
    service_.SetToken(std::string(60, 't'));
    std::string token, serial;
    ASSERT_EQ(GetToken(token, serial), 0);
    EXPECT_EQ(token, std::string(45, 't'));
    EXPECT_EQ(Info("pushservice_hxtoken"), std::string(45, 't'));
}

TEST_F(IdentityTest, TokenFailures)
{
    // One row per point at which getting a token can fail. A null answer means that the call must
    // stop before it reaches the service, and toolRuns lists the expected runs of the
    // authorisation tool. ERR_NOTFOUND is the one answer here that leads to a "revoke" run;
    // another refusal such as ERR_BUSY leaves the key alone.
    struct Case {
        const char *name;
        const char *answer;  // the service's answer to update_hx_token, or NULL
        bool noSerial;
        bool noKey;
        const char *log;
        const char *toolRuns;
    } cases[] = {
        {"missing serial", nullptr, true, false, "GetHxSerial failed", ""},
        {"unknown API key", "{\"success\":false,\"message\":\"ERR_NOTFOUND\"}", false, false,
         "Api key is not found, revoking ...", "get\nrevoke\n"},
        {"refused", "{\"success\":false,\"message\":\"ERR_BUSY\"}", false, false,
         "Failed to get hx token, response: {\"success\":false,\"message\":\"ERR_BUSY\"}", "get\n"},
        {"no token in the answer", "{\"success\":true}", false, false,
         "BRAXPushserviceGetResponseValue failed, response: {\"success\":true}", "get\n"},
        {"authorisation tool fails", nullptr, false, true, "Can't set api key", "get\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // The tool appends to this file, so lines from an earlier case would otherwise be counted
        // in AuthToolRuns().
        Remove("/var/standins/braxcloudserviceauth.log");
        PushService service;
        UseService(service);
        if (c.answer)
            service.Answer("register.php", "update_hx_token", {200, c.answer});
        // Written for each case, because the first one leaves the file without a serial number.
        WriteFile("/usr/brax/etc/platform/identity.conf",
                  c.noSerial ? "hostname=\"nas1\"\n" : "hostname=\"nas1\"\nserial=\"SN0001\"\nmac=\"00:11:22:aa:bb:cc\"\n");
        // With its key file gone the tool has no key to give, which stops the call before the
        // request.
        if (c.noKey)
            Remove("/var/standins/braxcloudserviceauth.key");
        std::string token, serial;
        EXPECT_EQ(GetToken(token, serial), -1);
        EXPECT_TRUE(LogHas(c.log, "err"));
        EXPECT_EQ(AuthToolRuns(), c.toolRuns);
        EXPECT_EQ(Info("pushservice_hxtoken"), "<absent>");
        EXPECT_EQ(service.Requests().size(), c.answer ? 1u : 0u);
        // Puts the key back for a following case, whether or not this one removed it.
        WriteFile("/var/standins/braxcloudserviceauth.key", std::string(kApiKey) + "\n");
    }
    EXPECT_FALSE(LogHas(kApiKey)) << "the API key is never logged";
}

TEST_F(IdentityTest, LineOfAFailingToolIsNotLogged)
{
    // The tool prints a key and still exits with 3, so its output reaches the error path, where
    // the log line must mask it.
    InstallProgram("/usr/brax/sbin/braxcloudserviceauth", std::string("echo ") + kApiKey + "\nexit 3");
    std::string token, serial;
    EXPECT_EQ(GetToken(token, serial), -1);
    EXPECT_TRUE(LogHas("braxcloudserviceauth failed(3): ********", "err"));
    EXPECT_TRUE(LogHas("Can't set api key", "err"));
    EXPECT_FALSE(LogHas(kApiKey)) << "the line may be the API key";
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(IdentityTest, DescriptionUpdate)
{
    Register();
    // Starting from "no" makes the later "yes" the result of this call.
    SetInfo("pushservice_hx_info_updated", "no");
    char answer[4096];
    ASSERT_EQ(BRAXPushserviceUpdateHxInfo(answer, sizeof(answer)), 0);
    EXPECT_EQ(Info("pushservice_hx_info_updated"), "yes");
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"action", "hx_info"},
                                                                                {"model", "DS420"},
                                                                                {"hx_version", "4711"},
                                                                                {"hx_token", kStoredToken},
                                                                                {"hx_sn", kSerial},
                                                                                {"hostname", "nas1"},
                                                                                {"lan", "enu"}}));
}

TEST_F(IdentityTest, UnauthorizedDescriptionDropsTheToken)
{
    Register();
    // Of the two refusals in this test, this one tells that the token itself is not accepted. The
    // token and its serial number are dropped, so that the next call has to obtain a new pair.
    service_.Answer("register.php", "hx_info", {200, "{\"success\":false,\"message\":\"ERR_UNAUTHORIZED\"}"});
    char answer[4096];
    EXPECT_EQ(BRAXPushserviceUpdateHxInfo(answer, sizeof(answer)), -1);
    EXPECT_TRUE(LogHas("HX token is invalid, delete current token ...", "err"));
    EXPECT_EQ(Info("pushservice_hxtoken"), "<absent>");
    EXPECT_EQ(Info("pushservice_hxserial"), "<absent>");
    EXPECT_EQ(Info("pushservice_hx_info_updated"), "no");

    // A refusal without that message is logged as a plain failure. The call first has to fetch a
    // new token, because the previous one was removed.
    service_.Answer("register.php", "hx_info", {200, "{\"success\":false}"});
    EXPECT_EQ(BRAXPushserviceUpdateHxInfo(answer, sizeof(answer)), -1);
    EXPECT_TRUE(LogHas("Failed to update hx info to SNS server, response: {\"success\":false}", "err"));
    EXPECT_EQ(service_.Requests("register.php", "update_hx_token").size(), 1u) << "a new token was requested";
}

TEST_F(IdentityTest, AuthToken)
{
    Register();
    char answer[4096];
    ASSERT_EQ(BRAXPushserviceGetAuthToken(answer, sizeof(answer)), 0);
    char value[64];
    // The lookup returns 1 when it finds the value, unlike the calls around it, which return 0 for
    // success.
    EXPECT_EQ(BRAXPushserviceGetResponseValue(answer, "auth_token", value, sizeof(value)), 1);
    EXPECT_STREQ(value, "auth-0001");
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].fields, (std::vector<std::pair<std::string, std::string>>{{"action", "get_auth_token"},
                                                                                {"hx_token", kStoredToken}}));
}

}  // namespace

namespace {

// A caller with an ordinary user's effective ids (root as saved id): the
// authorisation tool runs as root, the token is written as root, and the
// caller gets its own ids back.
TEST_F(IdentityTest, ToolAndTokenWritesRunPrivileged)
{
    // Changing the effective ids to another user's, as done below, needs root.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The replacement tool records the effective user id it runs with and then prints a key, so
    // both the privilege and the use of its output can be checked afterwards.
    InstallProgram("/usr/brax/sbin/braxcloudserviceauth", "id -u >> \"$BRAX_ROOT/var/tool.uid\"\necho key-1");
    ::chmod(Root().c_str(), 0755);
    // The log is created beforehand because the unprivileged caller writes to it. The umask can
    // reduce the mode given to open(), so fchmod() sets it again.
    int fd = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ::fchmod(fd, 0666);
    ::close(fd);
    ::chmod(P("/etc").c_str(), 0755);
    ::chmod(P("/tmp").c_str(), 01777);
    // The group has to change first: once the effective user is no longer root, the process may
    // not switch to an unrelated group. Passing -1 keeps the real and saved ids, which makes the
    // way back possible.
    ASSERT_EQ(::setresgid(-1, 65534, -1), 0);
    ASSERT_EQ(::setresuid(-1, 65534, -1), 0);
    std::string token, serial;
    int r = GetToken(token, serial);
    // The ids are read before root is restored, and the checks wait until after it, so that a
    // failed one cannot end the test with the ids still lowered.
    uid_t euid = ::geteuid();
    gid_t egid = ::getegid();
    ASSERT_EQ(::setresuid(-1, 0, -1), 0);
    ASSERT_EQ(::setresgid(-1, 0, -1), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(euid, 65534u);
    EXPECT_EQ(egid, 65534u);
    EXPECT_EQ(ReadFile("/var/tool.uid"), "0\n");
    EXPECT_EQ(Info("pushservice_hxtoken"), "tok-0123456789abcdef");
    struct stat st;
    ASSERT_EQ(::stat(P("/etc/braxinfo.conf").c_str(), &st), 0);
    // The settings file belongs to root although the caller's effective user was 65534, so the
    // write was made with raised privileges.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(service_.Requests()[0].Field("api_key"), "key-1\n");
}

}  // namespace
