// braxnotify test webhook [NAME]: sends the TestMail notification through
// every configured webhook provider (or the one named), in this process, and
// shows each request and each provider's outcome: the stage a failure ended
// at and the service's own reply (a service may refuse with a 2xx answer).
#include <cstdio>
#include <string>
#include <vector>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"
#include "request_log.h"

namespace {

int RunTestWebhook(const std::vector<std::string> &args);
const brax::cli::ChannelTest kTest{"webhook", "test webhook [NAME]", RunTestWebhook};
brax::cli::ChannelTestRegistrar reg{kTest};

int RunTestWebhook(const std::vector<std::string> &args)
{
    if (args.size() > 1) {
        std::fprintf(stderr, "braxnotify: test webhook takes at most one provider name\nusage: braxnotify %s\n",
                     kTest.usage);
        return 2;
    }
    BRAXWEBHOOKCONF conf;
    if (conf.readProviders() != 0)
        std::printf("some providers of %s could not be read\n", BRAX_WEBHOOK_CONF_FILE);
    const char *name = args.empty() ? nullptr : args[0].c_str();
    if (name && conf.getProvider(name).name.empty())
        return brax::cli::Fail("no webhook provider named '" + args[0] + "'");
    if (!name && conf.getProviders().empty())
        return brax::cli::Fail("no webhook providers are configured");
    Json::Value attempts(Json::arrayValue);
    BRAXNotifyAttemptObserverAdd(brax::cli::AppendAttempt, &attempts);
    BRAXWebhookSendMessageByTag("TestMail", nullptr, nullptr, name, 1);
    BRAXNotifyAttemptObserverRemove(brax::cli::AppendAttempt, &attempts);
    int rc = brax::cli::PrintExchanges({}, true);
    for (const auto &a : attempts) {
        std::printf("%s\n", brax::cli::MaskSecrets(brax::cli::AttemptLine(a)).c_str());
        if (brax::cli::AttemptFailed(a))
            rc = 1;
    }
    return rc;
}

}  // namespace
