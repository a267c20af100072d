// braxnotify history: the delivery journal, newest first.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"

namespace {

int RunHistory(const std::vector<std::string> &args);

const brax::cli::Command kHistory{
    "history", "history [--tag T] [--channel C] [--send ID] [--failed] [--pending] [--limit N] [--json]",
    "List the delivery attempts of the journal, newest first (--pending: what waits for a retry)", RunHistory};
brax::cli::Registrar reg{kHistory};

int RunHistory(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"tag", "channel", "send", "limit"}, {"failed", "pending", "json"}, parsed,
                              error))
        return brax::cli::UsageError(kHistory, error);
    if (!parsed.positional.empty())
        return brax::cli::UsageError(kHistory, "unexpected argument " + parsed.positional[0]);
    int limit = 0;
    if (const std::string *n = parsed.get("limit")) {
        char *end = nullptr;
        long v = std::strtol(n->c_str(), &end, 10);
        if (n->empty() || *end || v < 1 || v > 1000000)
            return brax::cli::UsageError(kHistory, "--limit takes a number from 1 to 1000000");
        limit = static_cast<int>(v);
    }
    auto text = [&](const char *name) {
        const std::string *v = parsed.get(name);
        return v ? v->c_str() : nullptr;
    };
    const int flags = (parsed.has("failed") ? BRAX_JOURNAL_FAILED : 0) | (parsed.has("pending") ? BRAX_JOURNAL_PENDING : 0);
    char *json = nullptr;
    const int n = BRAXNotifyJournalList(text("tag"), text("channel"), text("send"), flags, limit, &json);
    if (n == -2)
        return brax::cli::Fail("the delivery journal is busy (another process holds it); try again");
    if (n < 0)
        return brax::cli::Fail("cannot read the delivery journal (see the system log)");
    std::string all = json;
    std::free(json);
    if (parsed.has("json")) {
        std::printf("%s\n", all.c_str());
        return 0;
    }
    Json::Value rows;
    brax::cli::ParseJson(all, rows);
    for (const auto &r : rows)
        std::printf("%s %s %s #%d %s\n", r["time"].asCString(), r["sendId"].asCString(), r["tag"].asCString(),
                    r["attempt"].asInt(), brax::cli::AttemptLine(r).c_str());
    return 0;
}

}  // namespace
