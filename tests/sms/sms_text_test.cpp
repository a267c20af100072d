// SMS texts: the tag's subject lines converted for a provider, the
// temporary file of the conversion, and the api_id replacement.
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sms_fixture.h"

namespace brax::test {
namespace {

// Checks how a tag's subject lines become the text of an SMS, by writing small strings files into
// the test root and calling the library directly. SetUp supplies the system values that replace
// names such as %HOSTNAME%; most tests then go through Convert, which also makes sure that no
// temporary file stays behind. Tests of buffers and bad arguments call the library function
// themselves, since Convert folds all failures into one string. The last two tests cover replacing
// the api_id in a provider's stored URL and template.
class SmsTextTest : public SmsTest {
protected:
    void SetUp() override
    {
        SmsTest::SetUp();
        WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=nas1.example.com\nserial=1830ABC\n");
        WriteFile("/usr/brax/etc/platform/interfaces", "eth0 2 192.168.1.5 255.255.255.0\n");
        WriteFile("/etc/braxinfo.conf", "mailfrom=\"ACME\"\nos_name=\"HXM-OS\"\nproduct=\"Box9\"\n");
        temp_ = "/tmp/tempSMS." + std::to_string(getpid());
    }

    // Runs the conversion; the text, or "<fail>".
    std::string Convert(const std::string &mails, const char *tag, const char *sep, const char *lang = "enu",
                        const char *textDir = nullptr, SzHash **pp = nullptr, int cbOut = 1024)
    {
        // Empty mails means that the test has already written its strings file, or wants none.
        // Otherwise the file always goes under enu, whatever lang says, so a test for another
        // language has to write its own.
        if (!mails.empty())
            WriteFile(textDir ? std::string(textDir) + "enu/mails" : std::string("/var/cache/texts/enu/mails"),
                      mails);
        // Filled with X so that a text without its closing NUL shows up as trailing X. The buffer
        // has 1024 bytes, so cbOut must not be larger.
        std::string out(1024, 'X');
        int ret = BRAXSmsReadByTagAndConvert(lang, tag, sep, out.data(), cbOut, pp, textDir);
        // Checked before the result is looked at, so that failed conversions are covered too.
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{}) << "temporary file left behind";
        if (ret != 0)
            return "<fail>";
        return out.c_str();
    }

    // Temporary files of conversions of this process left in /tmp.
    std::vector<std::string> TempFilesLeft() const
    {
        std::vector<std::string> left;
        // For process 42 the prefix is "tempSMS.42.". The final dot keeps out the bare name in
        // temp_, which one test occupies on purpose, and the files of process 421.
        std::string prefix = temp_.substr(temp_.rfind('/') + 1) + ".";
        if (DIR *d = ::opendir(P("/tmp").c_str())) {
            while (const dirent *de = ::readdir(d))
                if (std::string(de->d_name).compare(0, prefix.size(), prefix) == 0)
                    left.push_back(de->d_name);
            ::closedir(d);
        }
        return left;
    }

    // The name a conversion of this process once used, which a local user
    // could plant a file or a link at.
    std::string temp_;
};

// A section runs from its tag to the next line that is exactly a bracketed name. A header followed
// by CR starts the wanted section but does not end it, hence "ab" in one case and "x+y" with its
// CR in another. Several subjects are joined with nothing between them, and the separator replaces
// spaces only. The NUL case passes its length, 17, because a string built from the literal alone
// would stop at the NUL.
TEST_F(SmsTextTest, TextCases)
{
    struct Case {
        const char *name;
        std::string mails;
        const char *tag, *sep, *expected;
    } cases[] = {
        {"host name cut, spaces replaced", "[TestMail]\nSubject: Test from %HOSTNAME%\n", "TestMail", "+",
         "Test+from+nas1"},
        {"two subject lines", "[T]\nSubject: one\nbody\nSubject: two\n", "T", " ", "onetwo"},
        {"empty separator removes spaces", "[T]\nSubject: a b  c\n", "T", "", "abc"},
        {"subject inside a line", "[T]\nTitle: x Subject: hi there\n", "T", "_", "hi_there"},
        {"no subject line", "[T]\nTitle: nothing\n", "T", "+", ""},
        {"section ends at next header", "[T]\nSubject: a\n[U]\nSubject: b\n", "T", "+", "a"},
        {"header with CR stays inside", "[T]\nSubject: a\n[U]\r\nSubject: b\n", "T", "+", "ab"},
        {"bracket line with text stays inside", "[T]\n[x] more\nSubject: c\n", "T", "+", "c"},
        {"the first section of the tag", "[A]\nSubject: no\n[T]\nSubject: yes\n[T]\nSubject: again\n", "T", "+",
         "yes"},
        {"last line without newline", "[T]\nSubject: end", "T", "+", "end"},
        {"system values", "[T]\nSubject: %COMPANY_NAME% %OSNAME% %HARBOX% %HOST_SN% %IP_ADDR% %HTTP_URL%\n", "T",
         " ", "ACME HXM-OS Box9 1830ABC 192.168.1.5 http://192.168.1.5:5000/"},
        {"CR LF strings file keeps the CR", "[T]\r\nSubject: x y\r\n", "T", "+", "x+y\r"},
        {"NUL byte in a subject", std::string("[T]\nSubject: a\0b\n", 17), "T", "+", "a"},
        {"tag differing in case", "[TestMail]\nSubject: x\n", "testmail", "+", "<fail>"},
        {"strings file without the tag", "[Other]\nSubject: x\n", "TestMail", "+", "<fail>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        EXPECT_EQ(c.expected, Convert(c.mails, c.tag, c.sep));
        // A missing tag is an error, whereas a section without a subject line is a success with an
        // empty text. The log was cleared for this case, so the message found is its own.
        if (std::string(c.expected) == "<fail>") {
            EXPECT_TRUE(LogHas(std::string("Failed to read SMS message tag [") + c.tag + "].", "err"));
        }
    }
}

TEST_F(SmsTextTest, DateAndTimeFormats)
{
    // The clock moves, so only the shape is checked: 10 characters of date, the separator in place
    // of the space, and 8 of time make 19. The slashes are at 4 and 7, the colons at 13 and 16.
    std::string text = Convert("[T]\nSubject: %DATE% %TIME%\n", "T", "|");
    ASSERT_EQ(19u, text.size()) << text;
    EXPECT_EQ('/', text[4]);
    EXPECT_EQ('/', text[7]);
    EXPECT_EQ('|', text[10]);
    EXPECT_EQ(':', text[13]);
    EXPECT_EQ(':', text[16]);
}

TEST_F(SmsTextTest, StringsDirectories)
{
    WriteFile("/var/cache/texts/ger/mails", "[T]\nSubject: deutsch\n");
    EXPECT_EQ("deutsch", Convert("", "T", " ", "ger"));
    WriteFile("/usr/brax/etc/notification/mails", "[T]\nSubject: custom\n");
    EXPECT_EQ("custom", Convert("", "T", " ", "ger", "/usr/brax/etc/notification/"));
    // The German file is bait: with this directory the enu text is used although ger is asked for.
    // In the custom directory above, mails lies directly in it, with no language level.
    WriteFile("/opt/texts/ger/mails", "[T]\nSubject: deutsch\n");
    EXPECT_EQ("english", Convert("[T]\nSubject: english\n", "T", " ", "ger", "/opt/texts/"));
    ClearLog();
    EXPECT_EQ("<fail>", Convert("", "T", " ", "fre"));
    EXPECT_TRUE(LogHas("Failed to open /var/cache/texts/fre/mails. (No such file or directory)", "err"));
}

TEST_F(SmsTextTest, CallersMap)
{
    // The caller's map is both input and output. Its own %DISK% and %HOST_SN% are used as given,
    // %COMPANY_NAME% is overwritten with the system's value, and %HOSTNAME% is trimmed in place
    // from " .box7.lan" to "box7". Spaces are replaced after the values are put in, so "Disk 3"
    // becomes "Disk_3". The map still belongs to the caller, who reads the added values from it
    // and frees it.
    SzHash *h = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&h, "%HOST_SN%", "MINE");
    BLIBCSzHashSetValue(&h, "%COMPANY_NAME%", "lost");
    BLIBCSzHashSetValue(&h, "%HOSTNAME%", " .box7.lan");
    BLIBCSzHashSetValue(&h, "%DISK%", "Disk 3");
    EXPECT_EQ("Disk_3:Disk_3_on_box7_MINE_ACME",
              Convert("[T]\nSubject: %DISK%:%DISK% on %HOSTNAME% %HOST_SN% %COMPANY_NAME%\n", "T", "_", "enu",
                      nullptr, &h));
    EXPECT_STREQ("MINE", BLIBCSzHashGetValue(h, "%HOST_SN%"));
    EXPECT_STREQ("ACME", BLIBCSzHashGetValue(h, "%COMPANY_NAME%"));
    EXPECT_STREQ("box7", BLIBCSzHashGetValue(h, "%HOSTNAME%"));
    EXPECT_STREQ("HXM-OS", BLIBCSzHashGetValue(h, "%OSNAME%"));
    EXPECT_STREQ("192.168.1.5", BLIBCSzHashGetValue(h, "%IP_ADDR%"));
    EXPECT_STREQ("http://192.168.1.5:5000/", BLIBCSzHashGetValue(h, "%HTTP_URL%"));
    EXPECT_NE(nullptr, BLIBCSzHashGetValue(h, "%DATE%"));
    EXPECT_NE(nullptr, BLIBCSzHashGetValue(h, "%TIME%"));
    BLIBCSzHashFree(h);
}

TEST_F(SmsTextTest, SystemValueFallBacks)
{
    Remove("/etc/braxinfo.conf");
    Remove("/usr/brax/etc/platform/identity.conf");
    WriteFile("/usr/brax/etc/platform/interfaces", "eth0 2\neth1 2 0.0.0.0\neth2 2 10.0.0.2 255.0.0.0\n");
    EXPECT_EQ("Har Box HXM HarBox Unknown SN 10.0.0.2",
              Convert("[T]\nSubject: %COMPANY_NAME% %OSNAME% %HARBOX% %HOST_SN% %IP_ADDR%\n", "T", " "));

    // A file that exists but lacks the company name gives an empty value, not the built-in name
    // used when the file is missing. The brackets make the empty values visible.
    WriteFile("/etc/braxinfo.conf", "other=\"1\"\n");
    WriteFile("/usr/brax/etc/platform/interfaces", "");
    EXPECT_EQ("[][][]", Convert("[T]\nSubject: [%COMPANY_NAME%][%IP_ADDR%][%HTTP_URL%]\n", "T", " "));
}

TEST_F(SmsTextTest, AddressesOfAtMostEightInterfaces)
{
    // Nine interfaces get the addresses ending in 100 to 108, and the ninth must be dropped. An
    // address of 15 characters plus ", " is 17, so eight take 8 * 17 - 2 = 134; a URL has 28, so
    // eight take 8 * 30 - 2 = 238. The lists are read from the map because the text uses neither.
    std::string ifs;
    for (int i = 0; i < 9; ++i)
        ifs += "eth" + std::to_string(i) + " 2 192.168.100." + std::to_string(100 + i) + " 255.255.255.0\n";
    WriteFile("/usr/brax/etc/platform/interfaces", ifs);
    SzHash *h = BLIBCSzHashAlloc(512);
    EXPECT_EQ("x", Convert("[T]\nSubject: x\n", "T", " ", "enu", nullptr, &h));
    std::string ips = BLIBCSzHashGetValue(h, "%IP_ADDR%");
    std::string urls = BLIBCSzHashGetValue(h, "%HTTP_URL%");
    EXPECT_EQ(8 * 17u - 2, ips.size()) << ips;
    EXPECT_EQ(0u, ips.find("192.168.100.100, 192.168.100.101, "));
    EXPECT_EQ(std::string::npos, ips.find("192.168.100.108"));
    EXPECT_EQ(8 * 30u - 2, urls.size()) << urls;
    EXPECT_EQ(0u, urls.find("http://192.168.100.100:5000/, http://192.168.100.101:5000/, "));
    EXPECT_EQ("http://192.168.100.107:5000/", urls.substr(urls.size() - 28));
    BLIBCSzHashFree(h);
}

TEST_F(SmsTextTest, OutputBuffer)
{
    WriteFile("/var/cache/texts/enu/mails", "[T]\nSubject: abcdefgh\n");
    // Five bytes leave room for four characters and the closing NUL, and a text cut to fit is
    // still a success.
    char out[5] = "ZZZZ";
    ASSERT_EQ(0, BRAXSmsReadByTagAndConvert("enu", "T", " ", out, sizeof(out), nullptr, nullptr));
    EXPECT_STREQ("abcd", out);

    // The cut never ends inside a character.
    WriteFile("/var/cache/texts/enu/mails", "[T]\nSubject: abcdefgh\n[U]\nSubject: abc\xC3\xA9\n");
    // Four bytes would take abc and the first half of the two-byte character C3 A9, so the cut
    // moves back to abc.
    ASSERT_EQ(0, BRAXSmsReadByTagAndConvert("enu", "U", " ", out, sizeof(out), nullptr, nullptr));
    EXPECT_STREQ("abc", out);

    ClearLog();
    // The log tells how far each bad call got. Without an output buffer or size the text is
    // already in the temporary file and only reading it back fails, so this is where a leftover
    // file would show. A null language or tag fails earlier, while the tag is read, and a null
    // separator during the conversion.
    EXPECT_EQ(-1, BRAXSmsReadByTagAndConvert("enu", "T", " ", out, 0, nullptr, nullptr));
    EXPECT_TRUE(LogHas("Bad parameter.", "err"));
    EXPECT_TRUE(LogHas("Failed to get SMS message content from temp file.", "err"));
    EXPECT_EQ(-1, BRAXSmsReadByTagAndConvert("enu", "T", " ", nullptr, 10, nullptr, nullptr));
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});

    ClearLog();
    EXPECT_EQ(-1, BRAXSmsReadByTagAndConvert(nullptr, "T", " ", out, sizeof(out), nullptr, nullptr));
    EXPECT_TRUE(LogHas("Bad parameter.", "err"));
    EXPECT_TRUE(LogHas("Failed to read SMS message tag [T].", "err"));
    EXPECT_EQ(-1, BRAXSmsReadByTagAndConvert("enu", nullptr, " ", out, sizeof(out), nullptr, nullptr));

    ClearLog();
    EXPECT_EQ(-1, BRAXSmsReadByTagAndConvert("enu", "T", nullptr, out, sizeof(out), nullptr, nullptr));
    EXPECT_TRUE(LogHas("Failed to convert SMS message.", "err"));
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
}

TEST_F(SmsTextTest, PlantedFileOrLinkCannotBlockTheConversion)
{
    WriteFile("/var/cache/texts/enu/mails", "[T]\nSubject: secret text\n");
    WriteFile("/etc/victim", "untouched\n");
    struct Plant {
        const char *name;
        bool link;
    } plants[] = {{"symbolic link", true}, {"regular file", false}};
    for (const auto &p : plants) {
        SCOPED_TRACE(p.name);
        // Writing through the link would change /etc/victim, which is why that file is compared
        // afterwards. The conversion has to succeed under another name and log nothing.
        if (p.link)
            ASSERT_EQ(0, ::symlink(P("/etc/victim").c_str(), P(temp_).c_str()));
        else
            WriteFile(temp_, "planted\n", 0666);
        ClearLog();
        char out[64] = "";
        EXPECT_EQ(0, BRAXSmsReadByTagAndConvert("enu", "T", "+", out, sizeof(out), nullptr, nullptr));
        EXPECT_STREQ("secret+text", out);
        EXPECT_TRUE(LogLines().empty());
        EXPECT_EQ("untouched\n", ReadFile("/etc/victim"));
        // lstat looks at the link itself; stat would follow it to the victim and could not tell
        // whether the link is still there.
        struct stat st {};
        ASSERT_EQ(0, ::lstat(P(temp_).c_str(), &st)) << "someone else's file is not removed";
        EXPECT_EQ(p.link, S_ISLNK(st.st_mode));
        if (!p.link) {
            EXPECT_EQ("planted\n", ReadFile(temp_));
        }
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string>{});
        // Both rounds use the same name. With the link still in place, the next WriteFile would go
        // through it into the victim.
        Remove(temp_);
    }
}

TEST_F(SmsTextTest, ReplaceApiId)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    ASSERT_EQ(0, BRAXSmsProviderSetApiKey("clickatell", "KEEP-ME"));
    // The order matters, as the second case works on the result of the first: the id grows to 12
    // characters and then shrinks to 2. What follows it, from &to= on, must survive both, in the
    // url with its sample values and in the template with its placeholders.
    struct Case {
        const char *name;
        int (*fn)(const char *, const char *);
        const char *id;
    } cases[] = {{"version 1 longer id", BRAXSmsTemplateReplaceApiId, "123456789012"},
                 {"version 2 shorter id", BRAXSmsTemplateReplaceApiId_v2, "77"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, c.fn("clickatell", c.id));
        auto s = SectionOf(kConf, "clickatell");
        EXPECT_EQ("https://api.clickatell.com/http/sendmsg?user=TestUser&password=DemoPhrase12&api_id=" +
                      std::string(c.id) + "&to=886123456789&text=Hello world",
                  s["url"]);
        EXPECT_EQ("https://api.clickatell.com/http/sendmsg?user=@@USER@@&password=@@PASS@@&api_id=" +
                      std::string(c.id) + "&to=@@PHONE@@&text=@@TEXT@@",
                  s["template"]);
        EXPECT_EQ("get", s["req_method"]);
    }
    // The key set at the start must outlive both replacements. The provider returned here is the
    // caller's to free, with the _v2 function.
    BRAXSMSPROVIDER_V2 *p = BRAXSmsProviderGet_v2("clickatell");
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("KEEP-ME", p->szApiKey);
    BRAXSmsProviderFree_v2(p);
}

TEST_F(SmsTextTest, ReplaceApiIdFailures)
{
    WriteDefaults();
    ASSERT_EQ(0, SmsDefConfCreate());
    // Every refused call must leave the settings file exactly as it is here, whether the provider,
    // the id or an argument is at fault.
    std::string before = ReadFile(kConf);
    EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId("clickatell-2017", "1234"));
    EXPECT_TRUE(LogHas("Failed to Get Api_id: [1234][0x2000 sms_provider_set:", "err"));
    EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId_v2("nope", "1234"));
    EXPECT_TRUE(LogHas("Failed to get sms provider [nope] configuration!! braxerr=[0x2200]", "err"));
    EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId(nullptr, "1"));
    EXPECT_TRUE(LogHas("Invaild Argument (((void *)0) != szProvider)=[0]", "err"));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());
    EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId_v2("clickatell", nullptr));
    EXPECT_TRUE(LogHas("Invaild Argument (NULL != szApiId)=[0]", "err"));
    EXPECT_EQ(before, ReadFile(kConf));

    // An api_id that is present but empty in the url cannot be replaced, and the call fails. The
    // file is written anew for this, so the copy to compare with has to be taken again.
    WriteFile(kConf, Section("braxsms", ConfPairs()) +
                         Section("acme", With(ProviderPairs(), "url", "https://x/?api_id=&to=1")));
    before = ReadFile(kConf);
    EXPECT_EQ(-1, BRAXSmsTemplateReplaceApiId("acme", "99"));
    EXPECT_TRUE(LogHas("Failed to replace [acme] URL.[0x0D00", "err"));
    EXPECT_EQ(before, ReadFile(kConf));
}

}  // namespace
}  // namespace brax::test
