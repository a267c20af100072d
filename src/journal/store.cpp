// The journal's SQLite file: one table of attempts, bounded, written with a
// short busy timeout so that a locked or full journal costs a send nothing.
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

#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "common/raii.h"
#include "common/utf8.h"
#include "journal/journal.h"

namespace brax::journal {
namespace {

constexpr const char *kJournalDir = "/usr/brax/etc/notification";

// A commit never waits for the disk and keeps its rollback data in memory:
// the journal is a record for people, and a send must not pay a sync or a
// second file for it. A crash in the middle of a commit may leave the file
// damaged; the next write then starts a new journal (see Append). Each
// connection sets this again.
constexpr const char *kSettings = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;";
// Made once per file; user_version 1 marks it made.
constexpr const char *kSchema =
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

// Creates the file 0600 when it is missing; a link or anything but a regular
// file at its name is refused.
bool CreateFile(const std::string &file)
{
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't create %s (%m)", kJournalFile);
        return false;
    }
    return true;
}

bool Damaged(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// A damaged journal is removed, so that the next write makes a new one.
void StartAnew(const std::string &file)
{
    BRAX_LOG(LOG_ERR, "%s:%d %s is damaged, starting a new one", kJournalFile);
    PrivilegedSection priv(BRAX_HERE);
    ::unlink(file.c_str());
}

// True when the file already has the table.
bool Made(sqlite3 *db)
{
    sqlite3_stmt *s = nullptr;
    bool made = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) >= 1;
    sqlite3_finalize(s);
    return made;
}

// The journal, or nullptr (logged). create false: a missing journal gives
// nullptr without a message.
DbPtr Open(bool create)
{
    std::string file = Path(kJournalFile);
    sqlite3 *raw = nullptr;
    {
        PrivilegedSection priv(BRAX_HERE);
        if (!create && ::access(file.c_str(), F_OK) != 0)
            return nullptr;
        if (create) {
            struct stat st;
            if (::stat(Path(kJournalDir).c_str(), &st) != 0)
                MakeDirs(kJournalDir);
            if (!CreateFile(file))
                return nullptr;
        }
        if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
            SQLITE_OK) {
            BRAX_LOG(LOG_ERR, "%s:%d Can't open %s: %s", kJournalFile, sqlite3_errmsg(raw));
            sqlite3_close(raw);
            return nullptr;
        }
    }
    DbPtr db(raw);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    char *err = nullptr;
    int rc;
    {
        PrivilegedSection priv(BRAX_HERE);
        rc = sqlite3_exec(db.get(), kSettings, nullptr, nullptr, &err);
        if (rc == SQLITE_OK && !Made(db.get()))
            rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &err);
    }
    if (rc != SQLITE_OK) {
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

bool Step(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s (%s): %s", kJournalFile, sql, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
    }
    return rc == SQLITE_OK;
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
    // Its two statements, prepared once per connection.
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *trim = nullptr;

    void Close()
    {
        sqlite3_finalize(insert);
        sqlite3_finalize(trim);
        sqlite3_close(db);
        Forget();
    }
    // In a forked child: the parent's connection is not touched.
    void Forget()
    {
        db = nullptr;
        insert = trim = nullptr;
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

// The connection for a write (w.mu held), or nullptr (logged).
sqlite3 *WriterDb(Writer &w)
{
    const std::string file = Path(kJournalFile);
    if (w.db && w.pid != ::getpid())
        w.Forget();
    struct stat st;
    if (w.db && (file != w.file || ::lstat(file.c_str(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino))
        w.Close();
    if (w.db)
        return w.db;
    DbPtr db = Open(true);
    if (!db || ::lstat(file.c_str(), &st) != 0)
        return nullptr;
    StmtPtr insert = Prepare(db.get(), "INSERT INTO attempts (time_ms, send_id, tag, channel, target, attempt, outcome,"
                                       " stage, detail, duration_ms, next_ms)"
                                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    StmtPtr trim = Prepare(db.get(), "DELETE FROM attempts WHERE id <= last_insert_rowid() - ?1");
    if (!insert || !trim)
        return nullptr;
    w.insert = insert.release();
    w.trim = trim.release();
    w.pid = ::getpid();
    w.file = file;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.db = db.release();
    return w.db;
}

}  // namespace

bool Append(const Row &row) noexcept
{
    try {
        Writer &w = TheWriter();
        std::lock_guard<std::mutex> lock(w.mu);
        PrivilegedSection priv(BRAX_HERE);
        sqlite3 *db = WriterDb(w);
        if (!db)
            return false;
        bool ok = Step(db, "BEGIN IMMEDIATE");
        if (ok) {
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
            sqlite3_bind_int64(w.trim, 1, kMaxRows);
            ok = sqlite3_step(ins) == SQLITE_DONE && sqlite3_step(w.trim) == SQLITE_DONE;
            if (!ok)
                BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, sqlite3_errmsg(db));
            sqlite3_reset(ins);
            sqlite3_reset(w.trim);
        }
        if (ok && Step(db, "COMMIT"))
            return true;
        const bool damaged = Damaged(sqlite3_errcode(db));
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (damaged) {
            StartAnew(w.file);
            w.Close();
        }
        return false;
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s: %s", kJournalFile, e.what());
    } catch (...) {
    }
    return false;
}

bool List(const Query &query, std::vector<Row> &rows)
{
    rows.clear();
    PrivilegedSection priv(BRAX_HERE);
    DbPtr db = Open(false);
    if (!db)
        return ::access(Path(kJournalFile).c_str(), F_OK) != 0;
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
    sql += " ORDER BY id DESC LIMIT ?4";
    StmtPtr s = Prepare(db.get(), sql.c_str());
    if (!s)
        return false;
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
        BRAX_LOG(LOG_ERR, "%s:%d Can't read %s: %s", kJournalFile, sqlite3_errmsg(db.get()));
        return false;
    }
    return true;
}

}  // namespace brax::journal
