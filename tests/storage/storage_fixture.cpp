/*
 * Builds records through the library's own allocators and setters, and inspects the databases over
 * a separate SQLite connection, so that checks don't depend on the code under test. Records come
 * back in owning pointers that free them through the library. Paths are mapped into the test's
 * root, and teardown undoes the one global setting tests may change here, the retry pause.
 */
#include "storage_fixture.h"

#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <fcntl.h>
#include <unistd.h>

#include "storage/db_access.h"

namespace brax::test {

void StorageTest::TearDown()
{
    storage::SetRetryPause(nullptr);
    RootTest::TearDown();
}

Rows StorageTest::Query(const std::string &sql, const char *db)
{
    Rows rows;
    sqlite3 *h = nullptr;
    EXPECT_EQ(sqlite3_open(P(db).c_str(), &h), SQLITE_OK);
    char *err = nullptr;
    // Having no captures, the lambda converts to the C callback type; the rows travel through the
    // void pointer. Returning 0 keeps sqlite3_exec going, any other value would stop it.
    auto cb = [](void *p, int n, char **v, char **) {
        std::vector<std::string> row;
        for (int i = 0; i < n; ++i)
            row.emplace_back(v[i] ? v[i] : "<null>");
        static_cast<Rows *>(p)->push_back(row);
        return 0;
    };
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), cb, &rows, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    // SQLite wants the handle closed even after a failed open.
    sqlite3_close(h);
    return rows;
}

EventPtr StorageTest::Event(const char *tag, const char *user, const char *pkg, const char *extra, long status)
{
    NEvent *e = nullptr;
    EXPECT_EQ(BRAXNEventAlloc(&e), 0);
    // A null value skips the setter, so the field stays as the allocator left it.
    for (auto [field, value] : {std::pair{&e->tag, tag}, {&e->username, user}, {&e->pkg_name, pkg},
                                {&e->extra_info, extra}})
        if (value)
            BRAXNeventSetCString(field, value);
    e->status = status;
    return EventPtr(e);
}

DevicePtr StorageTest::Device(const char *user, const char *pkg, const char *identity, long target,
                              const char *type, const char *info)
{
    NDevice *d = nullptr;
    EXPECT_EQ(BRAXNDeviceAlloc(&d), 0);
    for (auto [field, value] : {std::pair{&d->username, user}, {&d->pkg_name, pkg}, {&d->identity, identity},
                                {&d->type, type}, {&d->mobile_info, info}})
        if (value)
            BRAXNdeviceSetCString(field, value);
    d->sns_target_id = target;
    return DevicePtr(d);
}

long StorageTest::Uptime()
{
    struct sysinfo info;
    return sysinfo(&info) == 0 ? info.uptime : -1;
}

void StorageTest::OpenRootToOthers()
{
    ::chmod(Root().c_str(), 0755);
    // The umask cuts the creation mode, and an existing file keeps its own, hence the fchmod that
    // follows.
    int fd = ::open(LogFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ::fchmod(fd, 0666);
    ::close(fd);
}

}  // namespace brax::test
