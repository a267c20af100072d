// The refresh tool's stand-in publishes the token file in the shared /tmp:
// a link planted at its name, also one planted while it runs, must not make
// it write through the link.
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "brax_test.h"

namespace brax::test {
namespace {

class RefreshTokenStandinTest : public RootTest {
protected:
    static constexpr const char *kTool = "/usr/brax/bin/notification_refresh_token";
    static constexpr const char *kPrepared = "/var/standins/braxsmtpoauth.conf";
    static constexpr const char *kPublished = "/tmp/braxsmtpoauth.conf";

    int Run(const std::string &pathPrefix = "")
    {
        // The prefix goes in front of the existing PATH, so a program in that directory is found
        // before the system's one of the same name.
        std::string cmd = (pathPrefix.empty() ? "" : "PATH='" + pathPrefix + "':\"$PATH\" ") + "'" + P(kTool) + "'";
        int status = std::system(cmd.c_str());
        // A shell that did not exit normally gives -1, which no expected status matches.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> TmpNames() const
    {
        std::vector<std::string> names;
        DIR *d = ::opendir(P("/tmp").c_str());
        if (!d)
            return names;
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }
};

TEST_F(RefreshTokenStandinTest, PublishesThroughNoPlantedLink)
{
    const std::string token = "smtp_access_token=\"c2VjcmV0\"\n";
    struct Case {
        const char *name;
        bool linkBefore, linkWhileRunning;
    } cases[] = {
        {"no link", false, false},
        {"link planted at the name", true, false},
        {"link planted after an old file is removed", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so the last case's link and its fake rm have to go first.
        Remove("/tmp");
        Remove("/fakebin");
        InstallStandin("notification_refresh_token", kTool);
        WriteFile(kPrepared, token, 0600);
        WriteFile("/victim", "root file\n", 0644);
        MakeDir("/tmp", 01777);
        WriteFile(kPublished, "old\n", 0600);
        std::string prefix;
        if (c.linkBefore) {
            Remove(kPublished);
            ASSERT_EQ(::symlink(P("/victim").c_str(), P(kPublished).c_str()), 0);
        }
        if (c.linkWhileRunning) {
            // Another user wins the race right after a removal of the old file.
            InstallProgram("/fakebin/rm", "/bin/rm \"$@\"\nln -s '" + P("/victim") + "' '" + P(kPublished) + "'");
            // The fake rm calls /bin/rm by its full path, so it does not find itself through this
            // PATH, and then puts the link where the old file was.
            prefix = P("/fakebin");
        }

        EXPECT_EQ(Run(prefix), 0);
        EXPECT_EQ(ReadFile("/victim"), "root file\n");
        struct stat st;
        // lstat looks at the name itself. With stat, a link to the victim would pass as a regular
        // file.
        ASSERT_EQ(::lstat(P(kPublished).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile(kPublished), token);
        EXPECT_EQ(TmpNames(), std::vector<std::string>{"braxsmtpoauth.conf"}) << "no temporary file left";
    }
}

TEST_F(RefreshTokenStandinTest, NothingPreparedFailsAndLeavesTmpAlone)
{
    InstallStandin("notification_refresh_token", kTool);
    MakeDir("/tmp", 01777);
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(TmpNames().empty());
}

}  // namespace
}  // namespace brax::test
