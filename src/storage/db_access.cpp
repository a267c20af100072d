#include "db_access.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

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

// The pause before the next execution: rand() * 32 in 32-bit signed arithmetic,
// its remainder by 1,000,000 plus 100,000, limited (unsigned) to 999,999 us.
unsigned RetryPause()
{
    int32_t r = static_cast<int32_t>(static_cast<uint32_t>(rand()) * 32u);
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
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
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
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK) {
            BLIBCErrSetEx(BLIBC_ERR_FILE_OPEN, src, line);
            BLIBCLog(LOG_ERR, "%s:%d Can't open database: %s", src, line, sqlite3_errmsg(db));
            sqlite3_close(db);
            db = nullptr;
        }
    }
    if (!db)
        return nullptr;
    if (!Exec(db, module.schema, src, line)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

bool Exec(sqlite3 *db, const char *sql, const char *src, int line, sqlite3_callback cb, void *arg,
          void (*reset)(void *))
{
    // With the process id in the seed, processes that meet the lock in the
    // same second do not pause in step and collide again on every retry.
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
    // A lock held for a commit is waited out inside SQLite; only one that
    // outlasts the wait costs a pause of the loop below.
    sqlite3_busy_handler(db, BusyWait, nullptr);
    for (int used = 1;; ++used) {
        char *err = nullptr;
        int rc;
        {
            PrivilegedSection sec(src, line);
            rc = sqlite3_exec(db, sql, cb, arg, &err);
        }
        if (rc == SQLITE_OK || !err) {
            if (err) {
                BLIBCLog(LOG_ERR, "%s:%d Exec sql:[%s] error: %s", src, line, sql, err);
                sqlite3_free(err);
            }
            return rc == SQLITE_OK;
        }
        if (!std::strstr(err, kLocked) || used >= kExecutions) {
            BLIBCLog(LOG_ERR, "%s:%d Exec sql:[%s] error: %s", src, line, sql, err);
            sqlite3_free(err);
            return false;
        }
        sqlite3_free(err);
        unsigned us = RetryPause();
        if (g_pause)
            g_pause(us);
        else
            usleep(us);
        if (reset)
            reset(arg);
    }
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
