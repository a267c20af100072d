// braxnotify test CHANNEL [ARGS...]: proves a channel end to end with the
// configured settings. Each channel registers its own check (cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace {

std::vector<brax::cli::ChannelTest> &Tests()
{
    static std::vector<brax::cli::ChannelTest> tests;
    return tests;
}

int RunTest(const std::vector<std::string> &args);

const brax::cli::Command kTest{"test", "test CHANNEL [ARGS...]   (CHANNEL: mail, sms, webhook, ...)",
                               "Send a test notification through one channel and show each stage", RunTest};
brax::cli::Registrar reg{kTest};

int RunTest(const std::vector<std::string> &args)
{
    if (args.empty())
        return brax::cli::UsageError(kTest, "which channel?");
    for (const auto &t : Tests()) {
        if (args[0] == t.channel)
            return t.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    std::string known;
    for (const auto &t : Tests())
        known += std::string(known.empty() ? "" : ", ") + t.channel;
    return brax::cli::UsageError(kTest, "unknown channel '" + args[0] + "' (known: " + known + ")");
}

}  // namespace

namespace brax::cli {
void RegisterChannelTest(const ChannelTest &test) { Tests().push_back(test); }
}  // namespace brax::cli
