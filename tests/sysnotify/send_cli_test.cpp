// braxnotify send and desktop list: exit codes, the summary line and the
// stored desktop row.
#include "dispatch_fixture.h"

namespace brax::test {
namespace {

TEST_F(DispatchTest, SendCommand)
{
    InstallDesktopStandin();
    CliResult r = RunBraxnotify({"send", "DiskStatusWarning", "%DISKNAME%=Disk 3", "%DATE%=2026-12-24",
                                 "%TIME%=03:00", "--blocking", "--filter", "sms,mail"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The send id first (16 hexadecimal digits), as history --send takes it.
    ASSERT_EQ(r.out.compare(0, 5, "send "), 0) << r.out;
    // "send " fills positions 0 to 4 and sixteen digits fill 5 to 20, so the first other
    // character, the newline, must be at 21.
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef", 5), 21u) << r.out;
    EXPECT_EQ(r.out.substr(21), "\ndesktop @administrators: sent at done\nSYSNOTIFY: [DiskStatusWarning] was sent to desktop\n");
    EXPECT_TRUE(TmpLeft().empty());

    r = RunBraxnotify({"desktop", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // %HOSTNAME% and %OSNAME% were not on the command line; they are added on the way. The value
    // of --filter is stored among the params, as FILTER_SETTING.
    EXPECT_EQ(r.out, "1\t0\t{\"params\":{\"%DATE%\":\"2026-12-24\",\"%DISKNAME%\":\"Disk 3\",\"%HOSTNAME%\":\"" +
                         Host() + "\",\"%OSNAME%\":\"HXM\",\"%TIME%\":\"03:00\",\"FILTER_SETTING\":\"sms,mail\"},"
                                  "\"tag\":\"DiskStatusWarning\",\"target\":\"@administrators\"}\n");

    // Without --blocking only the send id is printed; a directory of the caller's own.
    WriteFile("/opt/pkg/texts/enu/mails", "[PkgDone]\nSubject: Done\nDone.\n");
    r = RunBraxnotify({"send", "PkgDone", "--dir", "/opt/pkg/texts"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Sixteen digits and the newline make 17, so a summary line printed by mistake would show in
    // the size.
    EXPECT_EQ(r.out.size(), 17u) << r.out;
    EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), 16u) << r.out;
    EXPECT_EQ(Reports().size(), 2u);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    // Status 2 is for a command line that cannot be read, 1 for a well-formed send whose tag has
    // no text. "=x" is refused because the pattern before the equals sign is empty.
    const Case cases[] = {
        {{"send"}, 2, "missing TAG"},
        {{"send", "TestMail", "novalue"}, 2, "not PATTERN=VALUE: novalue"},
        {{"send", "TestMail", "=x"}, 2, "not PATTERN=VALUE: =x"},
        {{"send", "TestMail", "--filter"}, 2, "--filter"},
        {{"send", "TestMail", "--bogus"}, 2, "--bogus"},
        {{"send", "NoSuchTag", "--blocking"}, 1,
         "braxnotify: no notification text for NoSuchTag in /usr/brax/braxman/webman/texts/enu/mails\n"},
        {{"send", "NoSuchTag"}, 1, "braxnotify: no notification text for NoSuchTag in /usr/brax/braxman/webman/texts/enu/mails\n"},
        {{"send", "NoSuchTag", "--dry-run"}, 1,
         "braxnotify: no notification text for NoSuchTag in /usr/brax/braxman/webman/texts/enu/mails\n"},
        {{"desktop", "show"}, 2, "expected: desktop list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        r = RunBraxnotify(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A failed send prints no id, so a caller that reads standard output cannot take one from
        // it.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace brax::test

namespace brax::test {
namespace {

TEST_F(DispatchTest, DesktopStandinKeepsEveryOption)
{
    InstallDesktopStandin();
    const char *prog = "/usr/brax/bin/braxhxmnotify";
    // --fn comes after two positional arguments and is still read as an option. Params that do not
    // parse as JSON are kept as a plain string.
    EXPECT_EQ(BLIBCExec(prog, "-e", "false", "-p", "html", "-c", "App.Cls", "root", "Tag1", "--fn", "App.Fn",
                        "not json", nullptr),
              0);
    // With two members in the group, the single call below stores two rows: number 2 for root and
    // number 3 for nobody, user id 65534.
    WriteFile("/usr/brax/etc/platform/groups", "administrators=\"root,nobody\"\n");
    EXPECT_EQ(BLIBCExec(prog, "@administrators", "Tag2", "{\"%PASSWORD%\":\"x\"}", nullptr), 0);
    // Two positional arguments, or an option without its value, give status 2 and add no row: the
    // list below ends at 3.
    EXPECT_EQ(BLIBCExec(prog, "only", "two", nullptr), 2);
    EXPECT_EQ(BLIBCExec(prog, "-p", nullptr), 2);

    CliResult r = RunBraxnotify({"desktop", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\t0\t{\"className\":\"App.Cls\",\"fn\":\"App.Fn\",\"htmlEncode\":false,\"mailType\":\"html\","
                     "\"params\":\"not json\",\"tag\":\"Tag1\",\"target\":\"root\"}\n"
                     "2\t0\t{\"params\":{\"%PASSWORD%\":\"********\"},\"tag\":\"Tag2\",\"target\":\"@administrators\"}\n"
                     "3\t65534\t{\"params\":{\"%PASSWORD%\":\"********\"},\"tag\":\"Tag2\",\"target\":\"@administrators\"}\n");
}

}  // namespace
}  // namespace brax::test
