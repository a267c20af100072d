// braxnotify test CHANNEL [ARGS...] [--json]: proves a channel end to end
// with the configured settings. Each channel registers its own check (cli.h).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"

namespace {

// Keeps the table of channel checks and runs the one named on the command line, either directly or
// with its output captured for --json. Checks enter through RegisterChannelTest while static
// objects are being built, in an order across source files that the language leaves open. The
// table is therefore a static inside a function, created on first use, so a registrar may run
// before this file's own globals exist. RunTest then searches it by channel name.
std::vector<brax::cli::ChannelTest> &Tests()
{
    static std::vector<brax::cli::ChannelTest> tests;
    return tests;
}

int RunTest(const std::vector<std::string> &args);

const brax::cli::Command kTest{"test", "test CHANNEL [ARGS...] [--json] [-v|-q]   (CHANNEL: mail, sms, webhook, ...)",
                               "Send a test notification through one channel and show each stage "
                               "(--json: the stages and attempts as one JSON object; -v: also the "
                               "conversation, secrets masked; -q: only errors)",
                               RunTest};
brax::cli::Registrar reg{kTest};

// Runs the check with its standard output taken into memory; prints
// {"channel", "ok", "exit", "stages" (the check's lines), "attempts"}.
int RunAsJson(const brax::cli::ChannelTest &t, const std::vector<std::string> &args)
{
    std::fflush(stdout);
    int mem = ::memfd_create("braxnotify-test", MFD_CLOEXEC);
    int saved = ::dup(STDOUT_FILENO);
    if (mem < 0 || saved < 0 || ::dup2(mem, STDOUT_FILENO) < 0)
        return brax::cli::Fail("cannot take the check's output");
    Json::Value attempts(Json::arrayValue);
    BRAXNotifyAttemptObserverAdd(brax::cli::AppendAttempt, &attempts);
    int rc = t.run(args);
    BRAXNotifyAttemptObserverRemove(brax::cli::AppendAttempt, &attempts);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    ::lseek(mem, 0, SEEK_SET);
    while ((n = ::read(mem, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(mem);
    Json::Value v(Json::objectValue);
    v["channel"] = t.channel;
    v["ok"] = rc == 0;
    v["exit"] = rc;
    v["stages"] = Json::Value(Json::arrayValue);
    size_t from = 0;
    while (from < out.size()) {
        size_t nl = out.find('\n', from);
        v["stages"].append(out.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        from = nl == std::string::npos ? out.size() : nl + 1;
    }
    v["attempts"] = attempts;
    std::printf("%s\n", brax::cli::JsonText(v).c_str());
    return rc;
}

int RunTest(const std::vector<std::string> &args)
{
    if (args.empty())
        return brax::cli::UsageError(kTest, "which channel?");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Takes out the first --json only; a second one reaches the check as an ordinary argument.
    auto json = std::find(rest.begin(), rest.end(), "--json");
    const bool asJson = json != rest.end();
    if (asJson)
        rest.erase(json);
    for (const auto &t : Tests()) {
        if (args[0] == t.channel)
            return asJson ? RunAsJson(t, rest) : t.run(rest);
    }
    std::string known;
    for (const auto &t : Tests())
        known += std::string(known.empty() ? "" : ", ") + t.channel;
    return brax::cli::UsageError(kTest, "unknown channel '" + args[0] + "' (known: " + known + ")");
}

}  // namespace

namespace brax::cli {
// Stores a copy of the entry. With two entries for one channel, RunTest would stop at the one
// registered first.
void RegisterChannelTest(const ChannelTest &test) { Tests().push_back(test); }
}  // namespace brax::cli
