// Personal notifications: events queued per user or group member, pairing,
// updating and unpairing devices with the service, and the way from the
// queue to the service through notification_send.
#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "push_fixture.h"
#include "storage/personal_internal.h"

using namespace brax::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Rows = std::vector<std::vector<std::string>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Takes devices and events through their whole life: pairing stores a device with the target id
// given by the service, sending queues an event row and starts notification_send, and a queue run
// delivers the waiting rows. Results are checked from both ends, in the requests the service
// recorded and in the rows of the SQLite database. An event's status carries its history: 0 is
// waiting, 1 is sent, and a negative number counts failed attempts, with the fifth failure
// dropping the event. Device structures are owned by DevicePtr, which frees them through the list
// function.
struct DeviceFree {
    void operator()(NDevice *d) const { BRAXNDeviceListFree(&d); }
};
using DevicePtr = std::unique_ptr<NDevice, DeviceFree>;

class PersonalTest : public PushTest {
protected:
    // The sender is replaced by a script that just logs a line. Queueing tests can then count its
    // starts, while the events stay in the queue to be inspected.
    void SetUp() override
    {
        PushTest::SetUp();
        Register();
        InstallProgram("/usr/brax/bin/notification_send", "echo run >> \"$BRAX_ROOT/var/sender.log\"");
    }
    // Opens the database file itself instead of going through the library, so it shows what was
    // really stored. The handle is closed again on each call. It also runs statements that change
    // rows, in which case the result is empty.
    Rows Query(const std::string &sql)
    {
        Rows rows;
        sqlite3 *h = nullptr;
        EXPECT_EQ(sqlite3_open(P("/usr/brax/etc/notification/notification_db.sqlite").c_str(), &h), SQLITE_OK);
        // SQLite takes a plain function pointer, which a lambda without captures converts to; the
        // rows therefore travel through the void pointer.
        auto cb = [](void *p, int n, char **v, char **) {
            std::vector<std::string> row;
            // A NULL column becomes "<null>", so it cannot be mistaken for an empty string.
            for (int i = 0; i < n; ++i)
                row.emplace_back(v[i] ? v[i] : "<null>");
            static_cast<Rows *>(p)->push_back(row);
            // Any other value would make sqlite3_exec stop with an error.
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), cb, &rows, nullptr), SQLITE_OK) << sql;
        sqlite3_close(h);
        return rows;
    }
    // Builds a device as a caller would describe it, without setting a target id. Tests use a
    // second, freshly built device to look up or unpair a stored one, which proves that the id
    // comes from the database. Ownership passes to the returned pointer.
    static DevicePtr Device(const char *identity, const char *type = "Android", const char *info = "{\"model\":\"Pixel\"}",
                            const char *user = "alice", const char *pkg = "photos")
    {
        NDevice *d = nullptr;
        BRAXNDeviceAlloc(&d);
        BRAXNdeviceSetCString(&d->username, user);
        BRAXNdeviceSetCString(&d->pkg_name, pkg);
        BRAXNdeviceSetCString(&d->identity, identity);
        BRAXNdeviceSetCString(&d->type, type);
        BRAXNdeviceSetCString(&d->mobile_info, info);
        return DevicePtr(d);
    }
    // No log file means that the script has not run, which is reported as an empty string.
    std::string SenderRuns() const { return Exists("/var/sender.log") ? ReadFile("/var/sender.log") : ""; }
};

TEST_F(PersonalTest, BadUsers)
{
    // An empty name and a group mark without a group name are rejected alike; a null pointer is
    // caught separately, with another message.
    for (const char *user : {"", "@"}) {
        SCOPED_TRACE(user);
        ClearLog();
        EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", user, "photos", nullptr), -1);
        EXPECT_TRUE(LogHas("Bad parameter!", "err"));
    }
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", nullptr, "photos", nullptr), -1);
    EXPECT_EQ(BRAXSendPersonalNotifiction(nullptr, "alice", "photos", nullptr), -1);
    EXPECT_TRUE(LogHas("Lost paramters szTag or szUser", "err"));
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "@no_such_group", "photos", nullptr), -1);
    EXPECT_TRUE(LogHas("BLIBGroupRealNameGet failed. @no_such_group", "err"));
    // None of the rejected calls may start the sender.
    EXPECT_EQ(SenderRuns(), "");
}

TEST_F(PersonalTest, GroupMembersGetOneEventEach)
{
    // The group is written "Staff" but addressed as "@staff", so the lookup ignores case. The
    // blank before "ben" must not end up in the stored user name.
    WriteFile("/usr/brax/etc/platform/groups", "Staff=\"ann, ben,cy\"\nEmpty=\"\"\n");
    EXPECT_EQ(BRAXSendPersonalNotifictionWithTargetId("PushTest", "@staff", "photos", 9, nullptr), 0);
    EXPECT_EQ(Query("SELECT status, sent_time, tag, username, pkg_name, sns_target_id, extra_info FROM events ORDER BY id"),
              (Rows{{"0", "0", "PushTest", "ann", "photos", "9", ""},
                    {"0", "0", "PushTest", "ben", "photos", "9", ""},
                    {"0", "0", "PushTest", "cy", "photos", "9", ""}}));
    // The sender is started once per member, not once for the whole group.
    EXPECT_EQ(SenderRuns(), "run\nrun\nrun\n");
    // A group without members counts as a failure, since there is nobody to queue an event for.
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "@Empty", "photos", nullptr), -1);
}

TEST_F(PersonalTest, EventFields)
{
    Map params;
    // Three kinds of value: "%VOL%" is stored as a string, "ios" holds valid JSON and is nested as
    // an object, and "extra_data" is not valid JSON and becomes null.
    params.Set("%VOL%", "vol1").Set("ios", "{\"alert\":\"x\",\"badge\":1}").Set("extra_data", "not json");
    struct Case {
        const char *name;
        const char *pkg;
        int target;
        SzHash **params;
        const char *row;  // pkg|target|extra_info
    } cases[] = {
        {"no parameters", "photos", 3, nullptr, "photos|3|"},
        {"negative target id", nullptr, -5, nullptr, "hxm|0|"},
        {"ios as nested JSON", "photos", 0, params.addr(),
         "photos|0|{ \"%VOL%\": \"vol1\", \"ios\": { \"alert\": \"x\", \"badge\": 1 }, \"extra_data\": null }"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(BRAXSendPersonalNotifictionWithTargetId("PushTest", "alice", c.pkg, c.target, c.params), 0);
        // Rows from earlier cases are still there, because the sender script does not take them
        // out; the highest id is the one just queued.
        Rows rows = Query("SELECT pkg_name || '|' || sns_target_id || '|' || extra_info FROM events "
                          "ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.row);
    }
    // The exit status of the sender becomes the result of the call, and a sender that cannot be
    // started gives -1.
    InstallProgram("/usr/brax/bin/notification_send", "exit 3");
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "alice", "photos", nullptr), 3) << "the sender's result";
    Remove("/usr/brax/bin/notification_send");
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "alice", "photos", nullptr), -1);
}

TEST_F(PersonalTest, PairingSendsIdentityAndStoresTheTargetId)
{
    // The identity is chosen by the device, and its fields are sent as form fields. This one tries
    // to set the action itself; the request must carry "android_pair" in that place instead, and
    // just once.
    DevicePtr d = Device("{\"device_id\":\"d1\",\"action\":\"evil\"}");
    ASSERT_EQ(BRAXPersonalNotifictionDevicePair(d.get()), 0);
    // The id from the service's answer is written back into the caller's structure as well as
    // stored.
    EXPECT_EQ(d->sns_target_id, 101);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].script, "register.php");
    EXPECT_EQ(reqs[0].fields, (Fields{{"device_id", "d1"},
                                      {"action", "android_pair"},
                                      {"model", "Pixel"},
                                      {"event_category", "photos"},
                                      {"hx_token", kStoredToken},
                                      {"oauth_id", "37164"}}));
    // Has the same identity but no target id, so the 101 is read from the stored row.
    DevicePtr again = Device("{\"device_id\":\"d1\",\"action\":\"evil\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceStat(again.get()), 101);

    DevicePtr ios = Device("{\"device_id\":\"i1\"}", "ios");
    // Pairing through the service is refused for an "ios" device before anything is sent, so the
    // request count stays at one. The variant without the service accepts the same device.
    EXPECT_EQ(BRAXPersonalNotifictionDevicePair(ios.get()), -1);
    EXPECT_EQ(service_.Requests().size(), 1u);
    EXPECT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(ios.get()), 0);
    DevicePtr list;
    NDevice *raw = nullptr;
    // The Android device and the iOS device make two. The list comes back through a raw pointer
    // and is handed to DevicePtr to be freed.
    EXPECT_EQ(BRAXPersonalNotifictionDeviceList("alice", "photos", &raw), 2);
    list.reset(raw);
}

TEST_F(PersonalTest, PairingAnswersThatFail)
{
    // Success has to be stated: an answer with a target_id but no success value is a failure, just
    // like success=false. With success=true it is the missing target_id that fails the pairing,
    // and the log tells the two apart.
    struct Case {
        const char *answer;
        const char *log;
    } cases[] = {
        {"{\"target_id\":5}", "Request SNS failed."},
        {"{\"success\":false,\"target_id\":5}", "Request SNS failed."},
        {"not json", "Request SNS failed."},
        {"{\"success\":true}", "target_id is not found from SNS."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        ClearLog();
        service_.Answer("register.php", "android_pair", {200, c.answer});
        DevicePtr d = Device("{\"device_id\":\"d1\"}");
        EXPECT_EQ(BRAXPersonalNotifictionDevicePair(d.get()), -1);
        EXPECT_TRUE(LogHas(c.log, "err"));
    }
    // A field name that would make curl read a file is never sent.
    DevicePtr evil = Device("{\"x@/etc/shadow\":\"1\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDevicePair(evil.get()), -1);
    // Four requests belong to the four cases above, so the device with the unusable field name was
    // stopped before sending.
    EXPECT_EQ(service_.Requests().size(), 4u);
    // A failed pairing must leave no row behind, whichever step it failed at.
    NDevice *stored = nullptr;
    EXPECT_EQ(BRAXPersonalNotifictionDeviceList("alice", "photos", &stored), 0) << "nothing stored";
}

TEST_F(PersonalTest, DeviceThatCannotBeStoredIsUnpairedAndFails)
{
    // A directory in place of the database file makes storing fail. The service is asked first, so
    // the failure comes after it has already accepted the device.
    MakeDir("/usr/brax/etc/notification/notification_db.sqlite");  // no database can be made there
    DevicePtr d = Device("{\"device_id\":\"d1\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDevicePair(d.get()), -1);
    EXPECT_TRUE(LogHas("create db failed;", "err"));
    EXPECT_TRUE(LogHas("BRAXNdeviceRead Failed.", "err")) << "the unpairing ends at reading the device";
    EXPECT_EQ(service_.Requests("register.php", "android_pair").size(), 1u);
    // The total equals the single pairing request, so no unpair_mobile went out: that request
    // depends on a stored row, and there is none.
    EXPECT_EQ(service_.Requests().size(), 1u);

    ClearLog();
    DevicePtr ios = Device("{\"device_id\":\"i1\"}", "ios");
    EXPECT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(ios.get()), -1);
    EXPECT_TRUE(LogHas("create db failed;", "err"));
    // Still the request from the first half, as pairing without the service sends nothing even
    // when storing fails.
    EXPECT_EQ(service_.Requests().size(), 1u);
}

TEST_F(PersonalTest, UnpairTellsTheServiceForEachTargetIdNoLongerPaired)
{
    // The two pairings get different target ids, 101 and 102, so neither device keeps the other's
    // id in use.
    DevicePtr a = Device("{\"device_id\":\"a\"}");
    DevicePtr b = Device("{\"device_id\":\"b\"}");
    ASSERT_EQ(BRAXPersonalNotifictionDevicePair(a.get()), 0);
    ASSERT_EQ(BRAXPersonalNotifictionDevicePair(b.get()), 0);

    // Built anew and without an id, so the 101 sent to the service has to be read from the stored
    // row before that row is deleted.
    DevicePtr first = Device("{\"device_id\":\"a\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUnPair(first.get()), 0);
    DevicePtr last = Device("{\"device_id\":\"b\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUnPair(last.get()), 0);
    auto unpairs = service_.Requests("register.php", "unpair_mobile");
    ASSERT_EQ(unpairs.size(), 2u) << "the remaining device has another target id";
    EXPECT_EQ(unpairs[0].Field("target_id"), "101");
    EXPECT_EQ(unpairs[1].fields, (Fields{{"action", "unpair_mobile"},
                                         {"target_id", "102"},
                                         {"event_category", "photos"},
                                         {"hx_token", kStoredToken}}));
    EXPECT_EQ(Query("SELECT count(*) FROM devices"), (Rows{{"0"}}));

    // The row is gone, so both unpairing and asking for the target id fail with -1.
    DevicePtr gone = Device("{\"device_id\":\"b\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUnPair(gone.get()), -1);
    EXPECT_TRUE(LogHas("BRAXNdeviceRead Failed.", "err"));
    EXPECT_EQ(BRAXPersonalNotifictionDeviceStat(gone.get()), -1);
}

TEST_F(PersonalTest, UnpairTellsTheServiceWhenNoRemainingDeviceSharesTheTargetId)
{
    // A target id can be shared by several stored devices. The service may be told to drop it just
    // when no remaining device uses it, even if that device belongs to another user.
    struct Case {
        const char *name;
        long bobsTarget;  // target id of the device that remains (bob's, same package)
        bool sent;
    } cases[] = {
        {"another user's device with another target id", 102, true},
        {"another user's device with the same target id", 101, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PushService service;
        UseService(service);
        // Passing -1 clears the devices left by the previous case; otherwise bob's earlier row
        // would appear in the final check.
        ASSERT_EQ(BRAXNdeviceDelete(-1), 0);
        DevicePtr alice = Device("{\"device_id\":\"a\"}");
        // The ids are set by hand and stored without the service, which allows two devices to
        // share 101; real pairings here would receive different ids.
        alice->sns_target_id = 101;
        ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(alice.get()), 0);
        DevicePtr bob = Device("{\"device_id\":\"b\"}", "Android", "{}", "bob");
        bob->sns_target_id = c.bobsTarget;
        ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(bob.get()), 0);

        DevicePtr unpair = Device("{\"device_id\":\"a\"}");
        EXPECT_EQ(BRAXPersonalNotifictionDeviceUnPair(unpair.get()), 0);
        auto unpairs = service.Requests("register.php", "unpair_mobile");
        // With bob at 102 nobody else holds 101, so one request is expected. With bob at 101 the
        // id is still in use and nothing is sent.
        ASSERT_EQ(unpairs.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(unpairs[0].Field("target_id"), "101");
            EXPECT_EQ(unpairs[0].Field("event_category"), "photos");
        }
        // Alice's row goes in both cases; the shared id affects the request, not the local
        // deletion.
        EXPECT_EQ(Query("SELECT username FROM devices"), (Rows{{"bob"}}));
    }
}

TEST_F(PersonalTest, UnpairRemovesAtMostTwoAlikeRows)
{
    // Pairing without the service adds a row each time, even for an identity that is already
    // stored, so three alike rows result.
    for (int i = 0; i < 3; ++i) {
        DevicePtr d = Device("{\"device_id\":\"dup\"}", "ios");
        ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(d.get()), 0);
    }
    DevicePtr d = Device("{\"device_id\":\"dup\"}", "ios");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUnPair(d.get()), 0);
    // One call takes away two of the three rows, which leaves one. A caller cannot assume that a
    // single unpairing removes every duplicate.
    EXPECT_EQ(Query("SELECT count(*) FROM devices"), (Rows{{"1"}}));
}

TEST_F(PersonalTest, UpdateRewritesTheRowEvenWhenRefused)
{
    DevicePtr d = Device("{\"device_id\":\"u\"}");
    ASSERT_EQ(BRAXPersonalNotifictionDevicePair(d.get()), 0);
    // Changing the caller's structure alone does not touch the database; the update call sends it
    // and rewrites the row.
    BRAXNdeviceSetCString(&d->mobile_info, "{\"model\":\"Pixel 9\"}");
    ASSERT_EQ(BRAXPersonalNotifictionDeviceUpdate(d.get()), 0);
    auto updates = service_.Requests("register.php", "android_update");
    ASSERT_EQ(updates.size(), 1u);
    // The fields of the identity come first, then those of mobile_info, then the action. In the
    // pairing test the action stands earlier because the identity already had a field of that
    // name.
    EXPECT_EQ(updates[0].fields, (Fields{{"device_id", "u"},
                                         {"model", "Pixel 9"},
                                         {"action", "android_update"},
                                         {"event_category", "photos"},
                                         {"hx_token", kStoredToken}}));
    // Here the service refuses but the call still returns 0 and stores "Pixel 10". The refusal
    // shows up in the log alone, so a zero result does not prove that the service knows the new
    // data.
    service_.Answer("register.php", "android_update", {200, "{\"success\":false}"});
    BRAXNdeviceSetCString(&d->mobile_info, "{\"model\":\"Pixel 10\"}");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUpdate(d.get()), 0);
    EXPECT_TRUE(LogHas("Request SNS (method: android_update)failed.", "err"));
    EXPECT_EQ(Query("SELECT mobile_info FROM devices"), (Rows{{"{\"model\":\"Pixel 10\"}"}}));

    // As with pairing, a device of type "ios" is not updated through the service.
    DevicePtr ios = Device("{\"device_id\":\"i\"}", "ios");
    EXPECT_EQ(BRAXPersonalNotifictionDeviceUpdate(ios.get()), -1);
}

TEST_F(PersonalTest, NotificationTravelsFromTheQueueToTheService)
{
    // Takes the place of the logging script from SetUp(), so this time queueing an event leads to
    // a real delivery.
    InstallStandin("notification_send", "/usr/brax/bin/notification_send");
    ::setenv("BRAXNOTIFY", (BinaryDir() + "/tools/braxnotify").c_str(), 1);
    DevicePtr d = Device("{\"device_id\":\"e2e\"}");
    ASSERT_EQ(BRAXPersonalNotifictionDevicePair(d.get()), 0);
    Map params;
    params.Set("%VOL%", "vol1");
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "alice", "photos", params.addr()), 0);

    auto events = service_.Requests("event.php");
    ASSERT_EQ(events.size(), 1u);
    // The event was queued without a target id; the 101 sent here is that of alice's paired
    // device.
    EXPECT_EQ(events[0].fields, (Fields{{"action", "personal_event"},
                                        {"event_category", "photos"},
                                        {"hx_token", kStoredToken},
                                        {"tag", "PushTest"},
                                        {"username", "alice"},
                                        {"target_id", "101"},
                                        {"extra_info", "{ \"%VOL%\": \"vol1\" }"}}));
    NEvent *e = nullptr;
    EXPECT_EQ(BRAXNeventPop(&e), 0) << "the queue is empty";
    EXPECT_EQ(Query("SELECT status, username FROM events"), (Rows{{"1", "alice"}})) << "logged as sent";

    // A user without a paired device: not delivered, kept for the next run.
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "bob", "photos", nullptr), 1);
    // Without a device there is no target to address, so bob's event causes no request.
    EXPECT_EQ(service_.Requests("event.php").size(), 1u);
    // Status -1 records one failed attempt, and the row stays in the queue.
    EXPECT_EQ(Query("SELECT status, username FROM events WHERE status != 1"), (Rows{{"-1", "bob"}}));
    ::unsetenv("BRAXNOTIFY");
}

// One waiting event as BRAXSendPersonalNotifiction queues it.
void Queue(const char *user, long target, const char *extra = "{ \"%VOL%\": \"vol1\" }")
{
    // The event is filled in and pushed, then freed here: the test keeps ownership of the
    // structure after the push. A target of 0 leaves the choice of device to the delivery.
    NEvent *e = nullptr;
    ASSERT_EQ(BRAXNEventAlloc(&e), 0);
    BRAXNeventSetCString(&e->tag, "PushTest");
    BRAXNeventSetCString(&e->username, user);
    BRAXNeventSetCString(&e->pkg_name, "photos");
    BRAXNeventSetCString(&e->extra_info, extra);
    e->sns_target_id = target;
    EXPECT_EQ(BRAXNeventPush(e), 0);
    BRAXNEventFree(e);
}

// Bundles the result and the three counters of a queue run, so that one comparison checks them
// together.
struct RunCounts {
    int result, delivered, kept, dropped;
    bool operator==(const RunCounts &o) const
    {
        return result == o.result && delivered == o.delivered && kept == o.kept && dropped == o.dropped;
    }
};
// Lets the test framework print the four numbers when a comparison fails, in the order result,
// delivered, kept, dropped.
std::ostream &operator<<(std::ostream &os, const RunCounts &c)
{
    return os << "{" << c.result << ", " << c.delivered << ", " << c.kept << ", " << c.dropped << "}";
}
RunCounts SendQueued()
{
    // Zeroing the structure keeps the comparison well defined even for a counter that the call
    // does not set.
    RunCounts c{};
    c.result = BRAXPersonalNotifictionSendQueued(&c.delivered, &c.kept, &c.dropped);
    return c;
}

TEST_F(PersonalTest, UndeliveredEventsWaitForTheNextRunAndAreDroppedAfterFiveAttempts)
{
    // The loop makes at most five runs, so 99 stands for a service that does not recover in time,
    // while 2 lets the third run succeed.
    struct Case {
        const char *name;
        HttpReply failure;
        int failingRuns;  // runs before the service takes the event
    } cases[] = {
        {"service back after two runs", {503, "{\"success\":false}"}, 2},
        {"service refusing for good", {200, "{\"success\":false}"}, 99},
        {"service down for good", {503, ""}, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        PushService service;
        UseService(service);
        NEvent *none = nullptr;
        // The DELETE below is expected to succeed, which it could not do on a missing table in the
        // first case.
        ASSERT_GE(BRAXNeventLogList(nullptr, nullptr, &none), 0);  // makes the table
        BRAXNEventListFree(&none);
        Query("DELETE FROM events");
        DevicePtr d = Device("{\"device_id\":\"d\"}");
        d->sns_target_id = 101;
        // Removes the device of the previous case; two devices with id 101 would otherwise be
        // stored.
        ASSERT_EQ(BRAXNdeviceDelete(-1), 0);
        ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(d.get()), 0);
        Queue("alice", 0);
        service.Answer("event.php", "", c.failure);
        int runs = 0;
        for (; runs < 5; ++runs) {
            // With failingRuns 2, the runs numbered 0 and 1 fail and leave status -1 and -2. At 2
            // the answer changes before sending, the event is delivered and the loop ends.
            if (runs == c.failingRuns)
                service.Answer("event.php", "", {200, "{\"success\":true}"});
            RunCounts r = SendQueued();
            if (runs >= c.failingRuns) {
                EXPECT_EQ(r, (RunCounts{0, 1, 0, 0}));
                break;
            }
            // A failing run returns 1. The first four keep the event; the fifth, with runs equal
            // to 4, counts it as dropped instead of kept.
            EXPECT_EQ(r, (RunCounts{1, 0, runs < 4 ? 1 : 0, runs < 4 ? 0 : 1})) << "run " << runs + 1;
            Rows waiting = Query("SELECT status, sns_target_id, extra_info FROM events WHERE status != 1");
            Rows expected;
            // The status after each failure is minus the number of attempts, while target id and
            // parameters stay as they were queued. After the fifth run no waiting row is expected.
            if (runs < 4)
                expected.push_back({std::to_string(-(runs + 1)), "0", "{ \"%VOL%\": \"vol1\" }"});
            EXPECT_EQ(waiting, expected);
        }
        auto events = service.Requests("event.php");
        // One request per attempt: min(2 + 1, 5) gives 3 for the service that recovers, and min(99
        // + 1, 5) gives 5 for the others.
        ASSERT_EQ(events.size(), static_cast<size_t>(std::min(c.failingRuns + 1, 5)));
        for (const auto &r : events) {
            EXPECT_EQ(r.Field("target_id"), "101");
            EXPECT_EQ(r.Field("extra_info"), "{ \"%VOL%\": \"vol1\" }");
        }
        bool delivered = c.failingRuns < 5;
        EXPECT_EQ(Query("SELECT count(*) FROM events WHERE status = 1"), (Rows{{delivered ? "1" : "0"}}));
        // A dropped event is deleted, not kept with a failure status, so nothing is left waiting
        // in either outcome.
        EXPECT_EQ(Query("SELECT count(*) FROM events WHERE status != 1"), (Rows{{"0"}}));
        EXPECT_EQ(LogHas("not delivered after 5 attempts, dropped", "err"), !delivered);
    }
}

TEST_F(PersonalTest, EachEventDeliveryIsOneReportedAttempt)
{
    DevicePtr d = Device("{\"device_id\":\"d\"}");
    d->sns_target_id = 101;
    ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(d.get()), 0);
    // Collects the attempts reported while it exists. Take() hands them over and empties it, which
    // is why each check below finds a single one.
    brax::test::AttemptRecorder recorder;
    // The parameters are themselves JSON stored as a string inside this JSON, hence the double
    // escaping of the quotes.
    const std::string resend = "{\"tag\":\"PushTest\",\"username\":\"alice\",\"pkg_name\":\"photos\",\"target_id\":101,"
                               "\"extra_info\":\"{ \\\"%VOL%\\\": \\\"vol1\\\" }\"}";
    // Both failures end in stage "http", but an HTTP 503 is reported as transient, while a refusal
    // with status 200 is not. The resend data is filled in for the delivered event and left empty
    // while the queue itself will try again.
    struct Case {
        const char *name;
        HttpReply reply;
        bool sent;
        const char *stage;
        bool transient;
        const char *detail;
        bool resend;  // an event kept in the queue carries none
    } cases[] = {
        {"service error", {503, "{\"success\":false}"}, false, "http", true, "HTTP 503: {\"success\":false}", false},
        {"refused", {200, "{\"success\":false,\"message\":\"ERR_NOTFOUND\"}"}, false, "http", false,
         "HTTP 200: {\"success\":false,\"message\":\"ERR_NOTFOUND\"}", false},
        {"delivered", {200, "{\"success\":true}"}, true, "done", false, "HTTP 200: {\"success\":true}", true},
    };
    // One event serves all three cases: the first two runs fail and keep it, and the third
    // delivers it.
    Queue("alice", 101);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service_.Answer("event.php", "", c.reply);
        SendQueued();
        auto attempts = recorder.Take();
        ASSERT_EQ(attempts.size(), 1u);
        const brax::Attempt &a = attempts[0];
        EXPECT_EQ(a.channel, "personal");
        EXPECT_EQ(a.target, "alice (photos, device 101)");
        EXPECT_EQ(a.tag, "PushTest");
        EXPECT_EQ(a.sent, c.sent);
        EXPECT_EQ(a.stage, c.stage);
        EXPECT_EQ(a.transient, c.transient);
        EXPECT_EQ(a.detail, c.detail);
        EXPECT_EQ(a.resend, c.resend ? resend : "");
    }
    // The last allowed delivery carries what a retry needs, and the retry delivers.
    Queue("bob", 0);
    // Status -4 stands for four failed attempts, so the next run is the fifth and last.
    Query("UPDATE events SET status = -4 WHERE username = 'bob'");
    SendQueued();
    auto last = recorder.Take();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].target, "bob (photos)");
    // Bob has no device, so the attempt ends while looking for a target and does not reach the
    // "http" stage. With no id known, the target text leaves out the device number as well.
    EXPECT_EQ(last[0].stage, "target");
    EXPECT_EQ(last[0].detail, "no paired device");
    EXPECT_FALSE(last[0].resend.empty());
    // Resends alice's event from the text checked above; bob's would fail again for lack of a
    // device.
    EXPECT_EQ(brax::storage::ResendPersonal(resend), 0);
    auto again = recorder.Take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].sent);
    auto events = service_.Requests("event.php");
    // Three requests come from the cases and one from the resend; bob's attempt sent none.
    ASSERT_EQ(events.size(), 4u);
    // A resent event must look to the service exactly like the first delivery.
    EXPECT_EQ(events.back().fields, events.front().fields);
    // The original delivery and the resend are each logged as sent.
    EXPECT_EQ(Query("SELECT count(*) FROM events WHERE status = 1"), (Rows{{"2"}}));
}

TEST_F(PersonalTest, TargetIdZeroGoesToEveryDeviceOfTheUserAndPackage)
{
    // Alice's photos devices 101 and 102 are the ones to be reached. The other rows must be left
    // out: one has no target id, one belongs to another package and one to another user.
    struct Paired {
        const char *user, *pkg;
        long target;
    } paired[] = {{"alice", "photos", 101}, {"alice", "photos", 102}, {"alice", "photos", 0},
                  {"alice", "music", 103},  {"bob", "photos", 104}};
    // Numbers the identities, so that the five devices differ.
    int n = 0;
    for (const auto &p : paired) {
        DevicePtr d = Device(("{\"device_id\":\"" + std::to_string(++n) + "\"}").c_str(), "Android", "{}", p.user, p.pkg);
        d->sns_target_id = p.target;
        ASSERT_EQ(BRAXPersonalNotifictionDevicePairWithoutSNS(d.get()), 0);
    }
    // The first run reaches 101 only; 102 gets the event on the next run.
    bool down = true;
    // The handler refers to the variable itself, so clearing the flag later brings 102 back
    // without installing another handler.
    service_.Server().SetHandler([&down](const HttpRequest &req) {
        PushRequest r = PushService::Parse(req);
        if (down && r.Field("target_id") == "102")
            return HttpReply{503, "{\"success\":false}"};
        return HttpReply{200, "{\"success\":true}"};
    });
    Queue("alice", 0);
    // 101 took the event, yet the run counts it as kept and not delivered, because one of its
    // devices is still waiting.
    EXPECT_EQ(SendQueued(), (RunCounts{1, 0, 1, 0}));
    // The original row is finished with status 1, and a new row holds just the failed device 102
    // with one attempt used. This split keeps the next run from notifying 101 twice.
    EXPECT_EQ(Query("SELECT status, sns_target_id FROM events ORDER BY id"), (Rows{{"1", "0"}, {"-1", "102"}}));
    down = false;
    EXPECT_EQ(SendQueued(), (RunCounts{0, 1, 0, 0}));
    std::vector<std::string> targets;
    for (const auto &r : service_.Requests("event.php")) {
        EXPECT_EQ(r.Field("username"), "alice");
        EXPECT_EQ(r.Field("event_category"), "photos");
        targets.push_back(r.Field("target_id"));
    }
    // 101 appears once; 102 appears twice, for the failed and the repeated attempt.
    EXPECT_EQ(targets, (std::vector<std::string>{"101", "102", "102"}));
    EXPECT_EQ(Query("SELECT status, sns_target_id FROM events ORDER BY id"), (Rows{{"1", "0"}, {"1", "102"}}));
}

}  // namespace

namespace {

// A silence on the personal channel keeps the events of its tags out of the
// queue; each held one is a "silenced" row of the journal.
TEST_F(PersonalTest, SilencedTagsAreNotQueued)
{
    WriteFile("/usr/brax/etc/platform/groups", "Staff=\"ann,ben\"\n");
    CliResult r = RunBraxnotify(
        {"silence", "add", "--tag", "Push*", "--channel", "personal", "--for", "1h", "--reason", "app update"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "@staff", "photos", nullptr), 0);
    EXPECT_EQ(BRAXSendPersonalNotifiction("Other", "alice", "photos", nullptr), 0);
    EXPECT_EQ(Query("SELECT tag, username FROM events ORDER BY id"), (Rows{{"Other", "alice"}}));
    char *json = nullptr;
    ASSERT_EQ(BRAXNotifyJournalList("PushTest", "personal", nullptr, 0, 0, &json), 2);
    const std::string rows = json;
    std::free(json);
    EXPECT_THAT(rows, HasSubstr("\"target\":\"ann (photos)\""));
    EXPECT_THAT(rows, HasSubstr("\"target\":\"ben (photos)\""));
    EXPECT_THAT(rows, HasSubstr("\"outcome\":\"silenced\""));
    EXPECT_THAT(rows, HasSubstr("\"detail\":\"by #1 until "));
    EXPECT_THAT(rows, HasSubstr(" (app update)\""));

    ASSERT_EQ(RunBraxnotify({"silence", "remove", "#1"}).status, 0);
    EXPECT_EQ(BRAXSendPersonalNotifiction("PushTest", "alice", "photos", nullptr), 0);
    EXPECT_EQ(Query("SELECT tag, username FROM events ORDER BY id"), (Rows{{"Other", "alice"}, {"PushTest", "alice"}}));
}

}  // namespace
