// What the delivery journal costs a send, measured with and without it,
// alternately in one run, in a fresh root laid out by make-root.sh:
//
//  - ReportsOfOneSend: the six attempt reports of a send with every channel
//    on (desktop, relay, mail, SMS, webhook, push), each a row of the
//    journal; median_with_ms, median_without_ms, cost_ms and the budget
//    ratio cost_ms / 0.5 ms.
//  - BlockingSend: one blocking send of the dispatcher (the desktop program
//    and a webhook to a local peer, each reporting its attempt); the same
//    figures.
//  - FullJournal: ReportsOfOneSend once the journal holds its bound of rows
//    (each write also trims one).
//  - OversizedJournal: one report while the journal holds five times its
//    bound of rows of 1 KiB: first_ms (the first report) and cost_ms (the
//    median extra of a report, which trims one batch), beside the goal of
//    5 ms and reference_ms, the whole trim in one statement as a write made
//    it before, measured on the same journal afterwards; first_ratio is
//    first_ms / reference_ms.
//
// Run from a directory on the disk to measure: the roots are made there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "journal/journal.h"
#include "loopback_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBudgetMs = 0.5;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using brax::bench::Peer;

class Root {
public:
    explicit Root(const Peer &peer)
    {
        char cwd[4096];
        path_ = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/bench-journal-root.XXXXXX";
        if (!mkdtemp(&path_[0]))
            std::abort();
        std::string cmd = "bash '" BRAX_SOURCE_DIR "/scripts/make-root.sh' -q '" + path_ + "' '" BRAX_BINARY_DIR
                          "' >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            std::abort();
        setenv("BRAX_ROOT", path_.c_str(), 1);
        const std::string url = peer.Url();
        std::ofstream(path_ + "/usr/brax/etc/braxwebhook.conf")
            << "{\"bench\": {\"needssl\": false, \"port\": 80, \"req_header\": \"Content-Type: application/json\", "
               "\"req_method\": \"post\", \"template\": \"" + url + "hook\", \"type\": \"custom\", \"url\": \"" + url +
                   "\", \"req_param\": \"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\", \"prefix\": \"\", \"sepchar\": \" \"}}";
        std::ofstream(path_ + "/etc/braxinfo.conf") << "maillang=\"enu\"\nmailfrom=\"Har Box Inc.\"\n";
        std::ofstream(path_ + "/usr/brax/etc/notification/notification_filter.settings")
            << "cms_relaying_tag=\"mobile\"\n";
        // The relay's own tag, in the shipped texts and in their cache.
        for (const char *texts : {"/usr/brax/braxman/webman/texts/enu/mails", "/var/cache/texts/enu/mails"})
            std::ofstream(path_ + texts, std::ios::app) << "\n[cms_relaying_tag]\nSubject: %CMS_SUBJECT%\n%CMS_BODY%\n";
    }
    ~Root()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
        unsetenv("BRAX_ROOT");
    }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

void ReportSend()
{
    brax::journal::SendScope send;
    static const char *const kChannels[][2] = {
        {"desktop", "@administrators"}, {"cms", "central management server"}, {"mail", "admin@example.com"},
        {"sms", "+886******789"},       {"webhook", "bench (127.0.0.1)"},     {"push", "HB42A0012345"}};
    for (const auto &c : kChannels) {
        brax::Attempt a;
        a.channel = c[0];
        a.target = c[1];
        a.tag = "DiskStatusWarning";
        a.sent = true;
        a.stage = "done";
        a.detail = "250 2.0.0 Ok: queued as 4F3A21C0B2";
        a.durationMs = 3;
        brax::ReportAttempt(a);
    }
}

bool BlockingSend()
{
    SzHash *map = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&map, "%CMS_SUBJECT%", "Disk 3 is failing");
    BLIBCSzHashSetValue(&map, "%CMS_BODY%", ".");
    int rc = BRAXSysNotifySendNotifictionEx("cms_relaying_tag", &map, 1);
    BLIBCSzHashFree(map);
    return rc == 0;
}

// Runs fn alternately with and without the journal; medians and the cost.
template <class F>
void WithAndWithout(benchmark::State &state, F fn)
{
    std::vector<double> with, without;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        brax::journal::SetRecording(on);
        auto t0 = Clock::now();
        fn();
        (on ? with : without).push_back(Ms(Clock::now() - t0));
    }
    brax::journal::SetRecording(true);
    const double cost = Median(with) - Median(without);
    state.counters["median_with_ms"] = Median(with);
    state.counters["median_without_ms"] = Median(without);
    state.counters["cost_ms"] = cost;
    state.counters["budget_ms"] = kBudgetMs;
    state.counters["cost_per_budget"] = cost / kBudgetMs;
}

void ReportsOfOneSend(benchmark::State &state)
{
    Peer peer;
    Root root(peer);
    WithAndWithout(state, ReportSend);
}
BENCHMARK(ReportsOfOneSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

void BlockingSendCost(benchmark::State &state)
{
    Peer peer;
    Root root(peer);
    if (!BlockingSend())
        state.SkipWithError("the send fails");
    WithAndWithout(state, BlockingSend);
}
BENCHMARK(BlockingSendCost)->Name("BlockingSend")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

void FullJournal(benchmark::State &state)
{
    Peer peer;
    Root root(peer);
    ReportSend();
    sqlite3 *db = nullptr;
    std::string file = root.Path() + brax::journal::kJournalFile;
    std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(brax::journal::kMaxRows) +
                       ") INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome, stage,"
                       " detail, duration_ms) SELECT i, 'x', 'T', 'mail', 'old@example.com', 1, 'sent', 'done',"
                       " '250 ok', 0 FROM n";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr))
        state.SkipWithError("cannot fill the journal");
    sqlite3_close(db);
    WithAndWithout(state, ReportSend);
}
BENCHMARK(FullJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

void ReportOne()
{
    brax::Attempt a;
    a.channel = "mail";
    a.target = "admin@example.com";
    a.tag = "DiskStatusWarning";
    a.sent = true;
    a.stage = "done";
    a.detail = "250 2.0.0 Ok: queued as 4F3A21C0B2";
    brax::ReportAttempt(a);
}

void OversizedJournal(benchmark::State &state)
{
    constexpr double kTrimGoalMs = 5;
    Peer peer;
    Root root(peer);
    // No runner trims the rest meanwhile: each report trims its own batch.
    brax::journal::SetRunnerStarter(nullptr);
    ReportOne();
    sqlite3 *db = nullptr;
    const std::string file = root.Path() + brax::journal::kJournalFile;
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(5 * brax::journal::kMaxRows) +
                             ") INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome, stage,"
                             " detail, duration_ms) SELECT i, 'x', 'T', 'mail', 'old@example.com', 1, 'sent', 'done',"
                             " printf('%.1000c', 'd'), 0 FROM n";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK || sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr))
        state.SkipWithError("cannot fill the journal");
    auto t0 = Clock::now();
    ReportOne();
    const double first = Ms(Clock::now() - t0);
    WithAndWithout(state, ReportOne);
    t0 = Clock::now();
    const std::string trim = "DELETE FROM attempts WHERE id <= (SELECT max(id) FROM attempts) - " +
                             std::to_string(brax::journal::kMaxRows);
    sqlite3_exec(db, trim.c_str(), nullptr, nullptr, nullptr);
    const double reference = Ms(Clock::now() - t0);
    sqlite3_close(db);
    state.counters["first_ms"] = first;
    state.counters["reference_ms"] = reference;
    state.counters["first_ratio"] = first / reference;
    state.counters["goal_ms"] = kTrimGoalMs;
    state.counters["cost_per_goal"] = state.counters["cost_ms"] / kTrimGoalMs;
}
BENCHMARK(OversizedJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
