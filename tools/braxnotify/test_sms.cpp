// braxnotify test sms: sends the TestMail notification's SMS text through the
// configured provider, in this process, and shows each request.
#include <cstdio>
#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "cli.h"
#include "request_log.h"

namespace {

constexpr const char *kTag = "TestMail";

int RunTestSms(const std::vector<std::string> &args);
const brax::cli::ChannelTest kTest{"sms", "test sms", RunTestSms};
brax::cli::ChannelTestRegistrar reg{kTest};

int RunTestSms(const std::vector<std::string> &args)
{
    if (!args.empty()) {
        std::fprintf(stderr, "braxnotify: test sms takes no arguments\nusage: braxnotify %s\n", kTest.usage);
        return 2;
    }
    BRAXSMS_V2 sms{};
    if (BRAXSmsGet_v2(&sms) != 0) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%04X", BLIBCErrGet());
        return brax::cli::Fail(std::string("cannot read the SMS settings (error ") + code + ")");
    }
    std::printf("provider: %s%s\n", sms.szProvider, BRAXSmsIsEnabled() ? "" : " (the channel is off)");
    // A test is sent whatever the rate limit says, and does not count for it.
    sms.intervalEnabled = 0;
    // The texts a real send would use, so a test works before the text
    // cache is built.
    char dir[4096];
    if (BRAXNotifyTextsFileGet(nullptr, nullptr, 0, dir, sizeof(dir)) == 0)
        BRAXSmsSetTextDir_v2(&sms, dir);
    BRAXSmsSendMessage_v2(kTag, nullptr, &sms, 1, 2);
    const std::vector<std::string> secrets = {sms.szPasswd ? sms.szPasswd : "", sms.szApiKey ? sms.szApiKey : ""};
    BRAXSmsFree_v2(&sms);
    return brax::cli::PrintExchanges(secrets);
}

}  // namespace
