// Notification event queue: the table "events" of the notification database.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "db_access.h"
#include "stopwatch_internal.h"

using namespace brax::storage;

namespace {

// Keeps two kinds of events in one table, told apart by status: 1 marks a sent event kept as a
// log, any other value one that waits for delivery. Push adds a row with the status the record
// carries, Pop removes the waiting row with the lowest id and hands it over, and LogList reads the
// logged rows without removing them. BRAXNeventLogSave is a push that first sets the status and
// the time. Suspend touches no event: it limits how often a key may notify, with the stopwatch as
// its memory. Records that come out of Pop or LogList belong to the caller.
bool g_seeded = false;

const Module kEvents{
    "PRAGMA auto_vacuum = FULL; \t\t\t\t\t\tCREATE TABLE if not exists events (id INTEGER PRIMARY KEY ASC "
    "\t\t\t\t\t\t,status INTEGER \t\t\t\t\t\t,sent_time INTEGER \t\t\t\t\t\t,tag TEXT "
    "\t\t\t\t\t\t,username TEXT \t\t\t\t\t\t,pkg_name TEXT \t\t\t\t\t\t,sns_target_id INTEGER "
    "\t\t\t\t\t\t,extra_info TEXT);",
    true, &g_seeded};

// Delivery stores waiting events with 0 when new and with the negative number of failed attempts
// after that, so a waiting status must not become 1.
const long kStatusLogged = 1;

// Gives kLayout a free function that takes an untyped pointer.
void FreeEvent(void *p) { BRAXNEventFree(static_cast<NEvent *>(p)); }

// The reserved texts of NEvent have no column, so they are lost when an event passes through the
// queue.
const Column kColumns[] = {
    {"id", ColKind::Long, offsetof(NEvent, id)},
    {"sent_time", ColKind::Long, offsetof(NEvent, sent_time)},
    {"status", ColKind::Long, offsetof(NEvent, status)},
    {"sns_target_id", ColKind::Long, offsetof(NEvent, sns_target_id)},
    {"tag", ColKind::Text, offsetof(NEvent, tag)},
    {"username", ColKind::Text, offsetof(NEvent, username)},
    {"pkg_name", ColKind::Text, offsetof(NEvent, pkg_name)},
    {"extra_info", ColKind::Text, offsetof(NEvent, extra_info)},
};

const RecordLayout kLayout{sizeof(NEvent), offsetof(NEvent, filled), kColumns,
                           sizeof(kColumns) / sizeof(kColumns[0]), FreeEvent};

// The row's id is taken from this connection: the row just inserted, also
// when an identical event is already stored.
int Insert(sqlite3 *db, NEvent *pNEvent)
{
    SqlText sql(sqlite3_mprintf(
        "INSERT INTO events ( \t\tsent_time, status, tag, username, pkg_name, sns_target_id, extra_info) "
        "\t\tVALUES ( %ld, %ld, '%q', '%q', '%q', %ld, '%q');",
        pNEvent->sent_time, pNEvent->status, pNEvent->tag, pNEvent->username, pNEvent->pkg_name,
        pNEvent->sns_target_id, pNEvent->extra_info));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    if (!Exec(db, sql.get(), BRAX_HERE))
        return -1;
    // The caller's record gets the new id. Delivery relies on it to recognise events that it put
    // back during the same run.
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    if (id <= 0) {
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return -1;
    }
    pNEvent->id = static_cast<long>(id);
    return 0;
}

// The record stays the caller's and must still be freed. An event that was popped and is pushed
// again gets a newly assigned id.
int Push(NEvent *pNEvent)
{
    BRAX_CHECK_ARG(((void *)0) != pNEvent, -1);
    DbPtr db(Open(kEvents, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NEVENT DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    if (Insert(db.get(), pNEvent) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Create BRAX_NEVENT record failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    return 0;
}

// The clause goes in through %s, unescaped, so callers must have quoted any text in it with %q.
// Null means no rows, or a statement that could not be formatted.
NEvent *Select(sqlite3 *db, const char *clause)
{
    SqlText sql(sqlite3_mprintf("SELECT * FROM events %s;", clause));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return nullptr;
    }
    void *head = nullptr;
    SelectList(db, sql.get(), kLayout, &head, BRAX_HERE);
    return static_cast<NEvent *>(head);
}

// Takes the oldest waiting event. Row ids are reused once the newest row is
// gone, so the row is found and deleted by one statement: whoever's delete
// removes it is the one that gets it, and an id read earlier can never
// delete a newer event that took the same id.
int Pop(NEvent **ppEvent)
{
    BRAX_CHECK_ARG(((void *)0) != ppEvent, -1);
    DbPtr db(Open(kEvents, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NEVENT DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    // The test is for not logged instead of for 0, since an event put back after two failures has
    // status -2 and must be found too. With ids 3 (status 1), 4 (status 0) and 5 (status -2), the
    // first Pop takes 4, the second 5, and 3 stays as log.
    SqlText clause(sqlite3_mprintf(" WHERE status != %ld ORDER BY id ASC limit 1;", kStatusLogged));
    if (!clause) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return 0;
    }
    // This first look lets an empty queue return without a write. Its id serves only the log
    // message below and is copied before the record is freed.
    NEvent *waiting = Select(db.get(), clause.get());
    if (!waiting)
        return 0;
    long id = waiting->id;
    BRAXNEventListFree(&waiting);

    char sql[4096];
    sqlite3_snprintf(sizeof(sql), sql,
                     "DELETE FROM events WHERE id=(SELECT id FROM events WHERE status != %ld ORDER BY id ASC limit 1)"
                     " RETURNING *;",
                     kStatusLogged);
    // RETURNING hands back the deleted row, so the event comes from the very statement that
    // removed it. It can be a later one than the id seen above if another process took that first.
    void *taken = nullptr;
    if (!SelectList(db.get(), sql, kLayout, &taken, BRAX_HERE)) {
        BRAX_LOG(LOG_ERR, "%s:%d Delete BRAX_NEVENT record failed. id:[%ld][0x%04X %s:%d]", id, BRAX_DB_ERR_STATE);
        return -1;
    }
    // Nothing was left to delete: other takers emptied the queue after the first look. That counts
    // as an empty queue, not as an error.
    if (!taken)
        return 0;
    *ppEvent = static_cast<NEvent *>(taken);
    // 1 means that an event was handed over, 0 an empty queue and -1 a failure; the sending loop
    // stops on the last two.
    return 1;
}

// Lists logged events from the oldest to the newest sent_time and returns their number. Without a
// user and package it lists the whole log, unlike the device list, which is then empty. The list
// pointer is left alone when the count is 0.
int LogList(const char *szUser, const char *szPkg, NEvent **ppList)
{
    BRAX_CHECK_ARG(((void *)0) != ppList, -1);
    DbPtr db(Open(kEvents, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NEVENT DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    SqlText clause;
    if (szUser && szPkg)
        clause.reset(sqlite3_mprintf(" WHERE username = '%q' AND pkg_name = '%q' AND status = %ld ORDER BY sent_time;",
                                     szUser, szPkg, kStatusLogged));
    else if (szUser)
        clause.reset(sqlite3_mprintf(" WHERE username = '%q' AND status = %ld ORDER BY sent_time;", szUser,
                                     kStatusLogged));
    else if (szPkg)
        clause.reset(sqlite3_mprintf(" WHERE pkg_name = '%q' AND status = %ld ORDER BY sent_time;", szPkg,
                                     kStatusLogged));
    else
        clause.reset(sqlite3_mprintf(" WHERE status = %ld ORDER BY sent_time;", kStatusLogged));
    if (!clause) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    NEvent *list = Select(db.get(), clause.get());
    int count = 0;
    for (NEvent *e = list; e; e = e->next)
        ++count;
    if (count > 0)
        *ppList = list;
    return count;
}

// Returns 1 to hold a notification back and 0 to let it through. With an interval of 60, elapsed
// times from 0 to 60 are held back, and 61 passes and restarts the stopwatch. A held call does not
// restart it, so the interval runs from the last one let through and a steady stream cannot block
// itself for good.
int Suspend(const char *szKey, int interval)
{
    int elapsed = -1;
    bool ahead = false;
    if (StopwatchWatch(szKey, &elapsed, &ahead) != 0)
        return 0;
    // A key refreshed in this very second has an elapsed time of 0 and is
    // held back too; one stamped before a restart reads 0 as well but is stale.
    if (!ahead && elapsed >= 0 && elapsed <= interval)
        return 1;
    BRAXNStopwatchFresh(szKey);
    return 0;
}

}  // namespace

extern "C" {

int BRAXNeventSetCString(char **ppField, const char *szValue)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SetText(ppField, szValue, BRAX_HERE); });
}

int BRAXNeventSetLInt(long *pField, const char *szValue)
{
    return SetLong(pField, szValue, BRAX_HERE);
}

int BRAXNEventAlloc(NEvent **ppEvent)
{
    BRAX_CHECK_ARG(NULL != ppEvent, -1);
    *ppEvent = static_cast<NEvent *>(std::calloc(1, sizeof(NEvent)));
    if (!*ppEvent) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to alloc memory. %m");
        return -1;
    }
    return 0;
}

int BRAXNEventFree(NEvent *pEvent)
{
    if (!pEvent)
        return 0;
    // Texts that were not set are null, which free accepts.
    for (char *text : {pEvent->tag, pEvent->username, pEvent->pkg_name, pEvent->extra_info, pEvent->reserved1,
                       pEvent->reserved2, pEvent->reserved3})
        std::free(text);
    std::free(pEvent);
    return 0;
}

void BRAXNEventListFree(NEvent **ppList)
{
    if (!ppList)
        return;
    while (NEvent *e = *ppList) {
        *ppList = e->next;
        BRAXNEventFree(e);
    }
}

int BRAXNeventPush(NEvent *pEvent)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Push(pEvent); });
}

int BRAXNeventLogSave(NEvent *pEvent)
{
    // The caller's own record is changed, which is why delivery passes a copy. A null event skips
    // this step and is rejected by the argument check in Push.
    if (pEvent) {
        pEvent->status = kStatusLogged;
        pEvent->sent_time = static_cast<long>(time(nullptr));
    }
    return BRAXNeventPush(pEvent);
}

int BRAXNeventPop(NEvent **ppEvent)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Pop(ppEvent); });
}

int BRAXNeventLogList(const char *szUser, const char *szPkg, NEvent **ppList)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return LogList(szUser, szPkg, ppList); });
}

int BRAXNEventSuspend(const char *szKey, int interval)
{
    // Edge gets 0 here where the others get -1, because 0 is the answer that lets the notification
    // through.
    return brax::Edge(0, BRAX_HERE, __func__, [&] { return Suspend(szKey, interval); });
}

}  // extern "C"
