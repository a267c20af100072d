// The fixture of the storage tests: a fresh root, direct SQLite access to
// the databases for checks, and records that free themselves.
#ifndef BRAX_TESTS_STORAGE_FIXTURE_H
#define BRAX_TESTS_STORAGE_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {

inline const char kNotifyDb[] = "/usr/brax/etc/notification/notification_db.sqlite";
inline const char kDesktopDb[] = "/usr/brax/etc/hxmnotify.db";

struct EventFree {
    void operator()(NEvent *e) const { BRAXNEventListFree(&e); }
};
using EventPtr = std::unique_ptr<NEvent, EventFree>;
struct DeviceFree {
    void operator()(NDevice *d) const { BRAXNDeviceListFree(&d); }
};
using DevicePtr = std::unique_ptr<NDevice, DeviceFree>;

using Rows = std::vector<std::vector<std::string>>;

class StorageTest : public RootTest {
public:
    // An event with the given texts (NULL allowed) and status.
    static EventPtr Event(const char *tag, const char *user = "alice", const char *pkg = "pkg",
                          const char *extra = "{}", long status = 0);
    static DevicePtr Device(const char *user, const char *pkg, const char *identity, long target = 0,
                            const char *type = "android", const char *info = "{}");

protected:
    void TearDown() override;

    // Runs SQL on a database file of the root (its own connection); the rows
    // with SQL NULL as "<null>". Fails the test on an SQLite error.
    Rows Query(const std::string &sql, const char *db = kNotifyDb);
    // The system uptime in seconds, as the stopwatch reads it.
    static long Uptime();
    // Lets processes with other effective ids reach the root and its log.
    void OpenRootToOthers();
};

}  // namespace brax::test

#endif
