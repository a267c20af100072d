// Built into a directory without the library's delivery program beside it:
// a send that does not block its caller is delivered by a detached child.
#include "../dispatch_fixture.h"
#include "http_server.h"

namespace brax::test {
namespace {

TEST_F(DispatchTest, WithoutTheDeliveryProgramADetachedChildDelivers)
{
    HttpServer http;
    http.SetReply({200, "{\"success\":true}"});
    WebhookOn(http.Url("/"));
    SmsOn(http.Url("/"));
    WriteFile(kFilterFile, "UPSOnBattery=\"sms,mobile\"\n");
    Params p;
    ASSERT_EQ(BRAXSysNotifySendNotifiction("UPSOnBattery", &p.map), 0);
    EXPECT_TRUE(http.WaitForRequests(2, std::chrono::seconds(60)));
    EXPECT_TRUE(WaitForRootProcesses());
    EXPECT_EQ(Zombies(), 0);
    std::vector<std::string> paths;
    for (const auto &r : http.Requests())
        paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/sms", "/hook"}));
    EXPECT_TRUE(LogHas("braxsysnotify/braxsysnotify-deliver not started (No such file or directory); delivering "
                       "from a child of this process",
                       "debug"));
    EXPECT_EQ(Summary(), "SYSNOTIFY: [UPSOnBattery] was sent to desktop,sms,mobile");
    EXPECT_TRUE(TmpLeft().empty());
}

}  // namespace
}  // namespace brax::test
