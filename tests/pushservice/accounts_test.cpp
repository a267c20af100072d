// Mail and chat accounts, one mobile's unpairing, the mobile list and the
// enabled services.
#include <functional>

#include <gmock/gmock.h>

#include "push_fixture.h"

using namespace brax::test;
using ::testing::ElementsAre;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Registers and cancels mail, MSN and Skype accounts against a recording service, and also covers
// unpairing one mobile, listing mobiles and reading which services are enabled. The fixture stores
// a token before each test, so a request carries that token and no request for a new one comes
// first. From there a test makes a call and compares four things with literal values: the return
// code, the form fields the service received, the settings read through Info() and the log lines.
// A null account name turns a registration into a cancellation.
class AccountsTest : public PushTest {
protected:
    // The base set-up has to come first, since Register() stores its token and serial number in
    // the environment prepared there.
    void SetUp() override
    {
        PushTest::SetUp();
        Register();
    }
    // Shared by the tests as the caller's answer buffer, so a check on its content must directly
    // follow the call that filled it.
    char answer_[4096];
};

TEST_F(AccountsTest, RequestsCarryTheirFieldsAndRecordAcceptance)
{
    const std::string t = kStoredToken;
    // The calls differ in their parameters, so each is wrapped in a lambda that takes just the
    // answer buffer and its size. A null updatedKey marks a call for which no "updated" setting is
    // checked.
    struct Case {
        const char *name;
        std::function<int(char *, int)> call;
        const char *script;
        const char *updatedKey;
        Fields fields;
    } cases[] = {
        {"mail register",
         [](char *a, int n) { return BRAXPushserviceUpdateMailAccount("alice@example.com", "system", 1, a, n); },
         "connect.php", "pushservice_mail_account_updated",
         {{"target_type", "mail"}, {"action", "update_account"}, {"account", "alice@example.com"},
          {"event_category", "system"}, {"resend_verify", "true"}, {"hx_token", t}, {"maillang", "enu"},
          {"hostname", "nas1"}}},
        {"mail cancel", [](char *a, int n) { return BRAXPushserviceUpdateMailAccount(nullptr, "system", 0, a, n); },
         "connect.php", "pushservice_mail_account_updated",
         {{"target_type", "mail"}, {"action", "cancel_account"}, {"event_category", "system"}, {"hx_token", t},
          {"maillang", "enu"}, {"hostname", "nas1"}}},
        {"msn register", [](char *a, int n) { return BRAXPushserviceUpdateMsnAccount("bob", "system", a, n); },
         "im.php", "pushservice_msn_account_updated",
         {{"action", "update_msn_account"}, {"bot_name", "true"}, {"event_category", "system"}, {"account", "bob"},
          {"hx_token", t}}},
        {"msn cancel", [](char *a, int n) { return BRAXPushserviceUpdateMsnAccount(nullptr, "system", a, n); },
         "im.php", "pushservice_msn_account_updated",
         {{"action", "cancel_msn_account"}, {"event_category", "system"}, {"hx_token", t}}},
        {"skype register", [](char *a, int n) { return BRAXPushserviceUpdateSkypeAccount("carol", "system", a, n); },
         "im.php", "pushservice_skype_account_updated",
         {{"action", "update_skype_account"}, {"bot_name", "true"}, {"event_category", "system"},
          {"account", "carol"}, {"hx_token", t}}},
        {"skype cancel", [](char *a, int n) { return BRAXPushserviceUpdateSkypeAccount(nullptr, "system", a, n); },
         "im.php", "pushservice_skype_account_updated",
         {{"action", "cancel_skype_account"}, {"event_category", "system"}, {"hx_token", t}}},
        {"unpair one mobile", [](char *, int) { return BRAXPushserviceUnpairMobile("system", "77"); },
         "register.php", nullptr,
         {{"action", "unpair_mobile"}, {"event_category", "system"}, {"hx_token", t}, {"target_id", "77"}}},
        {"mobile list", [](char *a, int n) { return BRAXPushserviceGetMobileList("system", a, n); }, "register.php",
         nullptr, {{"action", "get_mobile_list"}, {"event_category", "system"}, {"hx_token", t}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case starts with an empty request record. That is what lets the
        // size check below mean "this call sent exactly one request".
        PushService service;
        UseService(service);
        EXPECT_EQ(c.call(answer_, sizeof(answer_)), 0);
        auto reqs = service.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].script, c.script);
        EXPECT_EQ(reqs[0].fields, c.fields);
        if (c.updatedKey) {
            EXPECT_EQ(Info(c.updatedKey), "yes");
        }
    }
}

TEST_F(AccountsTest, RefusedRegistrationsLeaveTheAccountNotUpdated)
{
    // The refusals arrive with HTTP status 200, so the -1 results below must come from the success
    // value in the body and not from the transport. The im.php answer serves both the MSN and the
    // Skype call.
    service_.Answer("connect.php", "", {200, "{\"success\":false,\"message\":\"ERR_VERIFY\"}"});
    service_.Answer("im.php", "", {200, "{\"success\":false}"});
    service_.Answer("register.php", "unpair_mobile", {200, "{\"success\":false,\"message\":\"ERR_NOTFOUND\"}"});
    // Starting from "yes" shows that a refused update actively writes "no" instead of leaving the
    // old value in place.
    SetInfo("pushservice_mail_account_updated", "yes");
    EXPECT_EQ(BRAXPushserviceUpdateMailAccount("alice@example.com", "system", 0, answer_, sizeof(answer_)), -1);
    // The caller gets the service's answer even when the result is -1, so it can still look at the
    // message.
    EXPECT_STREQ(answer_, "{\"success\":false,\"message\":\"ERR_VERIFY\"}");
    EXPECT_EQ(Info("pushservice_mail_account_updated"), "no");
    EXPECT_TRUE(LogHas("Failed to update mail account to SNS server, response: {\"success\":false,\"message\":\"ERR_VERIFY\"}"));
    EXPECT_EQ(BRAXPushserviceUpdateMsnAccount("bob", "system", answer_, sizeof(answer_)), -1);
    EXPECT_TRUE(LogHas("Failed to update msn account to SNS server, response: {\"success\":false}"));
    EXPECT_EQ(BRAXPushserviceUpdateSkypeAccount("carol", "system", answer_, sizeof(answer_)), -1);
    EXPECT_TRUE(LogHas("Failed to update skype account to SNS server, response: {\"success\":false}"));
    EXPECT_EQ(Info("pushservice_msn_account_updated"), "no");
    EXPECT_EQ(Info("pushservice_skype_account_updated"), "no");
    // This call has no answer buffer, so its caller cannot see that the service refused; the zero
    // says just that the exchange took place.
    EXPECT_EQ(BRAXPushserviceUnpairMobile("system", "77"), 0) << "the transport's result, not the answer's";
}

TEST_F(AccountsTest, WrongParametersAndMissingToken)
{
    // The null category is the one bad argument in these five calls; account, target id and buffer
    // are usable. A null account would not do here, because it means cancellation.
    EXPECT_EQ(BRAXPushserviceUpdateMailAccount("a", nullptr, 0, answer_, sizeof(answer_)), -1);
    EXPECT_EQ(BRAXPushserviceUpdateMsnAccount("a", nullptr, answer_, sizeof(answer_)), -1);
    EXPECT_EQ(BRAXPushserviceUpdateSkypeAccount("a", nullptr, answer_, sizeof(answer_)), -1);
    EXPECT_EQ(BRAXPushserviceGetMobileList(nullptr, answer_, sizeof(answer_)), -1);
    EXPECT_EQ(BRAXPushserviceUnpairMobile(nullptr, "1"), -1);
    // Each function puts its own name in the message, so one shared check on the text covers all
    // five.
    for (const char *fn : {"BRAXPushserviceUpdateMailAccount", "BRAXPushserviceUpdateMsnAccount",
                           "BRAXPushserviceUpdateSkypeAccount", "BRAXPushserviceGetMobileList",
                           "BRAXPushserviceUnpairMobile"})
        EXPECT_TRUE(LogHas(std::string(fn) + " failed: wrong parameter", "err")) << fn;
    // Parameters are checked before anything is sent.
    EXPECT_TRUE(service_.Requests().empty());

    // No serial number, so no token.
    WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=\"nas1\"\n");
    // Drops the messages of the first half, so the token errors below can come from the following
    // calls alone.
    ClearLog();
    // Register() has stored a token, yet the call fails: a stored token is not used unless the
    // appliance's serial number can be read as well.
    EXPECT_EQ(BRAXPushserviceUpdateMsnAccount("bob", "system", answer_, sizeof(answer_)), -1);
    EXPECT_TRUE(LogHas("err Failed to get hx token."));
    EXPECT_EQ(BRAXPushserviceUpdateMailAccount("a", "system", 0, answer_, sizeof(answer_)), -1);
    EXPECT_TRUE(LogHas(" Failed to get hx token.", "err"));
    // The mail setting ends as "no" even though no request went out, so failing to get a token
    // counts as a failed update.
    EXPECT_EQ(Info("pushservice_mail_account_updated"), "no");
    EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(AccountsTest, EnabledServices)
{
    // The same hash goes into both successful calls, so the second one has to replace the earlier
    // "no" for mobile with "yes".
    Map services;
    ASSERT_EQ(BRAXPushserviceGetEnabledServices(services.addr()), 0);
    EXPECT_STREQ(BLIBCSzHashGetValue(services.get(), "mobile"), "no");
    EXPECT_STREQ(BLIBCSzHashGetValue(services.get(), "mail"), "no");
    SetInfo("pushservice_mobile_enabled", "yes");
    ASSERT_EQ(BRAXPushserviceGetEnabledServices(services.addr()), 0);
    EXPECT_STREQ(BLIBCSzHashGetValue(services.get(), "mobile"), "yes");
    // Enabling mobile must not affect the entry for mail.
    EXPECT_STREQ(BLIBCSzHashGetValue(services.get(), "mail"), "no");

    EXPECT_EQ(BRAXPushserviceGetEnabledServices(nullptr), -1);
    EXPECT_TRUE(LogHas("Hash variable is NULL", "err"));
    // Without the settings file the call reports an error instead of presenting the services as
    // switched off.
    Remove("/etc/braxinfo.conf");
    EXPECT_EQ(BRAXPushserviceGetEnabledServices(services.addr()), -1);
    EXPECT_TRUE(LogHas("Failed to get key from /etc/braxinfo.conf", "err"));
}

}  // namespace
