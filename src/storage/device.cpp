// Paired device registry: the table "devices" of the notification database.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "db_access.h"
#include "device_internal.h"

using namespace brax::storage;

namespace {

// Stores paired devices as table rows and moves them between the table and NDevice records. The
// exported functions pass their work to Create, Read, Update, Delete and List, which open the
// database through kDevices, format SQL from the record or the filter and run it. Selected rows
// become records again through kLayout, which ties column names to struct offsets. The id that
// Create writes into the record is what a later Update or Delete needs to find the row. A record
// owns its heap texts, so it ends in BRAXNDeviceFree, and a list from List in BRAXNDeviceListFree.
bool g_seeded = false;

// The registry creates the missing directory like the event queue and the
// stopwatch: the first use on a fresh system is often a pairing.
const Module kDevices{
    "PRAGMA auto_vacuum = FULL; \t\t\t\t\t\tCREATE TABLE if not exists devices (id INTEGER PRIMARY KEY ASC "
    "\t\t\t\t\t\t,sns_target_id INTEGER \t\t\t\t\t\t,username TEXT \t\t\t\t\t\t,pkg_name TEXT "
    "\t\t\t\t\t\t,type TEXT \t\t\t\t\t\t,mobile_info TEXT \t\t\t\t\t\t,identity TEXT);",
    true, &g_seeded};

// Adapts the typed free function to the untyped pointer that RecordLayout works with.
void FreeDevice(void *p) { BRAXNDeviceFree(static_cast<NDevice *>(p)); }

// The order differs from the table, where type comes before mobile_info, so an entry's name and
// not its position has to identify the column. A new field needs an entry here and a place in the
// CREATE TABLE, in Insert, in both statements of SetRow and, for text, in BRAXNDeviceFree. The
// CREATE TABLE leaves a table that already exists as it is.
const Column kColumns[] = {
    {"id", ColKind::Long, offsetof(NDevice, id)},
    {"sns_target_id", ColKind::Long, offsetof(NDevice, sns_target_id)},
    {"username", ColKind::Text, offsetof(NDevice, username)},
    {"pkg_name", ColKind::Text, offsetof(NDevice, pkg_name)},
    {"mobile_info", ColKind::Text, offsetof(NDevice, mobile_info)},
    {"type", ColKind::Text, offsetof(NDevice, type)},
    {"identity", ColKind::Text, offsetof(NDevice, identity)},
};

const RecordLayout kLayout{sizeof(NDevice), offsetof(NDevice, filled), kColumns,
                           sizeof(kColumns) / sizeof(kColumns[0]), FreeDevice};

// The id is this connection's last inserted row: the row just created, also
// when an identical device is already stored.
bool Insert(sqlite3 *db, NDevice *pNDevice)
{
    // The id is left out, so SQLite assigns it. %q doubles single quotes, which keeps a value
    // inside its literal: O'Neil is written as O''Neil.
    SqlText sql(sqlite3_mprintf("INSERT INTO devices ( \t\tsns_target_id, username, pkg_name, mobile_info, type, "
                                "identity) \t\tVALUES ( %ld, '%q', '%q', '%q', '%q', '%q');",
                                pNDevice->sns_target_id, pNDevice->username, pNDevice->pkg_name,
                                pNDevice->mobile_info, pNDevice->type, pNDevice->identity));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return false;
    }
    if (!Exec(db, sql.get(), BRAX_HERE))
        return false;
    sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    // Rowids that SQLite assigns in this table start at 1; 0 means that this connection has
    // inserted nothing.
    if (id <= 0) {
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return false;
    }
    pNDevice->id = static_cast<long>(id);
    return true;
}

// Stores the record as a new row without looking for an equal one, so two calls with the same
// values give two rows. The record's id changes only on success.
int Create(NDevice *pNDevice)
{
    BRAX_CHECK_ARG(((void *)0) != pNDevice, -1);
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NDEVICE DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    if (!Insert(db.get(), pNDevice)) {
        BRAX_LOG(LOG_ERR, "%s:%d Create BRAX_NDEVICE record failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    return 0;
}

// Looks a device up by username, pkg_name and identity together and fills the same record with the
// row. The three key texts must be set beforehand; the other fields play no part in the search.
int Read(NDevice *pNDevice)
{
    BRAX_CHECK_ARG(((void *)0) != pNDevice, -1);
    if (!pNDevice->identity || !pNDevice->username || !pNDevice->pkg_name) {
        BRAX_LOG(LOG_ERR, "%s:%d Need username, pkg_name, and identity.");
        return -1;
    }
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init sqlite failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    SqlText sql(sqlite3_mprintf("SELECT * FROM devices\tWHERE username='%q' AND pkg_name='%q' AND identity='%q';",
                                pNDevice->username, pNDevice->pkg_name, pNDevice->identity));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    SelectOne(db.get(), sql.get(), kLayout, pNDevice, BRAX_HERE);
    // The outcome is read from the filled mark and not from SelectOne, so for a zeroed record with
    // only the keys set, no matching row gives -1.
    return pNDevice->filled ? 0 : -1;
}

// Writes all columns of the row with this id, so the record must be complete: a field the caller
// did not load replaces the stored value too.
bool SetRow(sqlite3 *db, const NDevice *pNDevice)
{
    SqlText sql(sqlite3_mprintf("UPDATE devices SET \t\tsns_target_id=%ld, \t\tusername='%q', \t\tpkg_name='%q', "
                                "\t\ttype='%q', \t\tidentity='%q', \t\tmobile_info='%q' WHERE id=%ld;",
                                pNDevice->sns_target_id, pNDevice->username, pNDevice->pkg_name, pNDevice->type,
                                pNDevice->identity, pNDevice->mobile_info, pNDevice->id));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return false;
    }
    if (!Exec(db, sql.get(), BRAX_HERE))
        return false;
    // An UPDATE that matches no row still succeeds in SQLite. Selecting the row by its id and all
    // the new values shows that it exists and holds them; otherwise an unknown id would pass as
    // updated.
    sql.reset(sqlite3_mprintf("SELECT id FROM devices WHERE \t\tsns_target_id=%ld AND \t\tusername='%q' AND "
                              "\t\tpkg_name='%q' AND \t\ttype='%q' AND \t\tidentity='%q' AND \t\tmobile_info='%q' "
                              "AND \t\tid=%ld;",
                              pNDevice->sns_target_id, pNDevice->username, pNDevice->pkg_name, pNDevice->type,
                              pNDevice->identity, pNDevice->mobile_info, pNDevice->id));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return false;
    }
    // Only the id column is selected, so scratch receives no text that would have to be freed.
    NDevice scratch{};
    SelectOne(db, sql.get(), kLayout, &scratch, BRAX_HERE);
    if (!scratch.filled) {
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return false;
    }
    return true;
}

int Update(NDevice *pNDevice)
{
    BRAX_CHECK_ARG(((void *)0) != pNDevice, -1);
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NDEVICE DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    if (!SetRow(db.get(), pNDevice)) {
        BRAX_LOG(LOG_ERR, "%s:%d Set BRAX_NDEVICE record failed. id:[%ld][0x%04X %s:%d]", pNDevice->id,
                 BRAX_DB_ERR_STATE);
        return -1;
    }
    return 0;
}

// Deletes one row, or the whole registry for id -1. An id that matches no row also returns 0,
// because a DELETE without matches is no error.
int Delete(long id)
{
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NDEVICE DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    // Only a number is put into the statement, so its length is bounded and a stack buffer is
    // enough; the statements with caller text use sqlite3_mprintf instead.
    char sql[4096];
    if (id == -1)
        sqlite3_snprintf(sizeof(sql), sql, "DELETE FROM devices;");
    else
        sqlite3_snprintf(sizeof(sql), sql, "DELETE FROM devices WHERE id=%ld;", id);
    if (!Exec(db.get(), sql, BRAX_HERE)) {
        BRAX_LOG(LOG_ERR, "%s:%d Delete BRAX_NDEVICE record failed. id:[%ld][0x%04X %s:%d]", id, BRAX_DB_ERR_STATE);
        return -1;
    }
    return 0;
}

// Returns the number of list entries, or -1 on failure. The list pointer is written only for a
// count above 0, so the caller has to set it to null beforehand if it frees the list regardless of
// the result.
int List(const char *szUser, const char *szPkg, unsigned int targetId, NDevice **pNDeviceList)
{
    BRAX_CHECK_ARG(((void *)0) != pNDeviceList, -1);
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NDEVICE DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    SqlText clause;
    // The target id narrows the search only when user and package are both given; with one of them
    // missing it is ignored. GROUP BY merges rows that share target id, package and user: two rows
    // for target 5 and one for target 7 give a list of 2, and the merged entry shows the identity
    // of just one of its rows.
    if (szUser && szPkg && targetId)
        clause.reset(sqlite3_mprintf(" WHERE pkg_name='%q' AND username='%q' AND sns_target_id='%u' GROUP BY "
                                     "sns_target_id, pkg_name, username ",
                                     szPkg, szUser, targetId));
    else if (szUser && szPkg)
        clause.reset(sqlite3_mprintf(" WHERE pkg_name='%q' AND username='%q' GROUP BY sns_target_id, pkg_name, "
                                     "username ",
                                     szPkg, szUser));
    else if (szPkg)
        clause.reset(sqlite3_mprintf(" WHERE pkg_name='%q' GROUP BY sns_target_id, pkg_name, username ", szPkg));
    else if (szUser)
        clause.reset(sqlite3_mprintf(" WHERE username='%q' GROUP BY sns_target_id, pkg_name, username ", szUser));
    // An empty clause can mean no filter or a failed allocation. Checking the arguments again
    // tells them apart, so a failure is not taken for an unfiltered call.
    if ((szUser || szPkg) && !clause) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    // Without a filter the statement is only ";", which gives no rows.
    SqlText sql(sqlite3_mprintf(clause ? "SELECT * FROM devices %s;" : "%s;", clause ? clause.get() : ""));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    void *head = nullptr;
    SelectList(db.get(), sql.get(), kLayout, &head, BRAX_HERE);
    auto *list = static_cast<NDevice *>(head);
    int count = 0;
    for (NDevice *d = list; d; d = d->next)
        ++count;
    if (count > 0)
        *pNDeviceList = list;
    return count;
}

// Row callback for the count query. It returns 0 because any other value makes SQLite abort the
// statement.
int CountRow(void *p, int n, char **values, char **)
{
    if (n > 0 && values[0])
        *static_cast<long *>(p) = std::strtol(values[0], nullptr, 10);
    return 0;
}

}  // namespace

namespace brax::storage {

// Counts rows one by one, where List merges them: two phones of one user under the same target id
// count as 2 here.
int DevicesWithTarget(const char *szPkg, long targetId)
{
    BRAX_CHECK_ARG(((void *)0) != szPkg, -1);
    DbPtr db(Open(kDevices, BRAX_HERE));
    if (!db) {
        BRAX_LOG(LOG_ERR, "%s:%d Init BRAX_NDEVICE DB failed. [0x%04X %s:%d]", BRAX_DB_ERR_STATE);
        return -1;
    }
    SqlText sql(sqlite3_mprintf("SELECT count(*) FROM devices WHERE pkg_name='%q' AND sns_target_id=%ld;", szPkg,
                                targetId));
    if (!sql) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to mprintf");
        return -1;
    }
    // An aggregate without GROUP BY yields one row even when nothing matches, so 0 is a real
    // answer and differs from the -1 of a failure.
    long count = 0;
    if (!Exec(db.get(), sql.get(), BRAX_HERE, CountRow, &count))
        return -1;
    return static_cast<int>(count);
}

}  // namespace brax::storage

extern "C" {

int BRAXNdeviceSetCString(char **ppField, const char *szValue)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SetText(ppField, szValue, BRAX_HERE); });
}

int BRAXNdeviceSetLInt(long *pField, const char *szValue)
{
    return SetLong(pField, szValue, BRAX_HERE);
}

// The zeroed memory makes the text pointers null and the numbers 0, so a partly filled record can
// be passed to BRAXNDeviceFree.
int BRAXNDeviceAlloc(NDevice **ppDevice)
{
    BRAX_CHECK_ARG(NULL != ppDevice, -1);
    *ppDevice = static_cast<NDevice *>(std::calloc(1, sizeof(NDevice)));
    if (!*ppDevice) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to alloc memory. %m");
        return -1;
    }
    return 0;
}

// Frees one record with its texts and does not follow next; used on the head of a list it would
// lose the rest. Null is accepted and returns 0.
int BRAXNDeviceFree(NDevice *pDevice)
{
    if (!pDevice)
        return 0;
    for (char *text : {pDevice->username, pDevice->pkg_name, pDevice->mobile_info, pDevice->type, pDevice->identity})
        std::free(text);
    std::free(pDevice);
    return 0;
}

void BRAXNDeviceListFree(NDevice **ppList)
{
    if (!ppList)
        return;
    // The head moves on before the record is freed, since next cannot be read afterwards. The
    // caller's pointer ends as null.
    while (NDevice *d = *ppList) {
        *ppList = d->next;
        BRAXNDeviceFree(d);
    }
}

int BRAXNdeviceCreate(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Create(pDevice); });
}

int BRAXNdeviceRead(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Read(pDevice); });
}

int BRAXNdeviceUpdate(NDevice *pDevice)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Update(pDevice); });
}

int BRAXNdeviceDelete(long id)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return Delete(id); });
}

int BRAXNdeviceListWithTargetId(const char *szUser, const char *szPkg, unsigned int targetId, NDevice **ppList)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return List(szUser, szPkg, targetId, ppList); });
}

// Target id 0 is List's value for no target filter.
int BRAXNdeviceList(const char *szUser, const char *szPkg, NDevice **ppList)
{
    return BRAXNdeviceListWithTargetId(szUser, szPkg, 0, ppList);
}

}  // extern "C"
