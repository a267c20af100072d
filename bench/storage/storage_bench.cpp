// Push, pop, stopwatch watch and fresh per second through the library, in one
// process and in 8 at once, each operation opening and closing the database;
// the reference runs the same statements through bare sqlite3 calls with the
// same open and close (and the same wait and retry on a locked database).
// Beside library against reference, the closing tables give how the total
// throughput of 8 processes compares with that of one.
//
// Run from a directory on the disk to measure: the roots are made there.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "braxsysnotify.h"
#include "storage/db_access.h"

namespace {

// Measures the throughput of four database operations, made either through the library or through
// plain SQLite calls. Register sets up one benchmark per operation, side and process count. For
// each, Measure makes a fresh root, prepares the database, and times the operations in this
// process or in forked children. The library learns the root from BRAX_ROOT, which is set before
// the forks, while the bare side gets it as an argument. Rates and failures collect in g_results,
// from which main prints its tables once the benchmarks are done.
const char kDbDir[] = "/usr/brax/etc/notification";
const char kDb[] = "/usr/brax/etc/notification/notification_db.sqlite";

const char kEventsSchema[] =
    "PRAGMA auto_vacuum = FULL; \t\t\t\t\t\tCREATE TABLE if not exists events (id INTEGER PRIMARY KEY ASC "
    "\t\t\t\t\t\t,status INTEGER \t\t\t\t\t\t,sent_time INTEGER \t\t\t\t\t\t,tag TEXT "
    "\t\t\t\t\t\t,username TEXT \t\t\t\t\t\t,pkg_name TEXT \t\t\t\t\t\t,sns_target_id INTEGER "
    "\t\t\t\t\t\t,extra_info TEXT);";
const char kStopwatchSchema[] = "PRAGMA auto_vacuum = FULL; \t\t\t\t\t\tCREATE TABLE if not exists stopwatch ( key "
                                "TEXT PRIMARY KEY ,time INTEGER );";

// The order has to match the names array in OpName, which is indexed by the enumerator's value.
enum class Op { Push, Pop, Watch, Fresh };
enum class Impl { Library, Bare };

// ---- the reference: bare sqlite3 calls --------------------------------

int Ignore(void *, int, char **, char **) { return 0; }

struct Row {
    std::map<std::string, std::string> values;
};
// Called once per result row. NULL becomes an empty string, and a later row overwrites columns of
// the same name. Returning anything but 0 would make sqlite3_exec stop with an error.
int TakeRow(void *p, int n, char **v, char **names)
{
    auto *row = static_cast<Row *>(p);
    for (int i = 0; i < n; ++i)
        row->values[names[i]] = v[i] ? v[i] : "";
    return 0;
}

// The same wait and retry as the library: the same busy handler inside
// SQLite, 101 executions, the same random pause.
bool BareExec(sqlite3 *db, const char *sql, sqlite3_callback cb = Ignore, void *arg = nullptr)
{
    // The process id in the seed gives children started within the same second different pauses,
    // so they do not all retry together.
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    sqlite3_busy_handler(db, brax::storage::BusyWait, nullptr);
    for (int used = 1;; ++used) {
        char *err = nullptr;
        int rc = sqlite3_exec(db, sql, cb, arg, &err);
        // Has to be worked out before the message is freed. On success err stays null and the test
        // is false.
        bool locked = err && std::strstr(err, "database is locked");
        sqlite3_free(err);
        if (rc == SQLITE_OK || !locked || used >= 101)
            return rc == SQLITE_OK;
        // The product wraps to 32 bits and may turn negative. For rand() = 1000 the pause is 32000
        // + 100000 = 132000 microseconds. For 100000000 the wrapped value is -1094967296, its
        // remainder -967296, and the sum -867296; as unsigned that is huge, so the next step cuts
        // it to 999999.
        int32_t r = static_cast<int32_t>(static_cast<uint32_t>(rand()) * 32u);
        uint32_t us = static_cast<uint32_t>(r % 1000000 + 100000);
        usleep(us > 999999u ? 999999u : us);
    }
}

sqlite3 *BareOpen(const std::string &root, const char *schema)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open((root + kDb).c_str(), &db) != SQLITE_OK || !BareExec(db, schema)) {
        // sqlite3_open usually hands back a handle even when it fails, so it is closed on both
        // failure paths; closing a null handle does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Seconds since boot, or -1 when the call fails.
long Uptime()
{
    struct sysinfo info;
    return sysinfo(&info) == 0 ? info.uptime : -1;
}

bool BareOp(Op op, const std::string &root, int i)
{
    bool events = op == Op::Push || op == Op::Pop;
    sqlite3 *db = BareOpen(root, events ? kEventsSchema : kStopwatchSchema);
    if (!db)
        return false;
    bool ok = true;
    char *sql = nullptr;
    Row row;
    switch (op) {
    case Op::Push:
        // The %q conversions double any single quote in the text, and the string comes from
        // SQLite's allocator, so sqlite3_free releases it below.
        sql = sqlite3_mprintf("INSERT INTO events ( \t\tsent_time, status, tag, username, pkg_name, sns_target_id, "
                              "extra_info) \t\tVALUES ( %ld, %ld, '%q', '%q', '%q', %ld, '%q');",
                              0L, 0L, "BenchTag", "alice", "com.example.app", static_cast<long>(i), "{\"k\":\"v\"}");
        ok = BareExec(db, sql) && sqlite3_last_insert_rowid(db) > 0;
        break;
    case Op::Pop:
        // An empty queue counts as success and skips the delete. Another process may take the
        // selected row before the delete runs, so the delete finds the lowest waiting id again,
        // and RETURNING overwrites the values with those of the row really removed.
        ok = BareExec(db, "SELECT * FROM events  WHERE status != 1 ORDER BY id ASC limit 1;;", TakeRow, &row);
        if (ok && !row.values.empty())
            ok = BareExec(db,
                          "DELETE FROM events WHERE id=(SELECT id FROM events WHERE status != 1 ORDER BY id ASC "
                          "limit 1) RETURNING *;",
                          TakeRow, &row);
        break;
    case Op::Watch:
        ok = BareExec(db, "SELECT * FROM stopwatch WHERE key='bench';", TakeRow, &row);
        break;
    case Op::Fresh: {
        long now = Uptime();
        BareExec(db, "SELECT * FROM stopwatch WHERE key='bench';", TakeRow, &row);
        // No values means the key has no row yet, which decides between inserting and updating.
        sql = row.values.empty() ? sqlite3_mprintf("INSERT INTO stopwatch (key, time) VALUES ( '%q', %ld );", "bench", now)
                                 : sqlite3_mprintf("UPDATE stopwatch SET time=%ld\tWHERE key='%q';", now, "bench");
        BareExec(db, sql) && BareExec(db, "SELECT * FROM stopwatch WHERE key='bench';", TakeRow, &row);
        char prune[4096];
        // Keeps rows from the last 86400 seconds of uptime. At now = 100000 the times 13600 to
        // 100000 stay. Times above now go as well; a reboot can leave such rows, since uptime
        // starts again from zero.
        sqlite3_snprintf(sizeof(prune), prune, "DELETE FROM stopwatch \t\tWHERE time > %ld or %ld > time;", now,
                         now - 86400);
        BareExec(db, prune);
        break;
    }
    }
    // Still null for pop and watch, whose statements are constant text; freeing null does nothing.
    sqlite3_free(sql);
    sqlite3_close(db);
    return ok;
}

// ---- the library ------------------------------------------------------

bool LibraryOp(Op op, int i)
{
    switch (op) {
    case Op::Push: {
        NEvent *e = nullptr;
        BRAXNEventAlloc(&e);
        BRAXNeventSetCString(&e->tag, "BenchTag");
        BRAXNeventSetCString(&e->username, "alice");
        BRAXNeventSetCString(&e->pkg_name, "com.example.app");
        BRAXNeventSetCString(&e->extra_info, "{\"k\":\"v\"}");
        e->sns_target_id = i;
        bool ok = BRAXNeventPush(e) == 0;
        // The event still belongs to this function after the push, so it is freed whether or not
        // the push worked.
        BRAXNEventFree(e);
        return ok;
    }
    case Op::Pop: {
        NEvent *e = nullptr;
        int rc = BRAXNeventPop(&e);
        BRAXNEventFree(e);
        return rc >= 0;
    }
    case Op::Watch: {
        int elapsed = 0;
        return BRAXNStopwatchWatch("bench", &elapsed) == 0;
    }
    case Op::Fresh:
        return BRAXNStopwatchFresh("bench") == 0;
    }
    return false;
}

// ---- running ------------------------------------------------------------

std::string NewRoot()
{
    char cwd[4096];
    std::string tmpl = std::string(getcwd(cwd, sizeof(cwd)) ? cwd : ".") + "/bench-root.XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        std::abort();
    setenv("BRAX_ROOT", tmpl.c_str(), 1);
    // Listed from the top down because mkdir makes one level at a time.
    for (const char *part : {"/usr", "/usr/brax", "/usr/brax/etc", kDbDir})
        mkdir((tmpl + part).c_str(), 0755);
    return tmpl;
}

// The database of a fresh root with the table, and `waiting` events for pop.
void Prepare(Op op, const std::string &root, int waiting)
{
    bool events = op == Op::Push || op == Op::Pop;
    sqlite3 *db = BareOpen(root, events ? kEventsSchema : kStopwatchSchema);
    if (op == Op::Pop) {
        // One transaction around the inserts avoids a separate commit to disk for each waiting
        // event.
        BareExec(db, "BEGIN;");
        for (int i = 0; i < waiting; ++i)
            BareExec(db, "INSERT INTO events (sent_time, status, tag, username, pkg_name, sns_target_id, extra_info)"
                         " VALUES (0, 0, 'BenchTag', 'alice', 'com.example.app', 0, '{}');");
        BareExec(db, "COMMIT;");
    }
    // Gives each watch a row to find.
    if (op == Op::Watch)
        BareExec(db, "INSERT INTO stopwatch VALUES ('bench', 1);");
    sqlite3_close(db);
}

int RunOps(Impl impl, Op op, const std::string &root, int n)
{
    int failures = 0;
    for (int i = 0; i < n; ++i)
        failures += !(impl == Impl::Library ? LibraryOp(op, i) : BareOp(op, root, i));
    return failures;
}

// Operations per second of `procs` processes doing `perProc` operations each.
double Measure(Impl impl, Op op, int procs, int perProc, int &failures)
{
    std::string root = NewRoot();
    // For pop this queues one event per operation, for example 8 * 40 = 320, so the queue does not
    // run dry early. It is done before the clock starts.
    Prepare(op, root, procs * perProc);
    auto start = std::chrono::steady_clock::now();
    failures = 0;
    if (procs == 1) {
        failures = RunOps(impl, op, root, perProc);
    } else {
        // A child leaves through _exit so that it neither runs the parent's exit handlers nor
        // flushes output buffers copied by the fork. Its status is only 0 or 1, so with several
        // processes the failures count children that had any failure, not single operations.
        for (int p = 0; p < procs; ++p)
            if (fork() == 0)
                _exit(RunOps(impl, op, root, perProc) > 0);
        for (int p = 0; p < procs; ++p) {
            int status = 0;
            wait(&status);
            failures += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
    }
    // Taken before the root is removed, so clean-up is not timed; with several processes the forks
    // and waits are included.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", root.c_str());
    return procs * perProc / seconds;
}

// Sums over the repetitions, printed as means.
struct Result {
    double library = 0, bare = 0;
    int libraryRuns = 0, bareRuns = 0;
    int libraryFailures = 0, bareFailures = 0;
};
// Keyed by texts such as "push, 1 process". main builds the same texts to look entries up, so both
// places must change together.
std::map<std::string, Result> g_results;

const char *OpName(Op op)
{
    static const char *const names[] = {"push", "pop", "watch", "fresh"};
    return names[static_cast<int>(op)];
}

void BM_Storage(benchmark::State &state, Impl impl, Op op, int procs, int perProc)
{
    double rate = 0;
    int failures = 0;
    for (auto _ : state) {
        rate = Measure(impl, op, procs, perProc, failures);
        // Turns the rate back into seconds for the manual timer: 1000 operations at 500 per second
        // give 2 s.
        state.SetIterationTime(procs * perProc / rate);
    }
    state.counters["ops_per_s"] = rate;
    state.counters["failures"] = failures;
    // Every process count other than 1 lands under the "8 processes" key, so a further count in
    // Register would be mixed into it. Repetitions add to the same entry.
    Result &r = g_results[std::string(OpName(op)) + (procs == 1 ? ", 1 process" : ", 8 processes")];
    (impl == Impl::Library ? r.library : r.bare) += rate;
    ++(impl == Impl::Library ? r.libraryRuns : r.bareRuns);
    (impl == Impl::Library ? r.libraryFailures : r.bareFailures) += failures;
}

void Register()
{
    struct {
        Op op;
        // With 8 processes the totals are 8 * 40 = 320 operations, or 8 * 500 = 4000 for watch.
        int single, multi;  // operations per process
    } plan[] = {{Op::Push, 1000, 40}, {Op::Pop, 1000, 40}, {Op::Watch, 3000, 500}, {Op::Fresh, 1000, 40}};
    for (auto &p : plan) {
        for (int procs : {1, 8}) {
            int n = procs == 1 ? p.single : p.multi;
            for (Impl impl : {Impl::Library, Impl::Bare}) {
                std::string name = std::string(OpName(p.op)) + "/" + (impl == Impl::Library ? "library" : "bare") +
                                   "/procs:" + std::to_string(procs);
                // One iteration is enough because Measure loops over the operations itself and
                // needs a fresh root each time.
                benchmark::RegisterBenchmark(name.c_str(), BM_Storage, impl, p.op, procs, n)
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // ratio: how many times longer an operation takes through the library
    std::printf("\n%-22s %14s %14s %8s %9s\n", "operation", "library/s", "bare sqlite/s", "ratio", "failures");
    for (const auto &[name, r] : g_results) {
        // A filter on the command line may leave out one side, and without both there is no ratio
        // to print.
        if (r.libraryRuns == 0 || r.bareRuns == 0)
            continue;
        // With 500 operations per second through the library and 1000 bare, the ratio printed is
        // 2.00x.
        double library = r.library / r.libraryRuns, bare = r.bare / r.bareRuns;
        std::printf("%-22s %14.1f %14.1f %7.2fx %4d/%-4d\n", name.c_str(), library, bare, bare / library,
                    r.libraryFailures, r.bareFailures);
    }
    // contention: the total of 8 processes against that of one, for each side
    auto mean = [](double sum, int runs) { return runs ? sum / runs : 0.0; };
    std::printf("\n%-10s %16s %16s\n", "operation", "library 8p/1p", "bare 8p/1p");
    for (Op op : {Op::Push, Op::Pop, Op::Watch, Op::Fresh}) {
        auto one = g_results.find(std::string(OpName(op)) + ", 1 process");
        auto eight = g_results.find(std::string(OpName(op)) + ", 8 processes");
        if (one == g_results.end() || eight == g_results.end())
            continue;
        const Result &r1 = one->second, &r8 = eight->second;
        double lib1 = mean(r1.library, r1.libraryRuns), bare1 = mean(r1.bare, r1.bareRuns);
        // The rates are already totals over all processes: 1000 per second for one and 800 for
        // eight print as 0.80x.
        std::printf("%-10s %15.2fx %15.2fx\n", OpName(op), lib1 > 0 ? mean(r8.library, r8.libraryRuns) / lib1 : 0.0,
                    bare1 > 0 ? mean(r8.bare, r8.bareRuns) / bare1 : 0.0);
    }
    return 0;
}
