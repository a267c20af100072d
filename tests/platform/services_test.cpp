// The further platform services: HA, identity, network interfaces, groups and
// privileges, preference directories, plug-in report, event log, code pages.
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

// Paths are written as the services under test name them. The fixture's file helpers take them in
// this form, while a direct system call such as symlink() has to pass them through P() first.
const char kHaConf[] = "/usr/brax/etc/platform/ha.conf";
const char kIdentityConf[] = "/usr/brax/etc/platform/identity.conf";
const char kInterfaces[] = "/usr/brax/etc/platform/interfaces";
const char kGroups[] = "/usr/brax/etc/platform/groups";
const char kAppPriv[] = "/usr/brax/etc/platform/app_privileges";

// Pieces between separators, empty ones included.
std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1)
        out.push_back(text.substr(start, pos - start));
    // The rest after the last separator is pushed even when it is empty, so a trailing separator
    // shows up as a trailing empty piece.
    out.push_back(text.substr(start));
    return out;
}

// Fixture for all tests in this group. A test writes settings through the base class, calls the C
// interface, and then looks at the return code, the last error or the record file. The two helpers
// turn record files and interface buffers into vectors that compare in one step.
class PlatformServicesTest : public brax::test::RootTest {
protected:
    // Lines of a record file written by the services.
    std::vector<std::string> Records(const std::string &path)
    {
        std::string text = ReadFile(path);
        // An empty text and a last line without a newline both count as an incomplete record. The
        // failure added here does not stop the test, so a caller that indexes the result has to
        // check its size first.
        if (text.empty() || text.back() != '\n') {
            ADD_FAILURE() << path << " does not end in a complete record";
            return {};
        }
        // Without dropping the final newline, Split would report one record too many: "a\nb\n"
        // would give "a", "b" and an empty piece.
        text.pop_back();
        return Split(text, '\n');
    }

    // The buffer holds exactly nMax records, the same number the call is told, so a small nMax
    // tests how the list is cut. A negative result is reported as a failure and yields an empty
    // vector, because the loop then does not run.
    std::vector<std::string> Names(int selector, int nMax = 32)
    {
        std::vector<BLIBNETIFINFO> recs(static_cast<size_t>(nMax));
        int n = BLIBNetGetInterfaceInfo(recs.data(), nMax, selector);
        EXPECT_GE(n, 0);
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i)
            names.push_back(recs[static_cast<size_t>(i)].szName);
        return names;
    }
};

// ---------------------------------------------------------------- HA

TEST_F(PlatformServicesTest, HaRunningFollowsTheSettings)
{
    struct Case {
        const char *name;
        // nullopt means that no file exists, which is a different case from a file that lacks the
        // key.
        std::optional<std::string> conf;
        int expected;
    } cases[] = {
        {"no file", std::nullopt, 0},
        {"running", "running=\"yes\"\n", 1},
        {"stopped", "running=\"no\"\n", 0},
        {"key missing", "ha_hostname=\"cluster\"\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's file has to go first, otherwise a case without a file would read the
        // settings of the one before.
        Remove(kHaConf);
        if (c.conf)
            WriteFile(kHaConf, *c.conf);
        EXPECT_EQ(BRAXHAIsRunning(), c.expected);
    }
}

TEST_F(PlatformServicesTest, HaHostnameIsConfiguredOrMissing)
{
    char buf[64];
    // Nothing has been written to ha.conf in this test yet, so a missing file is expected to
    // report the same error as a missing key.
    EXPECT_EQ(BRAXHAGetHAHostname(buf, sizeof(buf)), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_KEY_MISSING);

    WriteFile(kHaConf, "running=\"yes\"\nha_hostname=\"cluster-one\"\n");
    ASSERT_EQ(BRAXHAGetHAHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "cluster-one");
    // A short buffer cuts the name and still counts as success: five bytes hold "clus" and the
    // terminator.
    ASSERT_EQ(BRAXHAGetHAHostname(buf, 5), 0);
    EXPECT_STREQ(buf, "clus");
    EXPECT_EQ(BRAXHAGetHAHostname(nullptr, 5), -1);
}

TEST_F(PlatformServicesTest, HaHandOverIsRecordedAndAnsweredByThePartner)
{
    // The expected return value is the configured remote_result itself. Without that key the call
    // returns 1, and a value that is not a number gives -1.
    struct Case {
        const char *name;
        const char *answerLine;
        int expected;
    } cases[] = {
        {"no answer configured: local send goes on", "", 1},
        {"partner takes it over", "remote_result=\"0\"\n", 0},
        {"partner fails", "remote_result=\"-3\"\n", -3},
        {"garbage answer", "remote_result=\"yes\"\n", -1},
    };
    SzHash *map = BLIBCSzHashAlloc(512);
    ASSERT_TRUE(map);
    BLIBCSzHashSetValue(&map, "%A%", "1");
    // The tab and the newline would break a record into extra fields or lines, so they must appear
    // in the file as the two-character escapes \t and \n.
    BLIBCSzHashSetValue(&map, "%B%", "two\tthree\nfour");
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kHaConf, std::string("running=\"yes\"\n") + c.answerLine);
        // The third argument alternates between 0 and 1 with the number of records written so far.
        // Since n is incremented before the record is compared, the expected field uses n - 1: the
        // second case passes 1, n becomes 2, and (2 - 1) % 2 is again 1.
        EXPECT_EQ(BRAXHASendNotifyDataToRemote("DiskFull", &map, n % 2), c.expected);
        auto lines = Records("/var/log/brax/ha_notify");
        // One more record is expected after each case, whatever the call returned, so failed
        // hand-overs are recorded too and the file is appended to, not rewritten.
        ASSERT_EQ(lines.size(), static_cast<size_t>(++n));
        EXPECT_EQ(lines.back(), "DiskFull\t" + std::to_string((n - 1) % 2) +
                                    "\t%A%=1\t%B%=two\\tthree\\nfour");
    }
    BLIBCSzHashFree(map);

    SzHash *none = nullptr;
    EXPECT_EQ(BRAXHASendNotifyDataToRemote("Plain", &none, 1), -1);  // garbage answer still set
    // A null map is accepted and gives a record with just the tag and the flag. A null tag, tested
    // next, is refused as a bad argument.
    EXPECT_EQ(Records("/var/log/brax/ha_notify").back(), "Plain\t1");
    EXPECT_EQ(BRAXHASendNotifyDataToRemote(nullptr, &none, 1), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(PlatformServicesTest, HaNotifyParamsFillThePrefixAndTheConfiguredPatterns)
{
    // The cases go through the sources of the prefix in order of precedence: the explicit
    // %HA_NOTIFY_PREFIX% key, then ha_hostname, then the host name from the identity settings. The
    // first case also sets ha_hostname to show that the explicit key wins.
    struct Case {
        const char *name;
        std::string conf;
        std::string identity;
        const char *prefix;
    } cases[] = {
        {"explicit prefix", "%HA_NOTIFY_PREFIX%=\"Cluster A\"\nha_hostname=\"ha-host\"\n", "", "Cluster A"},
        {"prefix from the HA host name", "ha_hostname=\"ha-host\"\n", "", "ha-host"},
        {"prefix from the host name", "", "hostname=\"box1\"\n", "box1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kHaConf, "running=\"yes\"\n%HA_PEER%=\"nodeB\"\n" + c.conf);
        // Written in every case, even when empty, so that no host name is left over from an
        // earlier one.
        WriteFile(kIdentityConf, c.identity);
        SzHash *map = BLIBCSzHashAlloc(512);
        ASSERT_TRUE(map);
        // The caller's map already holds a key that ha.conf also sets. This makes the effect of
        // the last argument visible: 1 keeps the caller's value, 0 replaces it with the configured
        // one.
        BLIBCSzHashSetValue(&map, "%HA_PEER%", "caller's");
        ASSERT_EQ(BRAXHAGetNotifyParams("Tag", &map, 1), 0);
        EXPECT_STREQ(BLIBCSzHashGetValue(map, "%HA_NOTIFY_PREFIX%"), c.prefix);
        EXPECT_STREQ(BLIBCSzHashGetValue(map, "%HA_PEER%"), "caller's");
        // Plain settings such as running must not leak into the map; the keys expected there are
        // those written as %NAME% patterns.
        EXPECT_EQ(BLIBCSzHashGetValue(map, "running"), nullptr);
        ASSERT_EQ(BRAXHAGetNotifyParams("Tag", &map, 0), 0);
        EXPECT_STREQ(BLIBCSzHashGetValue(map, "%HA_PEER%"), "nodeB");
        BLIBCSzHashFree(map);
    }
    SzHash *none = nullptr;
    // Unlike the hand-over call, this one has to store values, so a null map is refused just like
    // a null pointer to the map.
    EXPECT_EQ(BRAXHAGetNotifyParams("Tag", &none, 1), -1);
    EXPECT_EQ(BRAXHAGetNotifyParams("Tag", nullptr, 1), -1);
}

// ---------------------------------------------------------------- identity

TEST_F(PlatformServicesTest, HostnameFromTheSettingsOrTheSystem)
{
    // The expected name is read from the system at run time because it differs between machines.
    // It serves both for the missing file and for the empty setting below.
    char system[256] = "";
    ASSERT_EQ(::gethostname(system, sizeof(system)), 0);
    char buf[256];
    ASSERT_EQ(BRAXLnxGetHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, system);

    WriteFile(kIdentityConf, "hostname=\"nas-01.example\"\n");
    ASSERT_EQ(BRAXLnxGetHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "nas-01.example");
    // Four bytes leave room for "nas" and the terminator. Cutting is a success here, while a size
    // of 0, which cannot even hold the terminator, is an error.
    ASSERT_EQ(BRAXLnxGetHostname(buf, 4), 0);
    EXPECT_STREQ(buf, "nas");

    WriteFile(kIdentityConf, "hostname=\"\"\n");  // empty means not configured
    ASSERT_EQ(BRAXLnxGetHostname(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, system);
    EXPECT_EQ(BRAXLnxGetHostname(buf, 0), -1);
}

TEST_F(PlatformServicesTest, SerialNumbers)
{
    // The fallback works in one direction. The original serial falls back to the current one when
    // original_serial is missing, but a file with only original_serial still makes the current
    // serial fail.
    struct Case {
        const char *name;
        std::optional<std::string> conf;
        const char *serial;    // nullptr: failure
        const char *original;  // nullptr: failure
    } cases[] = {
        {"no file", std::nullopt, nullptr, nullptr},
        {"no serial", "mac=\"00:11:22:33:44:55\"\n", nullptr, nullptr},
        {"serial only", "serial=\"1830ABC\"\n", "1830ABC", "1830ABC"},
        {"board swapped", "serial=\"1830ABC\"\noriginal_serial=\"1720XYZ\"\n", "1830ABC", "1720XYZ"},
        {"factory serial only", "original_serial=\"1720XYZ\"\n", nullptr, "1720XYZ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Remove(kIdentityConf);
        if (c.conf)
            WriteFile(kIdentityConf, *c.conf);
        char buf[32];
        // Both functions share one signature, so each settings file is checked against both with
        // the same code, each paired with its own expected text.
        std::pair<int (*)(char *, int), const char *> calls[] = {
            {BLIBGetSerialNumber, c.serial}, {BLIBGetOriginalSerialNumber, c.original}};
        for (const auto &[call, expected] : calls) {
            if (expected) {
                ASSERT_EQ(call(buf, sizeof(buf)), 0);
                EXPECT_STREQ(buf, expected);
            } else {
                EXPECT_EQ(call(buf, sizeof(buf)), -1);
                EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_KEY_MISSING);
            }
        }
    }
}

TEST_F(PlatformServicesTest, MacAddressConfiguredOrFromTheSystem)
{
    char buf[64];
    // Without a configured address the outcome depends on the machine. Either a lower-case address
    // of six pairs comes back, or the call fails because no suitable interface was found, and both
    // are accepted.
    int rc = BRAXHxinfoCloudServiceGetMacAddress(buf, sizeof(buf));
    if (rc == 0)
        EXPECT_TRUE(std::regex_match(buf, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << buf;
    else
        EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_ROW_NOT_FOUND);

    WriteFile(kIdentityConf, "mac=\"00:11:32:AA:BB:CC\"\n");
    ASSERT_EQ(BRAXHxinfoCloudServiceGetMacAddress(buf, sizeof(buf)), 0);
    // A configured address is returned as written. Its upper-case digits stay, although a system
    // address is expected in lower case.
    EXPECT_STREQ(buf, "00:11:32:AA:BB:CC");
}

// ---------------------------------------------------------------- network

TEST_F(PlatformServicesTest, InterfaceListFromTheFileBySelector)
{
    // Each line holds a name, flags, an address and a mask, with the later fields optional. The
    // content mixes in a comment, a blank line, hexadecimal flags, a CRLF ending, flags that are
    // not a number and a last line without a newline, all of which the reader has to cope with.
    WriteFile(kInterfaces,
              "eth0 2 192.168.1.10 255.255.255.0\n"
              "eth1 0\n"
              "# a comment\n"
              "\n"
              "bond0 0x2 10.0.0.5\r\n"
              "lo 2 127.0.0.1\n"
              "tun0 2 10.8.0.1\n"
              "wlan0 2 172.16.0.1\n"
              "eth2 bogus 1.2.3.4");
    // Results keep the order of the file, and lo is left out even when everything is selected. A
    // list longer than nMax is cut to the first entries without an error, and a selector that
    // matches nothing gives an empty list, not a failure.
    struct Case {
        const char *name;
        int selector;
        int nMax;
        std::vector<std::string> expected;
    } cases[] = {
        {"ethernet", BLIBNET_SEL_ETH, 8, {"eth0", "eth1", "eth2"}},
        {"bonds", BLIBNET_SEL_BOND, 8, {"bond0"}},
        {"all", BLIBNET_SEL_BOND | BLIBNET_SEL_ALL, 32, {"eth0", "eth1", "bond0", "tun0", "wlan0", "eth2"}},
        {"cut to the room", 24, 2, {"eth0", "eth1"}},
        {"nothing selected", 0x100, 8, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Names(c.selector, c.nMax), c.expected);
    }

    BLIBNETIFINFO recs[8];
    // The indexes below follow the file order without lo: 0 is eth0, 1 is eth1, 2 is bond0 and 5
    // is eth2.
    ASSERT_EQ(BLIBNetGetInterfaceInfo(recs, 8, 24), 6);
    EXPECT_STREQ(recs[0].szAddr, "192.168.1.10");
    EXPECT_EQ(recs[0].flags, BLIBNET_IF_UP);
    EXPECT_STREQ(recs[1].szAddr, "");
    EXPECT_EQ(recs[1].flags, 0);
    // bond0 has its flags written as 0x2 and must read the same as eth0 with a plain 2.
    EXPECT_EQ(recs[2].flags, BLIBNET_IF_UP);
    EXPECT_EQ(recs[5].flags, 0);  // unreadable flags count as none
    // The interface with unreadable flags stays in the list, and the problem is reported in the
    // log instead of through the return value.
    EXPECT_TRUE(LogHas("Bad interface flags [bogus]", "err"));
}

TEST_F(PlatformServicesTest, InterfaceConfigurationFromTheFile)
{
    WriteFile(kInterfaces, "eth0 2 192.168.1.10 255.255.255.0\neth1 0\nbond0 2 10.0.0.5\neth3 2 not-an-ip\n");
    // The return value has three meanings: 1 for an interface with a usable address, 0 for a known
    // interface without one, and -1 for an unknown name. An address that cannot be parsed counts
    // as none, so eth3 gives 0, and a missing mask reads as 0.0.0.0.
    struct Case {
        const char *name;
        int expected;
        const char *addr;
        const char *mask;
    } cases[] = {
        {"eth0", 1, "192.168.1.10", "255.255.255.0"},
        {"bond0", 1, "10.0.0.5", "0.0.0.0"},
        {"eth1", 0, nullptr, nullptr},
        {"eth3", 0, nullptr, nullptr},
        {"eth9", -1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BLIBNETIFCFG cfg;
        ASSERT_EQ(BLIBNetGetIfCfg(c.name, &cfg), c.expected);
        if (c.expected < 0) {
            EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_ROW_NOT_FOUND);
            continue;
        }
        // The name is filled in for a result of 0 as well, so it is checked before the cases
        // without an address are skipped.
        EXPECT_STREQ(cfg.szName, c.name);
        if (!c.addr)
            continue;
        char text[INET_ADDRSTRLEN];
        // inet_ntop reads the fields directly, so both must be stored in network byte order.
        EXPECT_STREQ(inet_ntop(AF_INET, &cfg.ipAddr, text, sizeof(text)), c.addr);
        EXPECT_STREQ(inet_ntop(AF_INET, &cfg.netmask, text, sizeof(text)), c.mask);
    }
    EXPECT_EQ(BLIBNetGetIfCfg(nullptr, nullptr), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(PlatformServicesTest, InterfaceFileWithBadInputGivesDefinedRecords)
{
    // This name is far longer than the record field. It must be cut to 31 characters plus the
    // terminator, and the lines after it must still be read as separate records.
    std::string longName = "eth" + std::string(10000, 'x');
    std::string content = longName + " 2 10.1.1.1\n" + std::string("eth5 2 10.2.2.2\0junk", 20) +
                          "\n" + "eth6 2 " + std::string(200, '9') + "\n";
    WriteFile(kInterfaces, content);
    BLIBNETIFINFO recs[4];
    ASSERT_EQ(BLIBNetGetInterfaceInfo(recs, 4, BLIBNET_SEL_ETH), 3);
    EXPECT_EQ(std::string(recs[0].szName), longName.substr(0, 31));
    EXPECT_STREQ(recs[1].szName, "eth5");
    EXPECT_STREQ(recs[1].szAddr, "10.2.2.2");
    // The address text is cut to 63 characters but not checked at this stage. Only the
    // configuration lookup below finds that it is no address and returns 0.
    EXPECT_EQ(std::string(recs[2].szAddr), std::string(63, '9'));
    BLIBNETIFCFG cfg;
    EXPECT_EQ(BLIBNetGetIfCfg("eth6", &cfg), 0);

    // A record count of zero and a null buffer are errors, not an empty result.
    EXPECT_EQ(BLIBNetGetInterfaceInfo(recs, 0, 2), -1);
    EXPECT_EQ(BLIBNetGetInterfaceInfo(nullptr, 4, 2), -1);
}

// No interface file is written here, so the data comes from the running system. Its interfaces are
// unknown in advance, so the test compares the two calls with each other instead of with fixed
// values.
TEST_F(PlatformServicesTest, SystemInterfacesAgreeWithTheirConfiguration)
{
    BLIBNETIFINFO recs[32];
    int n = BLIBNetGetInterfaceInfo(recs, 32, 24);
    // A machine with no interface besides lo is fine, so zero records are accepted and the loop is
    // then skipped.
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(recs[i].szName);
        EXPECT_STRNE(recs[i].szName, "lo");
        BLIBNETIFCFG cfg;
        int rc = BLIBNetGetIfCfg(recs[i].szName, &cfg);
        // An empty address in the list has to go with a result of 0 from the lookup, and a filled
        // one with 1 and the same address.
        if (recs[i].szAddr[0] == '\0') {
            EXPECT_EQ(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 1);
        in_addr addr{};
        ASSERT_EQ(inet_pton(AF_INET, recs[i].szAddr, &addr), 1);
        // inet_pton gives network byte order, the same form as cfg.ipAddr, so the two numbers
        // compare without conversion.
        EXPECT_EQ(cfg.ipAddr, addr.s_addr);
    }
    BLIBNETIFCFG cfg;
    EXPECT_EQ(BLIBNetGetIfCfg("no-such-if0", &cfg), -1);
}

// ---------------------------------------------------------------- groups

TEST_F(PlatformServicesTest, AdministratorsGroupMembership)
{
    // The blank after the comma must be trimmed for alice to match. Users are compared with case,
    // so "Alice" is no member, and an empty or null user gives a plain 0 instead of an error.
    WriteFile(kGroups, "administrators=\"admin, alice\"\nusers=\"bob,carol\"\n");
    struct Case {
        const char *user;
        int expected;
    } cases[] = {{"admin", 1}, {"alice", 1}, {"bob", 0}, {"Alice", 0}, {"", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user ? c.user : "(null)");
        EXPECT_EQ(BLIBGroupIsAdminGroupMem(c.user, 0), c.expected);
    }
}

TEST_F(PlatformServicesTest, GroupNamesAndMembersFromTheFileOrTheSystem)
{
    // The member list has blanks around names, a blank inside one name and empty pieces at the
    // end. Expected are "bob" and "john smith": outer blanks are trimmed, the inner one stays and
    // empty pieces are dropped.
    WriteFile(kGroups, "Users=\"bob, john smith ,,\"\nempty=\"\"\n");
    struct group *root = ::getgrgid(0);
    ASSERT_TRUE(root);
    // getgrgid returns storage that later group lookups may overwrite, so the name and the members
    // are copied before any service is called.
    std::string rootName = root->gr_name;
    std::vector<std::string> rootMembers;
    for (char **m = root->gr_mem; *m; ++m)
        rootMembers.push_back(*m);

    // Group names match in any case and with or without the leading @, and the real name comes
    // back in the spelling of its source. Groups that the file does not list are looked up in the
    // system.
    struct Case {
        const char *name;
        const char *group;
        const char *realName;  // nullptr: no such group
        std::vector<std::string> members;
    } cases[] = {
        {"file, any case", "@users", "Users", {"bob", "john smith"}},
        {"file, without @", "USERS", "Users", {"bob", "john smith"}},
        {"file, no members", "@empty", "empty", {}},
        {"system", rootName.c_str(), rootName.c_str(), rootMembers},
        {"unknown", "@no-such-group", nullptr, {}},
        {"bare @", "@", nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[1024];
        SzList *list = BLIBCSzListAlloc(4);
        ASSERT_TRUE(list);
        // This entry shows that members are appended to a list already in use. It is why the
        // comparison below starts at the second item and why a failed call must leave exactly one
        // item.
        BLIBCSzListPush(&list, "before");
        if (c.realName) {
            ASSERT_EQ(BLIBGroupRealNameGet(c.group, buf, sizeof(buf)), 0);
            EXPECT_STREQ(buf, c.realName);
            // The real name from the first call is the input of the second, and the return value
            // counts only the members added, not the entry that was there before.
            ASSERT_EQ(BRAXGroupListMember(buf, &list), static_cast<int>(c.members.size()));
            std::vector<std::string> got(list->ppItem + 1, list->ppItem + list->nItem);
            EXPECT_EQ(got, c.members);
        } else {
            EXPECT_EQ(BLIBGroupRealNameGet(c.group, buf, sizeof(buf)), -1);
            EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_ROW_NOT_FOUND);
            EXPECT_EQ(BRAXGroupListMember(c.group, &list), -1);
            EXPECT_EQ(list->nItem, 1);
        }
        BLIBCSzListFree(list);
    }
    char small[4];
    // "Users" needs six bytes with its terminator. Four bytes are refused instead of giving a cut
    // name, unlike the host name calls, since a cut group name could not be looked up.
    EXPECT_EQ(BLIBGroupRealNameGet("users", small, sizeof(small)), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(PlatformServicesTest, ApplicationPrivileges)
{
    struct Case {
        const char *name;
        const char *user;
        const char *app;
        int expected;
    } cases[] = {
        {"granted, every privilege", "bob", "photos", 1},
        {"other application", "bob", "video", 0},
        {"granted the named privilege", "carol", "video", 1},
        {"another privilege only", "dave", "video", 0},
        {"wildcard privilege", "erin", "music", 1},
        {"unknown user", "mallory", "photos", 0},
        {"null user", nullptr, "photos", -1},
    };
    // Each line names a user, an application and optionally a privilege. A missing privilege or a
    // * grants every one, so bob and erin pass when asked for "ignore", while dave with only
    // "upload" does not. The line with a single word must not disturb the others.
    WriteFile(kAppPriv, "bob photos\ncarol video ignore\ndave video upload\nerin music *\nbroken\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BLIBAppPrivUserHas(c.user, c.app, "ignore"), c.expected);
    }
    // A missing file means that nobody has a privilege. It gives 0, whereas a null user gives -1.
    Remove(kAppPriv);
    EXPECT_EQ(BLIBAppPrivUserHas("bob", "photos", "ignore"), 0);
}

TEST_F(PlatformServicesTest, PreferenceDirectories)
{
    MakeDir("/usr/brax/var/preference/alice");
    WriteFile("/usr/brax/var/preference/file-user", "not a directory");
    // A user without a directory, or with a plain file in its place, is reported as not found.
    // Names that are empty or would lead out of the preference directory are bad arguments, and so
    // is a buffer that is too small: the path for alice needs 31 bytes with its terminator, and 10
    // are offered.
    struct Case {
        const char *user;
        int cb;
        int expected;
        int err;
    } cases[] = {
        {"alice", 1024, 0, 0},
        {"bob", 1024, -1, BLIBC_ERR_ROW_NOT_FOUND},
        {"file-user", 1024, -1, BLIBC_ERR_ROW_NOT_FOUND},
        {"..", 1024, -1, BLIBC_ERR_BAD_ARG},
        {"../../../etc", 1024, -1, BLIBC_ERR_BAD_ARG},
        {"", 1024, -1, BLIBC_ERR_BAD_ARG},
        {"alice", 10, -1, BLIBC_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + std::to_string(c.cb));
        char buf[1024];
        // The size passed is the one from the table, not the real size of buf, which lets the
        // short-buffer case share the same array.
        ASSERT_EQ(BRAXUserPreferenceDirGet(c.user, buf, c.cb), c.expected);
        if (c.expected == 0)
            EXPECT_STREQ(buf, "/usr/brax/var/preference/alice");
        else
            EXPECT_EQ(BLIBCErrGet(), c.err);
    }
}

// ---------------------------------------------------------------- plug-ins, event log

TEST_F(PlatformServicesTest, PluginReportIsRecorded)
{
    BLIBPLUGIN *h = nullptr;
    ASSERT_EQ(BLIBPluginSDKInit("notification", "notification", &h), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(BLIBPluginSetArg(h, "ID", "1"), 0);
    EXPECT_EQ(BLIBPluginSetArg(h, "KEY", "DiskFull"), 0);
    EXPECT_EQ(BLIBPluginSetArg(h, "PARAMETERS", "{ \"a\": \"x\ty\" }"), 0);
    // A null value is accepted and recorded as an empty one, "VERSION=".
    EXPECT_EQ(BLIBPluginSetArg(h, "VERSION", nullptr), 0);
    // Setting a key again replaces its value but keeps its position, so the record starts its
    // arguments with ID=42 and holds no second ID.
    EXPECT_EQ(BLIBPluginSetArg(h, "ID", "42"), 0);
    // Each action writes one record, and the handle stays usable for the next action until
    // BLIBPluginExit.
    EXPECT_EQ(BLIBPluginAction(5, h), 0);
    EXPECT_EQ(BLIBPluginAction(6, h), 0);
    BLIBPluginExit(h);

    auto lines = Records("/var/log/brax/plugin_report");
    ASSERT_EQ(lines.size(), 2u);
    // The two names from the init call come first, then the action number, then the arguments in
    // the order they were first set. The tab inside the PARAMETERS value is escaped so that it
    // does not start a new field.
    EXPECT_EQ(lines[0], "notification\tnotification\t5\tID=42\tKEY=DiskFull\t"
                        "PARAMETERS={ \"a\": \"x\\ty\" }\tVERSION=");
    EXPECT_EQ(Split(lines[1], '\t')[2], "6");

    // The calls that return a code report a null handle as -1, and BLIBPluginExit must simply
    // accept it.
    EXPECT_EQ(BLIBPluginSetArg(nullptr, "ID", "1"), -1);
    EXPECT_EQ(BLIBPluginAction(5, nullptr), -1);
    BLIBPluginExit(nullptr);
}

TEST_F(PlatformServicesTest, PluginFrameworkCanBeDisabled)
{
    WriteFile("/usr/brax/etc/platform/plugin.conf", "enabled=\"no\"\n");
    // The handle starts with a non-null value so that the check below proves the failed init call
    // cleared it. The pointer is not used for anything else.
    BLIBPLUGIN *h = reinterpret_cast<BLIBPLUGIN *>(this);
    EXPECT_LT(BLIBPluginSDKInit("notification", "notification", &h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(BLIBPluginSDKInit(nullptr, "notification", &h), 0);
    // A refused init must not leave an empty report file behind either.
    EXPECT_FALSE(Exists("/var/log/brax/plugin_report"));
}

TEST_F(PlatformServicesTest, EventLogRecordsEachEvent)
{
    // The line break inside the text must be escaped, or this one event would be read as two
    // records.
    ASSERT_EQ(BRAXLogSet1(1, 3, 0x11100800, "Failed: 550\r\nrelay denied", "", "", ""), 0);
    ASSERT_EQ(BRAXLogSet1(2, 1, 0x1, "second", "a", nullptr, "c"), 0);
    auto lines = Records("/var/log/brax/eventlog");
    ASSERT_EQ(lines.size(), 2u);
    auto f = Split(lines[0], '\t');
    // A record has eight fields: the time, two numbers, the event code, the text and three further
    // strings. The empty strings keep their places, so the count is the same for both events.
    ASSERT_EQ(f.size(), 8u);
    // The time differs on every run, so only its shape is checked and the remaining fields are
    // compared exactly.
    EXPECT_TRUE(std::regex_match(f[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << f[0];
    EXPECT_EQ(std::vector<std::string>(f.begin() + 1, f.end()),
              (std::vector<std::string>{"1", "3", "0x11100800", "Failed: 550\\r\\nrelay denied", "", "", ""}));
    // The comparison starts at the first tab to skip the time. It shows that the code is padded to
    // eight hexadecimal digits, so 0x1 becomes 0x00000001, and that a null string is written as an
    // empty field.
    EXPECT_EQ(lines[1].substr(lines[1].find('\t')), "\t2\t1\t0x00000001\tsecond\ta\t\tc");
    // Only the main text is required; a null there is refused, while a null among the three
    // strings was accepted above.
    EXPECT_EQ(BRAXLogSet1(1, 3, 0, nullptr, "", "", ""), -1);
}

TEST_F(PlatformServicesTest, RecordFilesDoNotFollowPlantedLinks)
{
    WriteFile("/etc/target", "keep\n");
    // The directory has to exist before the link can be placed in it, since no service has written
    // a record in this test yet.
    MakeDir("/var/log/brax");
    ASSERT_EQ(::symlink(P("/etc/target").c_str(), P("/var/log/brax/eventlog").c_str()), 0);
    // The link sits where the event log would be created. The call must fail on opening it, and
    // the last check shows that nothing was appended to the file it points to.
    EXPECT_EQ(BRAXLogSet1(1, 3, 0x11100800, "text", "", "", ""), -1);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_FILE_OPEN);
    EXPECT_EQ(ReadFile("/etc/target"), "keep\n");
}

// ---------------------------------------------------------------- code pages

TEST_F(PlatformServicesTest, Utf8Validation)
{
    // The rejected cases each break a different rule. \xC0\xAF spells "/" in two bytes where one
    // is enough, \xED\xA0\x80 would be the surrogate U+D800, and \xF4\x90\x80\x80 would be
    // U+110000. \xE4 needs two more bytes, so a string ending after \xB8 is incomplete. Null is
    // not valid text, but the empty string is.
    struct Case {
        const char *name;
        const char *text;
        int expected;
    } cases[] = {
        {"empty", "", 1},
        {"ascii", "Failed to send", 1},
        {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", 1},
        {"four bytes", "\xF0\x9F\x93\xA7", 1},
        {"GBK bytes", "\xD6\xD0\xCE\xC4", 0},
        {"overlong slash", "\xC0\xAF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"cut sequence", "ab\xE4\xB8", 0},
        {"stray continuation", "\x80", 0},
        {"null", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BLIBCUnicodeIsUTF8(c.text), c.expected);
    }
}

TEST_F(PlatformServicesTest, CodePageNames)
{
    // Names match in any case. Unknown, empty and null names all give -1, so a caller can test a
    // single value.
    struct Case {
        const char *name;
        int expected;
    } cases[] = {{"chs", 936}, {"CHS", 936}, {"cht", 950}, {"jpn", 932}, {"enu", 1252},
                 {"rus", 1251}, {"xyz", -1}, {"", -1}, {nullptr, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(BLIBCCodepageValueParse(c.name), c.expected);
    }
}

TEST_F(PlatformServicesTest, CodePageConversionToUtf8)
{
    const int chs = BLIBCCodepageValueParse("chs");
    struct Case {
        const char *name;
        int codepage;
        const char *in;
        // This size includes the terminator. Two GBK characters become six bytes of UTF-8 and need
        // seven, so a size of 6 fails; one character of two bytes with a size of 7, which is 3 * 2
        // + 1, has room to spare.
        int cbOut;
        const char *out;  // nullptr: failure with ""
    } cases[] = {
        {"GBK text", chs, "SMTP \xB4\xED\xCE\xF3: \xD6\xD0\xCE\xC4", 64,
         "SMTP \xE9\x94\x99\xE8\xAF\xAF: \xE4\xB8\xAD\xE6\x96\x87"},
        {"three times the length is room enough", chs, "\xD6\xD0", 7, "\xE4\xB8\xAD"},
        {"empty", chs, "", 4, ""},
        {"western", BLIBCCodepageValueParse("enu"), "caf\xE9", 16, "caf\xC3\xA9"},
        {"cut GBK sequence", chs, "ab\xD6", 16, nullptr},
        {"does not fit", chs, "\xD6\xD0\xCE\xC4", 6, nullptr},
        {"unknown code page", 12345, "abc", 16, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        // Filling the buffer with X makes a missing terminator, or a buffer left untouched on
        // failure, show up in the string comparisons.
        std::memset(buf, 'X', sizeof(buf));
        int rc = BLIBCUnicodeStrCPToUTF8(c.codepage, c.in, buf, c.cbOut);
        if (c.out) {
            // On success the return value is the length in bytes without the terminator, not the
            // number of characters: "caf\xE9" gives 5.
            EXPECT_EQ(rc, static_cast<int>(std::strlen(c.out)));
            EXPECT_STREQ(buf, c.out);
        } else {
            EXPECT_EQ(rc, -1);
            // A failed conversion must leave an empty string and not the part already converted,
            // so the cut sequence after "ab" does not yield "ab".
            EXPECT_STREQ(buf, "");
        }
    }
}

}  // namespace
