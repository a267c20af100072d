// The journal's SQLite file: one table of attempts, bounded in rows and
// bytes, in WAL mode so that readers never hold a writer back. A write waits
// a short busy timeout only: a row the journal cannot take at once is kept
// in the spool until the runner writes it.
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "common/raii.h"
#include "common/utf8.h"
#include "journal/journal.h"
#include "journal/json_text.h"
#include "journal/spool_files.h"

namespace brax::journal {
namespace {

constexpr const char *kRowSuffix = ".row";
// Rows and free pages one write trims at most: a journal far over its
// bounds costs a send no more than these; the runner trims the rest.
constexpr int kTrimBatch = 100;
constexpr int kVacuumBatch = 128;
constexpr const char *kVacuumStep = "PRAGMA incremental_vacuum(128)";

// A commit never waits for the disk: the journal is a record for people, and
// a send must not pay a sync for it. In WAL mode a reader never blocks the
// writer; each connection sets this again.
constexpr const char *kSettings = "PRAGMA synchronous = OFF;";
// Made once per file; user_version 1 marks it made. Pages freed by a trim
// go back to the file system (incremental vacuum).
constexpr const char *kSchema =
    "PRAGMA auto_vacuum = INCREMENTAL;"
    "CREATE TABLE IF NOT EXISTS attempts (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL,"
    " send_id TEXT NOT NULL, tag TEXT NOT NULL, channel TEXT NOT NULL, target TEXT NOT NULL,"
    " attempt INTEGER NOT NULL, outcome TEXT NOT NULL, stage TEXT NOT NULL, detail TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS attempts_send ON attempts (send_id); PRAGMA user_version = 1;";

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool Busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }
bool Damaged(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// The journal file, without following a link at its name (created 0600
// when create is set and it is missing). A link or anything but a regular
// file at its name or at its WAL and shared-memory files' names is refused;
// links higher up (the root, /usr/brax/etc) are followed. The descriptor
// only names the file (O_PATH): closing any other descriptor of it would
// drop this process's SQLite locks on it.
UniqueFd OwnFile(const std::string &file, bool create)
{
    if (create) {
        UniqueFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!made.ok() && errno != EEXIST) {
            BRAX_LOG(LOG_ERR, "%s:%d Can't create %s (%m)", kJournalFile);
            return UniqueFd();
        }
    }
    UniqueFd fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok() && !create && errno == ENOENT)
        return fd;
    struct stat st;
    bool ok = fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    if (fd.ok() && !ok)
        errno = ELOOP;
    for (const char *suffix : {"-wal", "-shm"})
        ok = ok && (::lstat((file + suffix).c_str(), &st) != 0 || S_ISREG(st.st_mode));
    if (!ok) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't %s %s (%m)", create ? "create" : "open", kJournalFile);
        return UniqueFd();
    }
    return fd;
}

// A damaged journal is removed, so that the next write makes a new one.
void StartAnew(const std::string &file)
{
    BRAX_LOG(LOG_ERR, "%s:%d %s is damaged, starting a new one", kJournalFile);
    PrivilegedSection priv(BRAX_HERE);
    for (const char *suffix : {"", "-wal", "-shm"})
        ::unlink((file + suffix).c_str());
}

int UserVersion(sqlite3 *db, int &version)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        version = sqlite3_column_int(s, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return rc;
}

// The journal, or nullptr (logged unless busy; *rc says why). create false:
// a missing journal gives nullptr without a message.
DbPtr Open(bool create, int busyMs, int *why = nullptr)
{
    int dummy;
    int &rc = why ? *why : dummy;
    rc = SQLITE_CANTOPEN;
    std::string file = Path(kJournalFile);
    sqlite3 *raw = nullptr;
    UniqueFd own;
    {
        PrivilegedSection priv(BRAX_HERE);
        struct stat st;
        if (!create && ::lstat(file.c_str(), &st) != 0) {
            rc = SQLITE_OK;  // no journal yet: no rows
            return nullptr;
        }
        if (create && !spool::OwnDir(kJournalDir, 0755))
            return nullptr;
        own = OwnFile(file, create);
        if (!own.ok())
            return nullptr;
        rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        struct stat opened;
        if (rc == SQLITE_OK && (::lstat(file.c_str(), &st) != 0 || ::fstat(own.get(), &opened) != 0 ||
                                st.st_dev != opened.st_dev || st.st_ino != opened.st_ino))
            rc = SQLITE_CANTOPEN;
        if (rc != SQLITE_OK) {
            BRAX_LOG(LOG_ERR, "%s:%d Can't open %s: %s", kJournalFile, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
            sqlite3_close(raw);
            return nullptr;
        }
    }
    DbPtr db(raw);
    sqlite3_busy_timeout(db.get(), busyMs);
    char *err = nullptr;
    {
        PrivilegedSection priv(BRAX_HERE);
        int version = 0;
        rc = sqlite3_exec(db.get(), kSettings, nullptr, nullptr, &err);
        if (rc == SQLITE_OK)
            rc = UserVersion(db.get(), version);
        if (rc == SQLITE_OK && version < 1)
            rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &err);
        // WAL stays the file's mode once set; a journal of before is changed
        // by its first writer.
        if (rc == SQLITE_OK && create)
            rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, &err);
    }
    if (rc != SQLITE_OK) {
        if (!Busy(rc))
            BRAX_LOG(LOG_ERR, "%s:%d Can't prepare %s: %s", kJournalFile, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        if (create && Damaged(rc))
            StartAnew(file);
        return nullptr;
    }
    return db;
}

StmtPtr Prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't prepare [%s]: %s", sql, sqlite3_errmsg(db));
        return nullptr;
    }
    return StmtPtr(s);
}

void BindText(sqlite3_stmt *s, int i, const std::string &v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }

std::string Column(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// The writer's connection, kept by the process between its reports: opening
// the file and reading its schema would cost each report more than the row.
// It is opened again for another root, when the file at the name is no
// longer the one opened, and in a forked child (a connection must not cross
// a fork; the parent's is left alone there, never closed).
struct Writer {
    std::mutex mu;
    pid_t pid = 0;
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    sqlite3 *db = nullptr;
    // Its statements, prepared once per connection.
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *trimRows = nullptr;
    sqlite3_stmt *trimOldest = nullptr;
    sqlite3_stmt *pages = nullptr;

    void Close()
    {
        for (sqlite3_stmt *s : {insert, trimRows, trimOldest, pages})
            sqlite3_finalize(s);
        sqlite3_close(db);
        Forget();
    }
    // In a forked child: the parent's connection is not touched.
    void Forget()
    {
        db = nullptr;
        insert = trimRows = trimOldest = pages = nullptr;
    }
};

Writer &TheWriter()
{
    static Writer *w = [] {
        auto *writer = new Writer;
        // A child forked while another thread wrote starts with a free lock.
        pthread_atfork(nullptr, nullptr, [] { new (&TheWriter().mu) std::mutex(); });
        return writer;
    }();
    return *w;
}

// The connection for a write (w.mu held), or nullptr (*rc says why).
sqlite3 *WriterDb(Writer &w, int *rc)
{
    *rc = SQLITE_OK;
    const std::string file = Path(kJournalFile);
    if (w.db && w.pid != ::getpid())
        w.Forget();
    struct stat st;
    if (w.db && (file != w.file || ::lstat(file.c_str(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino))
        w.Close();
    if (w.db)
        return w.db;
    DbPtr db = Open(true, kBusyTimeoutMs, rc);
    if (!db || ::lstat(file.c_str(), &st) != 0)
        return nullptr;
    StmtPtr insert = Prepare(db.get(), "INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome,"
                                       " stage, detail, duration_ms, next_ms)"
                                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // Beyond kMaxRows, and the oldest (for the bound in bytes), a batch each.
    StmtPtr trimRows = Prepare(db.get(), "DELETE FROM attempts WHERE id IN (SELECT id FROM attempts WHERE id <="
                                         " (SELECT max(id) FROM attempts) - ?1 ORDER BY id LIMIT ?2)");
    StmtPtr trimOldest =
        Prepare(db.get(), "DELETE FROM attempts WHERE id IN (SELECT id FROM attempts ORDER BY id LIMIT ?1)");
    // Bytes in live pages and free pages.
    StmtPtr pages = Prepare(db.get(), "SELECT (p.page_count - f.freelist_count) * s.page_size, f.freelist_count"
                                      " FROM pragma_page_count() p, pragma_freelist_count() f, pragma_page_size() s");
    if (!insert || !trimRows || !trimOldest || !pages) {
        *rc = SQLITE_ERROR;
        return nullptr;
    }
    w.insert = insert.release();
    w.trimRows = trimRows.release();
    w.trimOldest = trimOldest.release();
    w.pages = pages.release();
    w.pid = ::getpid();
    w.file = file;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.db = db.release();
    return w.db;
}

int Insert(Writer &w, const Row &row)
{
    sqlite3_stmt *ins = w.insert;
    std::string detail = row.detail.substr(0, Utf8Cut(row.detail, kMaxDetail));
    sqlite3_bind_int64(ins, 1, row.timeMs);
    BindText(ins, 2, row.sendId);
    BindText(ins, 3, row.tag);
    BindText(ins, 4, row.channel);
    BindText(ins, 5, row.target);
    sqlite3_bind_int(ins, 6, row.attempt);
    BindText(ins, 7, row.outcome);
    BindText(ins, 8, row.stage);
    BindText(ins, 9, detail);
    sqlite3_bind_int64(ins, 10, row.durationMs);
    sqlite3_bind_int64(ins, 11, row.nextMs);
    int rc = sqlite3_step(ins);
    sqlite3_reset(ins);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int StepReset(sqlite3_stmt *s)
{
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Live bytes and free pages of the file.
bool Pages(Writer &w, long long &live, long long &free)
{
    bool ok = sqlite3_step(w.pages) == SQLITE_ROW;
    live = ok ? sqlite3_column_int64(w.pages, 0) : 0;
    free = ok ? sqlite3_column_int64(w.pages, 1) : 0;
    sqlite3_reset(w.pages);
    return ok;
}

// Trims the journal towards its bounds inside the open transaction, at most
// batches times kTrimBatch rows of each kind (0: to the bounds). *over: the
// journal is still beyond a bound afterwards.
int Trim(Writer &w, int batches, bool *over)
{
    *over = false;
    for (int i = 0; batches == 0 || i < batches; ++i) {
        sqlite3_bind_int64(w.trimRows, 1, kMaxRows);
        sqlite3_bind_int(w.trimRows, 2, kTrimBatch);
        int rc = StepReset(w.trimRows);
        if (rc != SQLITE_OK)
            return rc;
        const bool rowsLeft = sqlite3_changes(w.db) == kTrimBatch;
        long long live = 0, free = 0;
        bool bytesOver = Pages(w, live, free) && live > kMaxBytes;
        if (bytesOver) {
            sqlite3_bind_int(w.trimOldest, 1, kTrimBatch);
            if ((rc = StepReset(w.trimOldest)) != SQLITE_OK)
                return rc;
        }
        *over = rowsLeft || bytesOver;
        if (!*over)
            break;
    }
    return SQLITE_OK;
}

// The row as a spool entry's text, and back (validated: it is outside input).
std::string RowText(const Row &row)
{
    Json::Value v = RowMembers(row);
    v["time"] = static_cast<Json::Int64>(row.timeMs);
    v["detail"] = row.detail.substr(0, Utf8Cut(row.detail, kMaxDetail));
    v["next"] = static_cast<Json::Int64>(row.nextMs);
    return JsonText(v) + "\n";
}

bool ParseRow(const std::string &text, Row &row)
{
    Json::Value v;
    if (!ParseObject(text, v))
        return false;
    for (const char *key : {"sendId", "tag", "channel", "target", "outcome", "stage", "detail"})
        if (!v[key].isString() || v[key].asString().size() > kMaxDetail * 4)
            return false;
    for (const char *key : {"time", "durationMs", "next"})
        if (!v[key].isInt64() || v[key].asInt64() < 0)
            return false;
    if (!v["attempt"].isInt() || v["attempt"].asInt() < 1 || v["attempt"].asInt() > kMaxAttempt)
        return false;
    row.timeMs = v["time"].asInt64();
    row.sendId = v["sendId"].asString();
    row.tag = v["tag"].asString();
    row.channel = v["channel"].asString();
    row.target = v["target"].asString();
    row.attempt = v["attempt"].asInt();
    row.outcome = v["outcome"].asString();
    row.stage = v["stage"].asString();
    row.detail = v["detail"].asString();
    row.durationMs = v["durationMs"].asInt64();
    row.nextMs = v["next"].asInt64();
    return true;
}

// Keeps the row in the spool for the runner (privileged section held).
bool KeepRow(const Row &row)
{
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%013lld.", row.timeMs);
    return spool::Dir() && spool::WriteNew(stamp + NewSendId() + kRowSuffix, RowText(row));
}

void Rollback(Writer &w)
{
    const bool damaged = Damaged(sqlite3_errcode(w.db));
    if (!sqlite3_get_autocommit(w.db))
        sqlite3_exec(w.db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (damaged) {
        StartAnew(w.file);
        w.Close();
    }
}

}  // namespace

bool Append(const Row &row) noexcept
{
    try {
        bool startRunner = false;
        bool kept = false;
        {
            Writer &w = TheWriter();
            std::lock_guard<std::mutex> lock(w.mu);
            PrivilegedSection priv(BRAX_HERE);
            int rc;
            sqlite3 *db = WriterDb(w, &rc);
            if (db) {
                rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                bool over = false;
                if (rc == SQLITE_OK)
                    rc = Insert(w, row);
                if (rc == SQLITE_OK)
                    rc = Trim(w, 1, &over);
                if (rc == SQLITE_OK) {
                    long long live = 0, free = 0;
                    if (Pages(w, live, free) && free > kVacuumBatch)
                        rc = sqlite3_exec(db, kVacuumStep, nullptr, nullptr, nullptr);
                }
                if (rc == SQLITE_OK)
                    rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK) {
                    startRunner = over;
                    kept = true;
                } else {
                    if (!Busy(rc))
                        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, sqlite3_errmsg(db));
                    Rollback(w);
                }
            }
            if (!kept && Busy(rc)) {
                // Another process holds the journal: the row waits in the
                // spool, and the runner writes it once the lock is let go.
                kept = KeepRow(row);
                startRunner = kept;
                if (kept)
                    BRAX_LOG(LOG_INFO, "%s:%d %s is busy; the attempt waits in %s", kJournalFile, kSpoolDir);
            }
        }
        if (startRunner)
            StartRunner();
        return kept;
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, e.what());
    } catch (...) {
    }
    return false;
}

bool RowsWaiting()
{
    PrivilegedSection priv(BRAX_HERE);
    return !spool::Names(kRowSuffix).empty();
}

bool FlushRows(int waitMs) noexcept
{
    try {
        Writer &w = TheWriter();
        std::lock_guard<std::mutex> lock(w.mu);
        PrivilegedSection priv(BRAX_HERE);
        std::vector<std::string> names = spool::Names(kRowSuffix);
        int rc;
        sqlite3 *db = WriterDb(w, &rc);
        if (!db)
            return names.empty();
        sqlite3_busy_timeout(db, waitMs);
        auto restore = OnScopeExit([db] { sqlite3_busy_timeout(db, kBusyTimeoutMs); });
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        std::vector<std::string> written;
        for (size_t i = 0; rc == SQLITE_OK && i < names.size(); ++i) {
            UniqueFd fd(::open(spool::PathOf(names[i]).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            std::string text, why;
            Row row;
            if (!fd.ok() && errno == ENOENT)
                continue;
            if (!fd.ok() || !spool::ReadText(fd.get(), text, why) || !ParseRow(text, row)) {
                spool::SetAside(names[i], why.empty() ? "not a journal row" : why);
                continue;
            }
            rc = Insert(w, row);
            written.push_back(names[i]);
        }
        bool over = false;
        if (rc == SQLITE_OK)
            rc = Trim(w, 0, &over);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if (!Busy(rc))
                BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, sqlite3_errmsg(db));
            Rollback(w);
            return false;
        }
        for (const std::string &name : written)
            ::unlink(spool::PathOf(name).c_str());
        // The file gives back what the trims freed (a journal of before
        // without incremental vacuum is rebuilt once).
        long long live = 0, free = 0;
        if (Pages(w, live, free) && free > kVacuumBatch) {
            sqlite3_stmt *s = nullptr;
            int mode = 0;
            if (sqlite3_prepare_v2(db, "PRAGMA auto_vacuum", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                mode = sqlite3_column_int(s, 0);
            sqlite3_finalize(s);
            sqlite3_exec(db, mode == 2 ? "PRAGMA incremental_vacuum" : "PRAGMA auto_vacuum = INCREMENTAL; VACUUM",
                         nullptr, nullptr, nullptr);
        }
        // In WAL mode the file is cut, and the WAL emptied, at a checkpoint.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        return spool::Names(kRowSuffix).empty();
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, e.what());
    } catch (...) {
    }
    return false;
}

bool List(const Query &query, std::vector<Row> &rows, bool *busy)
{
    rows.clear();
    if (busy)
        *busy = false;
    PrivilegedSection priv(BRAX_HERE);
    int why = SQLITE_OK;
    DbPtr db = Open(false, kReadTimeoutMs, &why);
    if (!db) {
        if (busy)
            *busy = Busy(why);
        struct stat st;
        return why != SQLITE_OK ? false : ::lstat(Path(kJournalFile).c_str(), &st) != 0;
    }
    std::string sql =
        "SELECT time_ms, send_id, tag, channel, target, attempt, outcome, stage, detail, duration_ms, next_ms"
        " FROM attempts a WHERE (?1 = '' OR tag = ?1) AND (?2 = '' OR channel = ?2) AND (?3 = '' OR send_id = ?3)";
    if (query.failed)
        sql += " AND outcome IN ('failed', 'gave up')";
    // What still waits: a pending attempt that no later attempt of the same
    // delivery followed.
    if (query.pending)
        sql += " AND outcome = 'pending' AND NOT EXISTS (SELECT 1 FROM attempts b WHERE b.send_id = a.send_id"
               " AND b.channel = a.channel AND b.target = a.target AND b.attempt > a.attempt)";
    // Rows the runner wrote late for the spool keep their own times.
    sql += " ORDER BY time_ms DESC, id DESC LIMIT ?4";
    StmtPtr s = Prepare(db.get(), sql.c_str());
    if (!s) {
        if (busy)
            *busy = Busy(sqlite3_errcode(db.get()));
        return false;
    }
    BindText(s.get(), 1, query.tag);
    BindText(s.get(), 2, query.channel);
    BindText(s.get(), 3, query.sendId);
    sqlite3_bind_int(s.get(), 4, query.limit > 0 ? query.limit : -1);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        Row r;
        r.timeMs = sqlite3_column_int64(s.get(), 0);
        r.sendId = Column(s.get(), 1);
        r.tag = Column(s.get(), 2);
        r.channel = Column(s.get(), 3);
        r.target = Column(s.get(), 4);
        r.attempt = sqlite3_column_int(s.get(), 5);
        r.outcome = Column(s.get(), 6);
        r.stage = Column(s.get(), 7);
        r.detail = Column(s.get(), 8);
        r.durationMs = sqlite3_column_int64(s.get(), 9);
        r.nextMs = sqlite3_column_int64(s.get(), 10);
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        if (busy)
            *busy = Busy(rc);
        BRAX_LOG(LOG_ERR, "%s:%d Can't read %s: %s", kJournalFile, sqlite3_errmsg(db.get()));
        rows.clear();
        return false;
    }
    return true;
}

}  // namespace brax::journal
