// The desktop notification database: distinct message texts with reference
// counts, per-user entries, and the triggers that keep counts and caps.
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "common/raii.h"
#include "db_access.h"

namespace {

// Opens the notification database, brings its schema into place and runs callers' SQL on the
// handle. Each distinct text is one row in message, and the rows in hxmnotify refer to it by id,
// one per user entry. Triggers do the bookkeeping, so a text row must exist before the entry that
// refers to it, or there is no counter to raise. A caller opens first, passes the handle to
// hxmnotifyDbRunSql and ends with hxmnotifyDbClose.
const char kDbFile[] = "/usr/brax/etc/hxmnotify.db";
// Both caps are written into the trigger when it is created. Since that uses IF NOT EXISTS, a new
// value here does not reach a database that already has the trigger.
const int kPerUserCap = 500;
const int kTotalCap = 50000;

// The schema statements, formatted once per process.
const std::vector<std::string> &Schema()
{
    static const std::vector<std::string> statements = [] {
        char trigger[1024];
        // The counter is raised before old entries are deleted: a deletion fires delete_message,
        // which removes texts with a counter below 1 and would take a new text still at 0. The
        // offset skips the newest entries, so a user's 501st entry removes the oldest one. LIMIT
        // -1 means no limit; SQLite accepts OFFSET only after a LIMIT.
        sqlite3_snprintf(
            sizeof(trigger), trigger,
            "CREATE TRIGGER IF NOT EXISTS 'insert_notifty' AFTER INSERT ON 'hxmnotify'BEGIN UPDATE 'message' SET "
            "message_counter = message_counter + 1 WHERE message.message_id = NEW.message_id;DELETE FROM "
            "'hxmnotify' WHERE _id IN ( SELECT _id FROM 'hxmnotify' WHERE uid = NEW.uid ORDER BY _id DESC limit -1 "
            "offset %d ) ;DELETE FROM 'hxmnotify' WHERE _id IN ( SELECT _id FROM 'hxmnotify' ORDER BY _id DESC "
            "limit -1 offset %d ) ;END;",
            kPerUserCap, kTotalCap);
        return std::vector<std::string>{
            "CREATE TABLE IF NOT EXISTS 'message' (message_id INTEGER PRIMARY KEY,message_content "
            "TEXT,message_counter integer NOT NULL,UNIQUE(message_content));",
            "CREATE TABLE IF NOT EXISTS 'hxmnotify' (_id integer PRIMARY KEY,uid integer NOT NULL, message_id "
            "integer NOT NULL);",
            "CREATE TRIGGER IF NOT EXISTS 'delete_message' AFTER DELETE ON 'hxmnotify'BEGIN UPDATE 'message' SET "
            "message_counter = message_counter - 1 WHERE OLD.message_id = message.message_id;DELETE FROM 'message' "
            "WHERE message_counter < 1;END;",
            trigger};
    }();
    return statements;
}

// A bad argument is logged; this database leaves the platform error state alone.
bool ArgOk(bool ok, const char *cond, int line)
{
    if (!ok)
        BLIBCLog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", BRAX_SRC, line, cond, 0);
    return ok;
}

int Open(sqlite3 **ppDb)
{
    if (!ArgOk(ppDb != nullptr, "((void *)0) != ppDb", __LINE__))
        return 1;
    std::string file = brax::Path(kDbFile);
    {
        // The file is root's: opened and given its mode with the privileges
        // of the other stores.
        brax::PrivilegedSection priv(BRAX_HERE);
        // Neither the open nor the chmod follows a link planted at the file's
        // name; links higher up (the root, /usr/brax/etc) are followed.
        if (!brax::storage::NothingPlantedAt(file)) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s (not a regular file)", kDbFile);
            return 1;
        }
        if (sqlite3_open_v2(file.c_str(), ppDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s (%s)", kDbFile, sqlite3_errmsg(*ppDb));
            return 1;
        }
        brax::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() || ::fchmod(fd.get(), 0640) != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d chmod %s failed(%m)", kDbFile);
            BRAX_LOG(LOG_ERR, "%s:%d Set file permission error");
            return 1;
        }
    }
    brax::storage::UseBusyWait(*ppDb);
    for (const std::string &statement : Schema()) {
        if (!brax::storage::Exec(*ppDb, statement.c_str(), BRAX_HERE)) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to create table in %s", kDbFile);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int hxmnotifyDbOpen(sqlite3 **ppDb)
{
    return brax::Edge(1, BRAX_HERE, __func__, [&] { return Open(ppDb); });
}

int hxmnotifyDbRunSql(sqlite3 *db, const char *sql, int (*callback)(void *, int, char **, char **), void *arg)
{
    // The second check runs only if the first passes, so one bad argument is logged per call.
    if (!ArgOk(db != nullptr, "((void *)0) != db", __LINE__) || !ArgOk(sql != nullptr, "((void *)0) != sql", __LINE__))
        return 1;
    return brax::Edge(1, BRAX_HERE, __func__,
                      [&] { return brax::storage::Exec(db, sql, BRAX_HERE, callback, arg) ? 0 : 1; });
}

// Passes on SQLite's own code, so the result can be other than 0 or 1, such as SQLITE_BUSY while a
// statement is not finalized.
int hxmnotifyDbClose(sqlite3 *db) { return db ? sqlite3_close(db) : 0; }
