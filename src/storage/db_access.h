// The access layer of the notification database, shared by the event queue,
// the device registry, the stopwatch and the desktop database: open (with
// directory, file and table), one statement with the retry on "database is
// locked", and the row callbacks that turn rows into records.
//
// Every function takes the caller's source name and line (BRAX_HERE), so
// messages read "event:LINE ...", "device:LINE ..." and so on.
#ifndef BRAX_STORAGE_DB_ACCESS_H
#define BRAX_STORAGE_DB_ACCESS_H

#include <cstddef>
#include <memory>

#include <sqlite3.h>

namespace brax::storage {

// What differs between the modules that share the notification database.
struct Module {
    const char *schema;  // "PRAGMA auto_vacuum = FULL; ... CREATE TABLE if not exists ..."
    bool createDir;      // open creates the missing directory
    bool *seeded;        // the module's own "generator seeded" flag
};

// Seeds the generator of the retry pauses (the library's own, never the
// caller's rand()) with the time and the process id, and sets the flag.
void Seed(bool &seeded);

// The notification database with the module's table, or NULL (0x0900 when
// SQLite cannot open the file; the schema statement's failure is logged).
sqlite3 *Open(const Module &module, const char *src, int line);

// A store of its own in one SQLite file (file an appliance path, in a
// directory that is made when missing): created with mode 0600 when create
// is true, never through a link planted at its name, with BusyWait; schema
// runs on each open (CREATE ... IF NOT EXISTS). nullptr when the file is
// missing and create is false (no message), or when it cannot be opened or
// prepared (logged at the caller's position).
// False (errno ELOOP) when a link or anything but a regular file stands at
// the real path's own name; true when the file is regular or cannot be
// looked at (absent, or a directory above it missing). The
// stores check their file with it instead of refusing links in every
// component of the path, so a root or /usr/brax/etc given through a link
// still works while a link planted at a store's name is never followed.
bool NothingPlantedAt(const std::string &realFile);

sqlite3 *OpenStore(const char *file, const char *schema, bool create, const char *src, int line);

// How long one execution waits inside SQLite for a lock that another
// connection holds (typically for one commit, or a few queued ones) before
// it counts as locked and the retry loop pauses.
constexpr int kBusyWaitMs = 200;
// The busy handler of the handles the library opens: tries the lock again
// every 20 us until kBusyWaitMs have passed since the first try.
int BusyWait(void *, int count);
// Installs BusyWait on a handle the library opened (never on a caller's:
// that keeps the caller's own busy handler or timeout).
void UseBusyWait(sqlite3 *db);

// Runs the statements of sql one after another, each inside the privileged
// section; a statement refused with "database is locked" is executed again
// after a pause, up to 101 locked executions in all. A retry never repeats
// what took effect: only the refused statement runs again, or, inside a
// transaction the text opened, the transaction is rolled back and the text
// runs again from the statement that opened it. cb/arg receive the rows;
// reset(arg), when given, runs before each further execution so that rows
// delivered by an execution that then failed are not kept (meant for texts
// of one statement).
bool Exec(sqlite3 *db, const char *sql, const char *src, int line, sqlite3_callback cb = nullptr,
          void *arg = nullptr, void (*reset)(void *) = nullptr);

// Copies szValue into *ppField, reusing (reallocating) an existing string;
// the number of characters copied, or -1 (NULL argument: 0x0D00).
int SetText(char **ppField, const char *szValue, const char *src, int line);
// *pField = strtol(szValue, NULL, 10); 0, or -1 (NULL argument: 0x0D00).
int SetLong(long *pField, const char *szValue, const char *src, int line);

// The platform error state as "[0x%04X %s:%d]" takes it.
#define BRAX_DB_ERR_STATE BLIBCErrGet(), BLIBCErrorGetFile(), BLIBCErrorGetLine()

// Tests only: replaces usleep() for the pause between two executions.
using PauseFn = void (*)(unsigned usec);
void SetRetryPause(PauseFn pause);

struct DbCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;
// The prepared statement, or nullptr (logged at the caller's position).
StmtPtr Prepare(sqlite3 *db, const char *sql, const char *src, int line);

struct SqlFree {
    void operator()(char *p) const { sqlite3_free(p); }
};
// Statement text from sqlite3_mprintf.
using SqlText = std::unique_ptr<char, SqlFree>;

// How rows fill a record: the record begins with its "next" pointer and
// carries an int filled marker; columns map by exact name to long or
// heap-string fields.
enum class ColKind { Long, Text };
struct Column {
    const char *name;
    ColKind kind;
    size_t offset;
};
struct RecordLayout {
    size_t size;
    size_t filledOffset;
    const Column *columns;
    size_t nColumns;
    void (*freeRecord)(void *record);
};

// Rows into a new list, each inserted at the head (so the list is in the
// reverse of the statement's order). *head is the list (NULL when no rows).
bool SelectList(sqlite3 *db, const char *sql, const RecordLayout &layout, void **head, const char *src,
                int line);
// Fills one record from the first row, unless its filled marker is already set.
bool SelectOne(sqlite3 *db, const char *sql, const RecordLayout &layout, void *record, const char *src,
               int line);

}  // namespace brax::storage

#endif
