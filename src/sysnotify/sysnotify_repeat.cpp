// The repeat bookkeeping: per channel, tag and filled subject, when it last
// went, by which send, and how many were held back since. Every decision is
// one immediate transaction, so processes that raise the same notification
// at once see each other's decisions.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/log.h"
#include "common/priv.h"
#include "storage/db_access.h"
#include "sysnotify/sysnotify_hold.h"

namespace brax::sysnotify {
namespace {

// No commit waits for the disk: a process that dies in one leaves its
// rollback journal, and the next opener undoes the commit.
constexpr const char *kSchema =
    "PRAGMA synchronous = OFF; CREATE TABLE IF NOT EXISTS repeats (channel TEXT NOT NULL, tag TEXT NOT NULL, subject TEXT NOT NULL,"
    " last_ms INTEGER NOT NULL, send_id TEXT NOT NULL, held INTEGER NOT NULL DEFAULT 0,"
    " held_since_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (channel, tag, subject));"
    "CREATE INDEX IF NOT EXISTS repeats_last ON repeats (last_ms);";
constexpr int kMaxInterval = 30 * 86400;

using storage::StmtPtr;

StmtPtr Prepare(sqlite3 *db, const char *sql) { return storage::Prepare(db, sql, BRAX_HERE); }

void Bind(sqlite3_stmt *s, int i, const std::string &v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }

// Runs a statement that gives no rows; false (logged) on failure.
bool Run(sqlite3 *db, sqlite3_stmt *s)
{
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        BRAX_LOG(LOG_ERR, "%s:%d %s: %s", kRepeatFile, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

std::string ClockTime(long long ms)
{
    const time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    char buf[16] = "";
    if (localtime_r(&t, &tm))
        std::strftime(buf, sizeof(buf), "%H:%M", &tm);
    return buf;
}

// The verdicts inside the open transaction; false when a statement failed.
bool Decide(sqlite3 *db, const std::vector<std::string> &channels, const std::string &tag,
            const std::string &subject, const std::string &sendId, long long intervalMs, long long nowMs,
            std::vector<RepeatVerdict> &out)
{
    StmtPtr select = Prepare(db, "SELECT last_ms, send_id, held, held_since_ms FROM repeats"
                                 " WHERE channel = ? AND tag = ? AND subject = ?");
    StmtPtr hold = Prepare(db, "UPDATE repeats SET held = held + 1, held_since_ms = CASE WHEN held = 0 THEN ?"
                               " ELSE held_since_ms END WHERE channel = ? AND tag = ? AND subject = ?");
    StmtPtr go = Prepare(db, "INSERT OR REPLACE INTO repeats (channel, tag, subject, last_ms, send_id, held,"
                             " held_since_ms) VALUES (?, ?, ?, ?, ?, 0, 0)");
    if (!select || !hold || !go)
        return false;
    bool added = false;
    for (const std::string &channel : channels) {
        Bind(select.get(), 1, channel);
        Bind(select.get(), 2, tag);
        Bind(select.get(), 3, subject);
        const int rc = sqlite3_step(select.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            BRAX_LOG(LOG_ERR, "%s:%d %s: %s", kRepeatFile, sqlite3_errmsg(db));
            return false;
        }
        const bool known = rc == SQLITE_ROW;
        const long long lastMs = known ? sqlite3_column_int64(select.get(), 0) : 0;
        const unsigned char *earlier = known ? sqlite3_column_text(select.get(), 1) : nullptr;
        RepeatVerdict v;
        v.earlierSendId = earlier ? reinterpret_cast<const char *>(earlier) : "";
        const long long held = known ? sqlite3_column_int64(select.get(), 2) : 0;
        const long long heldSinceMs = known ? sqlite3_column_int64(select.get(), 3) : 0;
        sqlite3_reset(select.get());
        // Each process reads its clock before it waits for the lock, so the
        // one that waited may find a last time a few moments after its own:
        // a repeat all the same. Only a last time further off than the
        // interval (either way, as after the clock was set back) lets it go.
        // The same send again (a delivery finished after its process died)
        // repeats nothing.
        v.hold = known && std::llabs(nowMs - lastMs) < intervalMs && v.earlierSendId != sendId;
        sqlite3_stmt *write = v.hold ? hold.get() : go.get();
        if (v.hold) {
            sqlite3_bind_int64(write, 1, nowMs);
            Bind(write, 2, channel);
            Bind(write, 3, tag);
            Bind(write, 4, subject);
        } else {
            if (held > 0)
                v.note = std::to_string(held) + " more like this " + (held == 1 ? "was" : "were") +
                         " held back since " + ClockTime(heldSinceMs) + ".";
            v.earlierSendId.clear();
            Bind(write, 1, channel);
            Bind(write, 2, tag);
            Bind(write, 3, subject);
            sqlite3_bind_int64(write, 4, nowMs);
            Bind(write, 5, sendId);
            added = added || !known;
        }
        if (!Run(db, write))
            return false;
        out.push_back(std::move(v));
    }
    if (!added)
        return true;
    // A key without held repeats is of no use once its interval is over;
    // one with held repeats is kept for its count line, for a week at most.
    StmtPtr prune = Prepare(db, "DELETE FROM repeats WHERE (held = 0 AND last_ms < ?) OR last_ms < ?");
    StmtPtr cap = Prepare(db, "DELETE FROM repeats WHERE rowid IN (SELECT rowid FROM repeats"
                              " ORDER BY last_ms DESC LIMIT -1 OFFSET ?)");
    if (!prune || !cap)
        return false;
    sqlite3_bind_int64(prune.get(), 1, nowMs - intervalMs);
    sqlite3_bind_int64(prune.get(), 2, nowMs - kRepeatKeepMs);
    sqlite3_bind_int64(cap.get(), 1, kMaxRepeatKeys);
    return Run(db, prune.get()) && Run(db, cap.get());
}

}  // namespace

int RepeatInterval()
{
    char value[32] = "";
    if (BLIBCFileGetKeyValue(BLIBC_INFO_FILE, kRepeatIntervalKey, value, sizeof(value)) <= 0 || !value[0])
        return 0;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    if (errno != 0 || *end || end == value || n < 0 || n > kMaxInterval) {
        BRAX_LOG(LOG_ERR, "%s:%d %s=\"%s\" is not a number of seconds from 0 to %d; repeats are not held back",
                 kRepeatIntervalKey, value, kMaxInterval);
        return 0;
    }
    return static_cast<int>(n);
}

std::vector<RepeatVerdict> CheckRepeats(const std::vector<std::string> &channels, const std::string &tag,
                                        const std::string &subject, const std::string &sendId, int interval,
                                        long long nowMs)
{
    const std::vector<RepeatVerdict> allGo(channels.size());
    if (channels.empty() || interval <= 0)
        return allGo;
    storage::DbPtr db(storage::OpenStore(kRepeatFile, kSchema, true, BRAX_HERE));
    if (!db)
        return allGo;
    // The rollback journal is made beside the store, in a directory of root's.
    PrivilegedSection priv(BRAX_HERE);
    char *err = nullptr;
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, &err) != SQLITE_OK) {
        BRAX_LOG(LOG_ERR, "%s:%d %s cannot be locked (%s); not holding repeats back", kRepeatFile,
                 err ? err : "");
        sqlite3_free(err);
        return allGo;
    }
    std::vector<RepeatVerdict> out;
    if (Decide(db.get(), channels, tag, subject, sendId, interval * 1000LL, nowMs, out) &&
        sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return out;
    BRAX_LOG(LOG_ERR, "%s:%d %s cannot be written (%s); not holding repeats back", kRepeatFile,
             sqlite3_errmsg(db.get()));
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return allGo;
}

}  // namespace brax::sysnotify
