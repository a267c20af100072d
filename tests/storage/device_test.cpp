// Device registry: create, read, update, delete, list.
#include <string>

#include "storage_fixture.h"

namespace brax::test {
namespace {

TEST_F(StorageTest, DeviceCreateReadUpdateDelete)
{
    DevicePtr d = Device("alice", "pkg", "{\"id\":1}", 42, "android", "{\"m\":2}");
    ASSERT_EQ(BRAXNdeviceCreate(d.get()), 0);
    // The expected id is the one in d, so creating a device also writes the new row's id back into
    // the caller's record.
    EXPECT_EQ(Query("SELECT id, sns_target_id, username, pkg_name, type, mobile_info, identity FROM devices;"),
              (Rows{{std::to_string(d->id), "42", "alice", "pkg", "android", "{\"m\":2}", "{\"id\":1}"}}));

    // Carries only the three keys. The other fields are 0 and null, so what is checked below can
    // only come from the stored row.
    DevicePtr r = Device("alice", "pkg", "{\"id\":1}", 0, nullptr, nullptr);
    ASSERT_EQ(BRAXNdeviceRead(r.get()), 0);
    EXPECT_EQ(r->id, d->id);
    EXPECT_EQ(r->sns_target_id, 42);
    EXPECT_STREQ(r->type, "android");
    EXPECT_STREQ(r->mobile_info, "{\"m\":2}");

    BRAXNdeviceSetCString(&r->type, "ios");
    r->sns_target_id = 7;
    // Finds the row through the id that the read filled in, and writes the changed fields back to
    // it.
    ASSERT_EQ(BRAXNdeviceUpdate(r.get()), 0);
    EXPECT_EQ(Query("SELECT sns_target_id, type FROM devices;"), (Rows{{"7", "ios"}}));

    // Deleting an id that does not exist counts as success, whereas updating one is an error.
    EXPECT_EQ(BRAXNdeviceDelete(d->id + 100), 0);  // unknown id
    EXPECT_EQ(BRAXNdeviceDelete(d->id), 0);
    EXPECT_TRUE(Query("SELECT * FROM devices;").empty());
}

TEST_F(StorageTest, DeviceReadNeedsTheThreeKeysBeforeAnyQuery)
{
    // The identity is null. The record is refused before the database is opened, which is why no
    // file exists afterwards.
    DevicePtr d = Device("alice", "pkg", nullptr);
    EXPECT_EQ(BRAXNdeviceRead(d.get()), -1);
    EXPECT_TRUE(LogHas("Need username, pkg_name, and identity.", "err"));
    EXPECT_FALSE(Exists(kNotifyDb));
}

TEST_F(StorageTest, DeviceReadOfAnUnknownDeviceLeavesTheRecord)
{
    ASSERT_EQ(BRAXNdeviceCreate(Device("alice", "pkg", "A", 1).get()), 0);
    DevicePtr d = Device("alice", "pkg", "B", 9, "kind", "info");
    // Only the result tells that nothing was found. The caller's fields keep their old values, so
    // they must not be taken for stored data after a -1.
    EXPECT_EQ(BRAXNdeviceRead(d.get()), -1);
    EXPECT_EQ(d->sns_target_id, 9);
    EXPECT_STREQ(d->type, "kind");
    EXPECT_STREQ(d->identity, "B");
}

TEST_F(StorageTest, DeviceUpdateOfAnUnknownIdFailsAndChangesNothing)
{
    DevicePtr d = Device("alice", "pkg", "A", 1);
    ASSERT_EQ(BRAXNdeviceCreate(d.get()), 0);
    DevicePtr other = Device("bob", "pkg", "B", 2);
    // One past the only row, so it matches none. The update must neither insert a row nor touch
    // the one of alice.
    other->id = d->id + 1;
    EXPECT_EQ(BRAXNdeviceUpdate(other.get()), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_ROW_NOT_FOUND);
    EXPECT_TRUE(LogHas("Set BRAX_NDEVICE record failed. id:[" + std::to_string(other->id) + "][0x0B00 device:",
                       "err"));
    EXPECT_EQ(Query("SELECT username, identity FROM devices;"), (Rows{{"alice", "A"}}));
}

TEST_F(StorageTest, DeviceDeleteAllEmptiesTheTable)
{
    for (const char *id : {"A", "B", "C"})
        ASSERT_EQ(BRAXNdeviceCreate(Device("alice", "pkg", id).get()), 0);
    // The id -1 stands for the whole table and not for a row, so a caller must not pass it on as
    // an ordinary id.
    EXPECT_EQ(BRAXNdeviceDelete(-1), 0);
    EXPECT_TRUE(Query("SELECT * FROM devices;").empty());
}

TEST_F(StorageTest, DeviceListGroupsAndFilters)
{
    // Two devices of alice share target 5: one record for the group.
    struct Row {
        const char *user, *pkg, *identity;
        long target;
    } rows[] = {{"alice", "p", "A", 5}, {"alice", "p", "A2", 5}, {"alice", "p", "B", 6}, {"alice", "q", "C", 5},
                {"bob", "p", "D", 7}};
    for (const Row &r : rows)
        ASSERT_EQ(BRAXNdeviceCreate(Device(r.user, r.pkg, r.identity, r.target).get()), 0);

    struct Case {
        const char *name, *user, *pkg;
        unsigned target;
        int count;
        // Length of the list, which must agree with the count returned. Rows are grouped by user,
        // package and target: for alice without a package that gives p/5, p/6 and q/5, so 3 groups
        // from 4 devices. The target filter of 6 would leave just one, but it applies only when
        // both user and package are given.
        size_t groups;
    } cases[] = {
        {"user and package", "alice", "p", 0, 2, 2},
        {"user, package and target", "alice", "p", 6, 1, 1},
        {"target ignored without package", "alice", nullptr, 6, 3, 3},
        {"target ignored without user", nullptr, "p", 6, 3, 3},
        {"unknown user", "carol", "p", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null, so that the walk below finds an empty list for the unknown user.
        NDevice *raw = nullptr;
        ASSERT_EQ(BRAXNdeviceListWithTargetId(c.user, c.pkg, c.target, &raw), c.count);
        DevicePtr list(raw);
        size_t n = 0;
        for (NDevice *d = list.get(); d; d = d->next)
            ++n;
        EXPECT_EQ(n, c.groups);
    }

    // The list is in the reverse of the order SQLite returned the groups.
    NDevice *raw = nullptr;
    ASSERT_EQ(BRAXNdeviceList("alice", "p", &raw), 2);
    DevicePtr list(raw);
    EXPECT_EQ(list->sns_target_id, 6);
    EXPECT_EQ(list->next->sns_target_id, 5);

    // With neither user nor package the call returns 0 and does not touch the pointer, so a caller
    // has to initialise it before using it as a list.
    NDevice sentinel{};
    raw = &sentinel;
    EXPECT_EQ(BRAXNdeviceList(nullptr, nullptr, &raw), 0);
    EXPECT_EQ(raw, &sentinel);
}

}  // namespace
}  // namespace brax::test
