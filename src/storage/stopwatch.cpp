// Rate-limit stopwatch: per key, the system uptime of its last refresh, in
// the table "stopwatch" of the notification database.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/sysinfo.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "db_access.h"
#include "stopwatch_internal.h"

using namespace brax::storage;

namespace {

// Keeps, per key, the uptime at which it was last refreshed, so callers can ask how many seconds
// have passed since. Refreshing stamps the key with the present uptime and then prunes rows that
// are too old or lie in the future; watching only reads. Uptime starts over at boot, so a stored
// time above the present one marks a stamp from before a restart. Both operations open the
// database anew for each call.
bool g_seeded = false;
// Age in seconds beyond which Prune deletes a row; 86400 is one day. It lives in this process only
// and applies to all keys.
long g_boundary = 86400;

const Module kStopwatch{"PRAGMA auto_vacuum = FULL; \t\t\t\t\t\tCREATE TABLE if not exists stopwatch ( key TEXT "
                        "PRIMARY KEY ,time INTEGER );",
                        true, &g_seeded};

long Uptime()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return -1;
    return info.uptime;
}

// Row callback: finds the column by name, reads a NULL as 0, and returns 0 so that SQLite goes on.
int TimeRow(void *p, int n, char **values, char **names)
{
    long *t = static_cast<long *>(p);
    *t = 0;
    for (int i = 0; i < n; ++i)
        if (std::strcmp(names[i], "time") == 0)
            *t = values[i] ? std::strtol(values[i], nullptr, 10) : 0;
    return 0;
}

// The key's stored time; 0 when it has none (also when the statement fails).
long ReadTime(sqlite3 *db, const char *key)
{
    // %q doubles single quotes, so a key such as it's stays inside its literal.
    SqlText sql(sqlite3_mprintf("SELECT * FROM stopwatch WHERE key='%q';", key));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    long t = 0;
    Exec(db, sql.get(), BRAX_HERE, TimeRow, &t);
    return t;
}

bool StoreTime(sqlite3 *db, const char *key, long now, bool isNew)
{
    SqlText sql(isNew ? sqlite3_mprintf("INSERT INTO stopwatch (key, time) VALUES ( '%q', %ld );", key, now)
                      : sqlite3_mprintf("UPDATE stopwatch SET time=%ld\tWHERE key='%q';", now, key));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return false;
    }
    if (!Exec(db, sql.get(), BRAX_HERE))
        return false;
    // An UPDATE that matches no row is no SQL error, so the time is read back to confirm it was
    // stored.
    if (ReadTime(db, key) == now)
        return true;
    if (isNew)
        BRAX_LOG(LOG_ERR, "%s:%d Create key:%s with time:%ld in stopwatch failed.", key, now);
    else
        BRAX_LOG(LOG_ERR, "%s:%d Update key:%s with time:%ld in stopwatch failed.", key, now);
    return false;
}

void Prune(sqlite3 *db, long now)
{
    // A boundary below -(LONG_MAX - now) would overflow: the oldest time kept
    // is then beyond every stored one.
    long oldest;
    // With now 100000 and the default boundary, oldest is 13600: rows below 13600 or above 100000
    // go. With now 5000 it is negative, and only future stamps go.
    if (__builtin_sub_overflow(now, g_boundary, &oldest))
        oldest = LONG_MAX;
    char sql[4096];
    sqlite3_snprintf(sizeof(sql), sql, "DELETE FROM stopwatch \t\tWHERE time > %ld or %ld > time;", now,
                     oldest);
    Exec(db, sql, BRAX_HERE);
}

// The caller passes its own line so that log entries point there.
DbPtr OpenFor(const char *key, int line)
{
    if (!key) {
        BLIBCLog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", BRAX_SRC, line, "((void *)0) != key", 0);
        BLIBCErrSetEx(BLIBC_ERR_BAD_ARG, BRAX_SRC, line);
        return nullptr;
    }
    DbPtr db(Open(kStopwatch, BRAX_SRC, line));
    if (!db)
        BLIBCLog(LOG_ERR, "%s:%d Init sqlite failed. [0x%04X %s:%d]", BRAX_SRC, line, BRAX_DB_ERR_STATE);
    return db;
}

}  // namespace

namespace brax::storage {

int StopwatchWatch(const char *key, int *pElapsed, bool *pAhead)
{
    long now = Uptime();
    BRAX_CHECK_ARG(((void *)0) != pElapsed, -1);
    DbPtr db = OpenFor(key, __LINE__);
    if (!db)
        return -1;
    long t = ReadTime(db.get(), key);
    *pElapsed = static_cast<int>(t);
    // On this path *pElapsed already holds the negative value and *pAhead is untouched. A key
    // without a row reads as 0 and yields the whole uptime: at 5000, no row gives 5000, a stamp of
    // 4000 gives 1000, and 9000 gives 0 with *pAhead true.
    if (t < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Get BRAXNSTOPWATCH record failed.[0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    *pElapsed = now < t ? 0 : static_cast<int>(now - t);
    if (pAhead)
        *pAhead = now < t;
    return 0;
}

}  // namespace brax::storage

namespace {

int Fresh(const char *key)
{
    long now = Uptime();
    DbPtr db = OpenFor(key, __LINE__);
    if (!db)
        return -1;
    long t = ReadTime(db.get(), key);
    if (t < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Get BRAXNSTOPWATCH record failed.[0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    // A stored time of 0 stands for "no row" and selects INSERT over UPDATE. Pruning uses the same
    // now, so with a boundary of 0 or more the new stamp survives.
    StoreTime(db.get(), key, now, t == 0);
    Prune(db.get(), now);
    return 0;
}

}  // namespace

extern "C" {

int BRAXNStopwatchWatch(const char *szKey, int *pElapsed)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return StopwatchWatch(szKey, pElapsed, nullptr); });
}

int BRAXNStopwatchFresh(const char *szKey)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Fresh(szKey); });
}

// Takes effect at the next refresh, the only place that prunes.
void BRAXNStopwatchSetBoundary(long seconds) { g_boundary = seconds; }

}  // extern "C"
