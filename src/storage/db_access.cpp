#include "db_access.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "common/raii.h"

namespace brax::storage {
namespace {

const char kDbDir[] = "/usr/brax/etc/notification";
const char kDbFile[] = "/usr/brax/etc/notification/notification_db.sqlite";
const char kLocked[] = "database is locked";
const int kExecutions = 101;

PauseFn g_pause = nullptr;

// The pauses come from a generator of the library's own, so that the
// caller's rand() sequence stays as the caller seeded it. It is seeded with
// the time and the process id, in a forked child again, so that processes
// that meet the same lock do not pause in step and collide again.
struct PauseGenerator {
    std::minstd_rand gen;
    pid_t seededFor = 0;
};
PauseGenerator &Generator()
{
    static thread_local PauseGenerator g;
    return g;
}

void SeedGenerator()
{
    PauseGenerator &g = Generator();
    g.seededFor = getpid();
    g.gen.seed(static_cast<std::minstd_rand::result_type>(time(nullptr) + g.seededFor));
}

uint32_t NextRandom()
{
    PauseGenerator &g = Generator();
    if (g.seededFor != getpid())
        SeedGenerator();
    return static_cast<uint32_t>(g.gen());
}

// The pause before the next execution: a random number in [0, 2^31) times
// 32 in 32-bit signed arithmetic, its remainder by 1,000,000 plus 100,000,
// limited (unsigned) to 999,999 us.
unsigned RetryPause()
{
    int32_t r = static_cast<int32_t>(NextRandom() * 32u);
    int32_t p = r % 1000000 + 100000;
    uint32_t us = static_cast<uint32_t>(p);
    return us > 999999u ? 999999u : us;
}

long long MonotonicUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Touch(const std::string &file)
{
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
}

struct ListArg {
    const RecordLayout *layout;
    void *head;
    const char *src;
    int line;
};

struct OneArg {
    const RecordLayout *layout;
    void *record;
};

int &Filled(const RecordLayout &layout, void *record)
{
    return *reinterpret_cast<int *>(static_cast<char *>(record) + layout.filledOffset);
}

void *&Next(void *record) { return *static_cast<void **>(record); }

void FreeList(const RecordLayout &layout, void *head)
{
    while (head) {
        void *next = Next(head);
        layout.freeRecord(head);
        head = next;
    }
}

void Fill(const RecordLayout &layout, void *record, int n, char **values, char **names)
{
    for (int i = 0; i < n; ++i) {
        for (size_t c = 0; c < layout.nColumns; ++c) {
            const Column &col = layout.columns[c];
            if (std::strcmp(names[i], col.name) != 0)
                continue;
            char *field = static_cast<char *>(record) + col.offset;
            // A column holding SQL NULL reads as 0 or as no text.
            if (col.kind == ColKind::Long) {
                *reinterpret_cast<long *>(field) = values[i] ? std::strtol(values[i], nullptr, 10) : 0;
            } else {
                char *&text = *reinterpret_cast<char **>(field);
                std::free(text);
                text = values[i] ? strdup(values[i]) : nullptr;
            }
        }
    }
    Filled(layout, record) = 1;
}

int ListRow(void *p, int n, char **values, char **names)
{
    auto *arg = static_cast<ListArg *>(p);
    void *record = std::calloc(1, arg->layout->size);
    if (!record) {
        BLIBCLog(LOG_ERR, "%s:%d Failed to alloc memory. %m", arg->src, arg->line);
        return 0;
    }
    Fill(*arg->layout, record, n, values, names);
    Next(record) = arg->head;
    arg->head = record;
    return 0;
}

void ListReset(void *p)
{
    auto *arg = static_cast<ListArg *>(p);
    FreeList(*arg->layout, arg->head);
    arg->head = nullptr;
}

int OneRow(void *p, int n, char **values, char **names)
{
    auto *arg = static_cast<OneArg *>(p);
    if (!Filled(*arg->layout, arg->record))
        Fill(*arg->layout, arg->record, n, values, names);
    return 0;
}

bool ArgOk(bool ok, const char *condition, const char *src, int line)
{
    if (!ok) {
        BLIBCLog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", src, line, condition, 0);
        BLIBCErrSetEx(BLIBC_ERR_BAD_ARG, src, line);
    }
    return ok;
}

}  // namespace

void SetRetryPause(PauseFn pause) { g_pause = pause; }

// SQLite's own busy timeout sleeps ever longer between tries (up to 100 ms at
// a time) and so leaves the lock unused after the holder's commit, and a
// waiter that tries less often than the others loses the lock to them again
// and again. Polls of 20 us hand the lock on within a fraction of a commit
// and give every waiter the same chance.
int BusyWait(void *, int count)
{
    static thread_local long long start;
    long long now = MonotonicUs();
    if (count == 0)
        start = now;
    if (now - start >= kBusyWaitMs * 1000LL)
        return 0;
    usleep(20);
    return 1;
}

int SetLong(long *pField, const char *szValue, const char *src, int line)
{
    if (!ArgOk(pField != nullptr, "NULL != pField", src, line) || !ArgOk(szValue != nullptr, "NULL != szValue", src, line))
        return -1;
    *pField = std::strtol(szValue, nullptr, 10);
    return 0;
}

int SetText(char **ppField, const char *szValue, const char *src, int line)
{
    if (!ArgOk(ppField != nullptr, "NULL != ppField", src, line) || !ArgOk(szValue != nullptr, "NULL != szValue", src, line))
        return -1;
    size_t n = std::strlen(szValue);
    char *p = static_cast<char *>(std::realloc(*ppField, n + 1));
    if (!p) {
        BLIBCLog(LOG_ERR, "%s:%d Failed to alloc memory. %m", src, line);
        return -1;
    }
    std::memcpy(p, szValue, n + 1);
    *ppField = p;
    return static_cast<int>(n);
}

void Seed(bool &seeded)
{
    SeedGenerator();
    seeded = true;
}

sqlite3 *Open(const Module &module, const char *src, int line)
{
    if (!*module.seeded)
        Seed(*module.seeded);
    sqlite3 *db = nullptr;
    {
        PrivilegedSection sec(src, line);
        struct stat st;
        if (module.createDir && ::stat(Path(kDbDir).c_str(), &st) != 0)
            MakeDirs(kDbDir);
        std::string file = Path(kDbFile);
        if (::access(file.c_str(), F_OK) != 0)
            Touch(file);
        // A link planted at the database's name is not followed.
        if (!NothingPlantedAt(file)) {
            BLIBCErrSetEx(BLIBC_ERR_FILE_OPEN, src, line);
            BLIBCLog(LOG_ERR, "%s:%d Can't open database: %s is not a regular file", src, line, kDbFile);
            return nullptr;
        }
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            BLIBCErrSetEx(BLIBC_ERR_FILE_OPEN, src, line);
            BLIBCLog(LOG_ERR, "%s:%d Can't open database: %s", src, line, sqlite3_errmsg(db));
            sqlite3_close(db);
            db = nullptr;
        }
    }
    if (db)
        UseBusyWait(db);
    if (!db)
        return nullptr;
    if (!Exec(db, module.schema, src, line)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

bool NothingPlantedAt(const std::string &realFile)
{
    struct stat st;
    // Nothing there (or no way there): the open itself says why it fails.
    if (::lstat(realFile.c_str(), &st) != 0)
        return true;
    if (S_ISREG(st.st_mode))
        return true;
    errno = ELOOP;
    return false;
}

void UseBusyWait(sqlite3 *db) { sqlite3_busy_handler(db, BusyWait, nullptr); }

StmtPtr Prepare(sqlite3 *db, const char *sql, const char *src, int line)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        BLIBCLog(LOG_ERR, "%s:%d Can't prepare [%s]: %s", src, line, sql, sqlite3_errmsg(db));
        return nullptr;
    }
    return StmtPtr(s);
}

sqlite3 *OpenStore(const char *file, const char *schema, bool create, const char *src, int line)
{
    const std::string real = Path(file);
    sqlite3 *db = nullptr;
    {
        PrivilegedSection sec(src, line);
        if (!create && ::access(real.c_str(), F_OK) != 0)
            return nullptr;
        if (create) {
            const std::string name = file;
            const std::string dir = name.substr(0, name.rfind('/'));
            struct stat st;
            if (!dir.empty() && ::stat(Path(dir).c_str(), &st) != 0)
                MakeDirs(dir);
            UniqueFd fd(::open(real.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                BLIBCLog(LOG_ERR, "%s:%d Can't create %s (%m)", src, line, file);
                return nullptr;
            }
        }
        if (!NothingPlantedAt(real)) {
            BLIBCLog(LOG_ERR, "%s:%d Can't open %s: not a regular file", src, line, file);
            return nullptr;
        }
        if (sqlite3_open_v2(real.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            BLIBCLog(LOG_ERR, "%s:%d Can't open %s: %s", src, line, file, sqlite3_errmsg(db));
            sqlite3_close(db);
            return nullptr;
        }
    }
    UseBusyWait(db);
    if (!Exec(db, schema, src, line)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

namespace {

// The end of the statement that starts at pos (after its ";"), or the end of
// the text when no complete statement follows.
size_t StatementEnd(const std::string &text, size_t pos)
{
    for (size_t q = text.find(';', pos); q != std::string::npos; q = text.find(';', q + 1))
        if (sqlite3_complete(text.substr(pos, q + 1 - pos).c_str()))
            return q + 1;
    return text.size();
}

// COMMIT or END: refused for a lock, it leaves the transaction open and can
// be tried again by itself.
bool IsCommit(const std::string &statement)
{
    size_t b = statement.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return false;
    for (const char *word : {"COMMIT", "END"}) {
        size_t n = std::strlen(word);
        if (statement.size() - b >= n && strncasecmp(statement.c_str() + b, word, n) == 0 &&
            (statement.size() - b == n || !std::isalnum(static_cast<unsigned char>(statement[b + n]))))
            return true;
    }
    return false;
}

}  // namespace

bool Exec(sqlite3 *db, const char *sql, const char *src, int line, sqlite3_callback cb, void *arg,
          void (*reset)(void *))
{
    // Statement by statement, so that a retry repeats only what has not
    // taken effect: a statement refused for a lock is tried again by itself,
    // unless it ran inside a transaction that this text opened; that one is
    // rolled back (SQLite's advice: retrying inside it may wait on a lock its
    // own reads hold) and the text runs again from the statement that opened it.
    const std::string text = sql;
    size_t pos = 0;
    size_t txStart = std::string::npos;
    int locked = 0;
    while (pos < text.size()) {
        const size_t end = StatementEnd(text, pos);
        const std::string statement = text.substr(pos, end - pos);
        const bool wasAutocommit = sqlite3_get_autocommit(db) != 0;
        char *err = nullptr;
        int rc;
        {
            PrivilegedSection sec(src, line);
            rc = sqlite3_exec(db, statement.c_str(), cb, arg, &err);
        }
        if (rc == SQLITE_OK || !err) {
            if (err) {
                BLIBCLog(LOG_ERR, "%s:%d Exec sql:[%s] error: %s", src, line, sql, err);
                sqlite3_free(err);
            }
            if (rc != SQLITE_OK)
                return false;
            const bool autocommit = sqlite3_get_autocommit(db) != 0;
            if (wasAutocommit && !autocommit)
                txStart = pos;
            else if (autocommit)
                txStart = std::string::npos;
            pos = end;
            continue;
        }
        if (!std::strstr(err, kLocked) || ++locked >= kExecutions) {
            BLIBCLog(LOG_ERR, "%s:%d Exec sql:[%s] error: %s", src, line, sql, err);
            sqlite3_free(err);
            return false;
        }
        sqlite3_free(err);
        // The locks of a transaction given up are released before the pause.
        if (txStart != std::string::npos && (sqlite3_get_autocommit(db) || !IsCommit(statement))) {
            if (!sqlite3_get_autocommit(db)) {
                PrivilegedSection sec(src, line);
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            }
            pos = txStart;
            txStart = std::string::npos;
        }
        unsigned us = RetryPause();
        if (g_pause)
            g_pause(us);
        else
            usleep(us);
        if (reset)
            reset(arg);
    }
    return true;
}

bool SelectList(sqlite3 *db, const char *sql, const RecordLayout &layout, void **head, const char *src,
                int line)
{
    ListArg arg{&layout, nullptr, src, line};
    bool ok = Exec(db, sql, src, line, ListRow, &arg, ListReset);
    if (!ok)
        ListReset(&arg);
    *head = arg.head;
    return ok;
}

bool SelectOne(sqlite3 *db, const char *sql, const RecordLayout &layout, void *record, const char *src,
               int line)
{
    OneArg arg{&layout, record};
    return Exec(db, sql, src, line, OneRow, &arg);
}

}  // namespace brax::storage
