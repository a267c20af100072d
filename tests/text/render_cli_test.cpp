// braxnotify render against the shipped sample texts.
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "text_fixture.h"

namespace brax::test {
namespace {

// Runs the braxnotify program's render command and checks its exit status, standard output and
// standard error. Each test first puts its texts in place, because the program reads them when it
// starts; Render then puts the subcommand in front of the arguments and returns what the run left
// behind. Status 0 comes with text on standard output, 1 means the tag was not found and 2 a
// command line that was refused.
class RenderCliTest : public TextTest {
protected:
    CliResult Render(std::vector<std::string> args)
    {
        args.insert(args.begin(), "render");
        return RunBraxnotify(args);
    }
};

TEST_F(RenderCliTest, PrintsTheFilledText)
{
    InstallSampleTexts();
    SetInfo({{"product", "DS-420"}});
    CliResult r = Render({"DiskStatusWarning", "%DISKNAME%=Disk 3", "%HOSTNAME%=nas1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Id: 27\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Subject: [nas1] Health warning on Disk 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nDear user,\n\nDisk 3 on nas1 reported a health warning"), std::string::npos) << r.out;
    // Fails on an unfilled pattern and equally on a literal percent sign, so the sample text must
    // not contain one.
    EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
}

TEST_F(RenderCliTest, LanguageAndFileChooseTheStringsFile)
{
    // The two files give TestMail different subjects, so the printed subject shows which file was
    // read.
    WriteFile("/var/cache/texts/ger/mails", "[TestMail]\nSubject: Testnachricht\n");
    WriteFile("/tmp/mails", "[TestMail]\nSubject: from a file\n");
    CliResult lang = Render({"TestMail", "--lang", "ger"});
    ASSERT_EQ(lang.status, 0) << lang.err;
    EXPECT_NE(lang.out.find("Subject: Testnachricht\n"), std::string::npos);
    // The option stands before the tag here and after it above; both orders have to parse.
    CliResult file = Render({"--file", "/tmp/mails", "TestMail"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_NE(file.out.find("Subject: from a file\n"), std::string::npos);
}

TEST_F(RenderCliTest, FailuresAndUsage)
{
    // The unknown tag case needs the English file to exist, since its message names that file as
    // the one searched.
    InstallSampleTexts();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    const std::vector<Case> cases = {
        {"unknown tag", {"NoSuchTag"}, 1,
         "braxnotify: no notification text for NoSuchTag in /usr/brax/braxman/webman/texts/enu/mails\n"},
        {"no tag", {}, 2, "braxnotify: missing TAG\n"},
        {"pair without =", {"TestMail", "DISK"}, 2, "braxnotify: expected PATTERN=VALUE: DISK\n"},
        {"bad language", {"TestMail", "--lang", "en"}, 2, "braxnotify: a language code has three letters: en\n"},
        {"both sources", {"TestMail", "--lang", "enu", "--file", "/tmp/mails"}, 2,
         "braxnotify: give either --lang or --file\n"},
        {"unknown option", {"TestMail", "--fast"}, 2, "braxnotify: unknown option --fast\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CliResult r = Render(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Compares only the start of the error text, so further lines may follow the message. A
        // shorter error text still fails.
        EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err);
    }
    CliResult help = Render({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: braxnotify render TAG"), std::string::npos);
}

}  // namespace
}  // namespace brax::test
