// braxnotify retry: the retry runner in the foreground.
#include <cstdio>
#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"

namespace {

// Runs the library's retry runner in this process and prints a line for each attempt it reports.
// RunRetry registers Print as an observer, blocks in the runner and removes the observer before it
// turns the result into an exit code.
int RunRetry(const std::vector<std::string> &args);

const brax::cli::Command kRetry{"retry", "retry",
                                "Send the pending deliveries again on their schedule, printing each attempt, "
                                "until nothing is pending",
                                RunRetry};
brax::cli::Registrar reg{kRetry};

void Print(const char *json, void *)
{
    Json::Value a;
    if (brax::cli::ParseJson(json, a)) {
        // A null member would make asCString return a null pointer, so this relies on records that
        // carry sendId and tag.
        std::printf("%s %s #%d %s\n", a["sendId"].asCString(), a["tag"].asCString(), a["attempt"].asInt(),
                    brax::cli::AttemptLine(a).c_str());
        // Flushed per attempt, so that a pipe or file shows progress while the runner is still
        // working.
        std::fflush(stdout);
    }
}

int RunRetry(const std::vector<std::string> &args)
{
    if (!args.empty())
        return brax::cli::UsageError(kRetry, "unexpected argument " + args[0]);
    BRAXNotifyAttemptObserverAdd(Print, nullptr);
    int rc = BRAXNotifyRetryRun();
    BRAXNotifyAttemptObserverRemove(Print, nullptr);
    if (rc == 1)
        return brax::cli::Fail("another retry runner is at work");
    if (rc != 0)
        return brax::cli::Fail("the retry runner failed (see the system log)");
    return 0;
}

}  // namespace
