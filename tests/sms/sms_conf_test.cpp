// SMS settings and providers: readers, writers, the built-in catalogue,
// the provider list and the merged record.
#include <climits>
#include <cstring>
#include <memory>

#include "sms_fixture.h"

namespace brax::test {
namespace {

// Checks the life of the SMS settings file: creating it with the built-in providers, reading
// settings and providers through both record versions, writing them back, and merging them into
// one record for sending. Tests build a file from key and value pairs, drop or change a key, and
// then compare the records, the error code, the log and sometimes the raw text of the file.
// Records handed out by the readers belong to the caller, so Own holds them and ConfDel picks the
// matching free call by pointer type. BRAXSMS records are filled in place and freed by hand.
struct ConfDel {
    // The argument type selects the overload, so a further record type needs one of its own here
    // before Own can hold it.
    void operator()(BRAXSMSCONF *p) const { BRAXSmsConfFree(p); }
    void operator()(BRAXSMSCONF_V2 *p) const { BRAXSmsConfFree_v2(p); }
    void operator()(BRAXSMSPROVIDER *p) const { BRAXSmsProviderFree(p); }
    void operator()(BRAXSMSPROVIDER_V2 *p) const { BRAXSmsProviderFree_v2(p); }
    void operator()(SzList *p) const { BLIBCSzListFree(p); }
};
// unique_ptr skips the deleter for a null pointer, so the null result of a failed reader can be
// wrapped like any other.
template <class T>
using Own = std::unique_ptr<T, ConfDel>;

// Copies the entries into strings, which therefore outlive the list. The list stays with the
// caller, and a null one gives an empty vector.
std::vector<std::string> Names(SzList *list)
{
    std::vector<std::string> v;
    for (int i = 0; list && i < list->nItem; ++i)
        v.push_back(BLIBCSzListGet(list, i));
    return v;
}

TEST_F(SmsTest, EveryReaderCreatesTheMissingSettingsFile)
{
    WriteDefaults();
    // The lambdas capture nothing and so convert to plain function pointers; each one frees what
    // it read before it returns.
    struct Reader {
        const char *name;
        bool (*read)();
    } readers[] = {
        {"ConfGet", [] { return Own<BRAXSMSCONF>(BRAXSmsConfGet()) != nullptr; }},
        {"ConfGet_v2", [] { return Own<BRAXSMSCONF_V2>(BRAXSmsConfGet_v2()) != nullptr; }},
        {"IsEnabled", [] { return BRAXSmsIsEnabled() == 0; }},
        {"ProviderGet", [] { return Own<BRAXSMSPROVIDER>(BRAXSmsProviderGet("clickatell")) != nullptr; }},
        {"ProviderEnum", [] { return Own<SzList>(BRAXSmsProviderEnum()) != nullptr; }},
        {"SmsGet", [] {
             // Zeroed first, because the free call runs even if the read failed.
             BRAXSMS sms{};
             bool ok = BRAXSmsGet(&sms) == 0;
             BRAXSmsFree(&sms);
             return ok;
         }},
    };
    for (const auto &r : readers) {
        SCOPED_TRACE(r.name);
        // Removed before every reader, so each has to create the file by itself and cannot profit
        // from the one before.
        Remove(kConf);
        EXPECT_TRUE(r.read());
        EXPECT_EQ((std::vector<std::string>{"braxsms", "clickatell", "clickatell-2017", "SendinBlue-v3"}),
                  Sections(kConf));
    }
    // The values a new file starts with: sending is off, the interval is 0, clickatell is selected
    // and the remaining texts are empty.
    Own<BRAXSMSCONF_V2> conf(BRAXSmsConfGet_v2());
    ASSERT_TRUE(conf);
    EXPECT_EQ(0, conf->enabled);
    EXPECT_EQ(0, conf->interval);
    EXPECT_STREQ("clickatell", conf->szServer);
    for (const char *s : {conf->szUser, conf->szPasswd, conf->szPhone1Code, conf->szPhone1Num,
                          conf->szPhone2Code, conf->szPhone2Num, conf->szSender})
        EXPECT_STREQ("", s);
    // Fixes the layout in the file: a tab, the key, and the value in double quotes.
    EXPECT_NE(std::string::npos, ReadFile(kConf).find("\tserver=\"clickatell\"\n"));
}

TEST_F(SmsTest, BuiltInProvidersAreExactlyTheCatalogue)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    struct Expected {
        const char *name, *method, *header, *param, *sep, *tmpl, *url;
    } expected[] = {
        {"clickatell", "get", "", "", " ",
         "https://api.clickatell.com/http/sendmsg?user=@@USER@@&password=@@PASS@@&api_id=5907761&to=@@PHONE@@"
         "&text=@@TEXT@@",
         "https://api.clickatell.com/http/sendmsg?user=TestUser&password=DemoPhrase12&api_id=5907761"
         "&to=886123456789&text=Hello world"},
        {"clickatell-2017", "get", "", "", "+",
         "https://platform.clickatell.com/messages/http/send?apiKey=@@APIKEY@@&to=@@PHONE@@&content=@@TEXT@@",
         "https://platform.clickatell.com/messages/http/send?apiKey=APIKEY&to=phoneNumber&content=Hello world"},
        {"SendinBlue-v3", "post", "api-key:@@APIKEY@@\r",
         "{\"sender\":\"@@SENDER@@\",\"recipient\":\"@@PHONE@@\",\"content\":\"@@TEXT@@\"}", " ",
         "https://api.sendinblue.com/v3/transactionalSMS/sms", "https://api.sendinblue.com/v3/transactionalSMS/sms"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        auto section = SectionOf(kConf, e.name);
        // Eight of the nine keys are compared below; the count also catches one that is missing or
        // was added.
        EXPECT_EQ(9u, section.size());
        EXPECT_EQ(e.sep, section["sepchar"]);
        EXPECT_EQ(e.url, section["url"]);
        EXPECT_EQ(e.tmpl, section["template"]);
        EXPECT_EQ("443", section["port"]);
        EXPECT_EQ("yes", section["needssl"]);
        EXPECT_EQ(e.method, section["req_method"]);
        EXPECT_EQ(e.header, section["req_header"]);
        EXPECT_EQ(e.param, section["req_param"]);
        // The same section read through the API: "443" becomes a number, "yes" becomes 1, and a
        // new provider has an empty API key.
        Own<BRAXSMSPROVIDER_V2> p(BRAXSmsProviderGet_v2(e.name));
        ASSERT_TRUE(p);
        EXPECT_STREQ("", p->szApiKey);
        EXPECT_EQ(443, p->port);
        EXPECT_EQ(1, p->needSSL);
    }
    // Creating the settings again must succeed and leave a complete file identical byte for byte.
    std::string before = ReadFile(kConf);
    EXPECT_EQ(0, SmsDefConfCreate()) << "the file is complete already";
    EXPECT_EQ(before, ReadFile(kConf));
}

TEST_F(SmsTest, SettingsReaderTable)
{
    // Only the exact text yes enables sending, so Yes and 1 read as 0. The interval takes leading
    // digits: 7min gives 7, abc and an empty text give 0, and a number too large gives INT_MAX. A
    // missing sender is tolerated and reads as empty, but a password that does not decrypt makes
    // both versions fail.
    struct Case {
        const char *name;
        Pairs pairs;
        bool v1, v2;
        int enabled, interval;
        const char *sender, *log, *level;
    } cases[] = {
        {"complete", ConfPairs(), true, true, 1, 15, "NAS", nullptr, nullptr},
        {"enable Yes is off", With(ConfPairs(), "sms_enable", "Yes"), true, true, 0, 15, "NAS", nullptr, nullptr},
        {"enable 1 is off", With(ConfPairs(), "sms_enable", "1"), true, true, 0, 15, "NAS", nullptr, nullptr},
        {"interval letters", With(ConfPairs(), "interval", "abc"), true, true, 1, 0, "NAS", nullptr, nullptr},
        {"interval leading digits", With(ConfPairs(), "interval", "7min"), true, true, 1, 7, "NAS", nullptr,
         nullptr},
        {"interval empty", With(ConfPairs(), "interval", ""), true, true, 1, 0, "NAS", nullptr, nullptr},
        {"interval huge", With(ConfPairs(), "interval", "99999999999999"), true, true, 1, INT_MAX, "NAS", nullptr,
         nullptr},
        {"no sender", Without(ConfPairs(), "sender"), true, true, 1, 15, "",
         "Fail to get key [sender] from /usr/brax/etc/braxsms.conf, rollback to v1", "debug"},
        {"tampered password", With(ConfPairs(), "passwd", "not-a-cipher"), false, false, 0, 0, nullptr,
         "BLIBCCryptSzDecrypt failed", "debug"},
        {"clear password", With(ConfPairs(), "passwd", "pw"), false, false, 0, 0, nullptr,
         "BLIBCCryptSzDecrypt failed", "debug"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConf, Section("braxsms", c.pairs));
        ClearLog();
        // Both versions read the same file before the log is checked, so the expected line may
        // come from either.
        Own<BRAXSMSCONF> v1(BRAXSmsConfGet());
        Own<BRAXSMSCONF_V2> v2(BRAXSmsConfGet_v2());
        // Stops the test on a mismatch, which keeps the checks below from using a null record.
        // They use v1 after testing only c.v2, so a new row that expects v2 must expect v1 too.
        ASSERT_EQ(c.v1, v1 != nullptr);
        ASSERT_EQ(c.v2, v2 != nullptr);
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log, c.level));
        }
        if (!c.v2)
            continue;
        EXPECT_EQ(c.enabled, v1->enabled);
        EXPECT_EQ(c.interval, v1->interval);
        EXPECT_EQ(c.enabled, v2->enabled);
        EXPECT_EQ(c.interval, v2->interval);
        EXPECT_STREQ(c.sender, v2->szSender);
        // The complete pairs hold the password as cipher text, which reads back as pw; the row
        // that stores pw itself is the one that fails.
        EXPECT_STREQ("pw", v2->szPasswd);
        EXPECT_STREQ("acme", v2->szServer);
        EXPECT_STREQ("joe", v2->szUser);
        EXPECT_STREQ("886", v2->szPhone1Code);
        EXPECT_STREQ("123456789", v2->szPhone1Num);
        EXPECT_STREQ("1", v2->szPhone2Code);
        EXPECT_STREQ("5550100", v2->szPhone2Num);
    }
}

TEST_F(SmsTest, EveryRequiredSettingsKeyIsNeeded)
{
    // sender is not in this list because the table above shows the readers doing without it.
    for (const char *key : {"sms_enable", "server", "user", "passwd", "phone1code", "phone1num", "phone2code",
                            "phone2num", "interval"}) {
        SCOPED_TRACE(key);
        WriteFile(kConf, Section("braxsms", Without(ConfPairs(), key)));
        ClearLog();
        EXPECT_EQ(nullptr, Own<BRAXSMSCONF>(BRAXSmsConfGet()));
        // Read before the version 2 call below, which would set the code anew.
        EXPECT_EQ(BLIBC_ERR_KEY_MISSING, BLIBCErrGet());
        EXPECT_EQ(nullptr, Own<BRAXSMSCONF_V2>(BRAXSmsConfGet_v2()));
        EXPECT_TRUE(LogHas(std::string("Fail to get key [") + key + "] from /usr/brax/etc/braxsms.conf", "err"));
        // A failed read gives the same 0 as a setting that is off; the log line is what tells the
        // two apart.
        EXPECT_EQ(0, BRAXSmsIsEnabled());
        EXPECT_TRUE(LogHas("Fail to get sms configuration!! braxerr=[0x2000]", "err"));
    }
}

TEST_F(SmsTest, SettingsFileWithoutTheSectionOrUnreadable)
{
    // The file exists, so it is not created anew, and the reader reports the missing section
    // without filling it in.
    WriteFile(kConf, Section("acme", ProviderPairs()));
    EXPECT_EQ(nullptr, Own<BRAXSMSCONF>(BRAXSmsConfGet()));
    EXPECT_EQ(BLIBC_ERR_SECTION_MISSING, BLIBCErrGet());

    Remove(kConf);
    MakeDir(kConf);  // exists, but cannot be read as a file
    EXPECT_EQ(nullptr, Own<BRAXSMSCONF_V2>(BRAXSmsConfGet_v2()));
    EXPECT_TRUE(LogHas("Fail to get sms configuration. szFile=[/usr/brax/etc/braxsms.conf], braxerr=[0x", "err"));
}

TEST_F(SmsTest, OddSettingsFilesNeverCrash)
{
    std::string good = Section("braxsms", ConfPairs());
    // Each row may be refused or read. What matters is that a record, if one is returned, holds
    // the right password and interval.
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"CR LF lines", [&] {
             // Builds the same section with \r\n in place of each \n.
             std::string s;
             for (char ch : good)
                 s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             return s;
         }()},
        {"duplicated key", good + "\tuser=\"other\"\n"},
        {"NUL byte", good.substr(0, 20) + std::string(1, '\0') + good.substr(20)},
        {"value of 5000 bytes", Section("braxsms", With(ConfPairs(), "user", std::string(5000, 'u')))},
        {"empty file", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConf, c.content);
        Own<BRAXSMSCONF_V2> conf(BRAXSmsConfGet_v2());
        if (conf) {
            EXPECT_STREQ("pw", conf->szPasswd);
            EXPECT_EQ(15, conf->interval);
        }
    }
}

TEST_F(SmsTest, SettingsRoundTrip)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    char server[] = "clickatell-2017", user[] = "joe", pw[] = "S3cret-pass", c1[] = "886", n1[] = "912345678",
         c2[] = "", n2[] = "", sender[] = "MyNAS";
    // Aggregate initialisation follows the field order. The texts are local arrays because the
    // fields are pointers to writable characters.
    BRAXSMSCONF_V2 in{1, 30, server, user, pw, c1, n1, c2, n2, sender};
    ASSERT_EQ(0, BRAXSmsConfSet_v2(&in));
    Own<BRAXSMSCONF_V2> out(BRAXSmsConfGet_v2());
    ASSERT_TRUE(out);
    EXPECT_EQ(1, out->enabled);
    EXPECT_EQ(30, out->interval);
    EXPECT_STREQ(server, out->szServer);
    EXPECT_STREQ(user, out->szUser);
    EXPECT_STREQ(pw, out->szPasswd);
    EXPECT_STREQ(c1, out->szPhone1Code);
    EXPECT_STREQ(n1, out->szPhone1Num);
    EXPECT_STREQ("", out->szPhone2Code);
    EXPECT_STREQ("", out->szPhone2Num);
    EXPECT_STREQ(sender, out->szSender);
    auto section = SectionOf(kConf, "braxsms");
    EXPECT_EQ("yes", section["sms_enable"]);
    EXPECT_EQ("30", section["interval"]);
    // Looks through the whole file and not just the passwd key, so a clear copy anywhere would be
    // found.
    EXPECT_EQ(std::string::npos, ReadFile(kConf).find(pw)) << "password in clear";
    EXPECT_TRUE(LogFree(pw));

    // Version 1 with no password keeps the stored cipher text as it was.
    std::string cipher = section["passwd"];
    char user2[] = "ann";
    // The null is the password field. Comparing cipher text with cipher text shows that the stored
    // value was carried over as it stood, and the read below shows that it still decrypts to the
    // first password.
    BRAXSMSCONF v1{0, 5, server, user2, nullptr, c1, n1, c2, n2};
    ASSERT_EQ(0, BRAXSmsConfSet(&v1));
    EXPECT_EQ(cipher, SectionOf(kConf, "braxsms")["passwd"]);
    Own<BRAXSMSCONF> back(BRAXSmsConfGet());
    ASSERT_TRUE(back);
    EXPECT_STREQ(pw, back->szPasswd);
    EXPECT_STREQ("ann", back->szUser);
    EXPECT_EQ(0, back->enabled);
    EXPECT_EQ(5, back->interval);

    // An empty password is stored as the cipher of "".
    char empty[] = "";
    // Null and empty are different requests: null keeps the stored password, and an empty text
    // replaces it.
    v1.szPasswd = empty;
    ASSERT_EQ(0, BRAXSmsConfSet(&v1));
    back.reset(BRAXSmsConfGet());
    ASSERT_TRUE(back);
    EXPECT_STREQ("", back->szPasswd);
}

TEST_F(SmsTest, SettingsWriterFailures)
{
    EXPECT_EQ(-1, BRAXSmsConfSet(nullptr));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());
    EXPECT_EQ(-1, BRAXSmsConfSet_v2(nullptr));

    // No stored password to keep: nothing is written.
    char s[] = "x";
    // One array serves for all the texts, as their values do not matter here; the null is the
    // password.
    BRAXSMSCONF noPw{1, 0, s, s, nullptr, s, s, s, s};
    const std::string noStored = Section("braxsms", Without(ConfPairs(), "passwd"));
    WriteFile(kConf, noStored);
    EXPECT_EQ(-1, BRAXSmsConfSet(&noPw));
    EXPECT_TRUE(LogHas("Fail to get sms password!! braxerr=[0x", "err"));
    // The failure comes from reading the old password, so it has to happen before the file is
    // touched.
    EXPECT_EQ(noStored, ReadFile(kConf));

    // A password whose cipher text does not fit its 193 bytes: the file stays as it was.
    Remove(kConf);
    ASSERT_EQ(0, SmsDefConfCreate());
    std::string before = ReadFile(kConf);
    std::string longPw(300, 'p');
    // data() gives the writable pointer that the record needs; the string must outlive the call.
    BRAXSMSCONF tooLong{1, 0, s, s, longPw.data(), s, s, s, s};
    EXPECT_EQ(-1, BRAXSmsConfSet(&tooLong));
    EXPECT_TRUE(LogHas("BLIBCCryptSzEncrypt failed", "err"));
    // The file being identical shows that encryption is finished before any key is written.
    EXPECT_EQ(before, ReadFile(kConf));
    EXPECT_TRUE(LogFree(longPw));
}

TEST_F(SmsTest, WrittenValuesCannotAddKeys)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    // Written without escaping, this value would close its own quotes after joe, end the line and
    // begin a second server key.
    char server[] = "clickatell", evil[] = "joe\"\n\tserver=\"evil", e[] = "", pw[] = "pw";
    BRAXSMSCONF_V2 in{1, 0, server, evil, pw, e, e, e, e, e};
    ASSERT_EQ(0, BRAXSmsConfSet_v2(&in));
    // The file holds the value escaped on its one line, and one server key.
    const std::string file = ReadFile(kConf);
    const size_t start = file.find("[braxsms]\n");
    ASSERT_NE(start, std::string::npos) << file;
    // Cuts out the section up to the next header. If none follows, find gives npos and substr
    // stops at the end of the text.
    const std::string section = file.substr(start, file.find("\n[", start) - start);
    // In the file the quote and the line end are two characters each, a backslash and then " or n,
    // while the tab stays a plain tab.
    EXPECT_NE(section.find("\n\tuser=\"joe\\\"\\n\tserver=\\\"evil\"\n"), std::string::npos) << section;
    size_t servers = 0;
    // The search asks for a real line end before the key, so the escaped text inside the user
    // value is not counted. ++at steps past the last match; without it the loop would find the
    // same place for ever.
    for (size_t at = 0; (at = section.find("\n\tserver=", at)) != std::string::npos; ++at)
        ++servers;
    EXPECT_EQ(servers, 1u) << section;
    EXPECT_NE(section.find("\n\tserver=\"clickatell\"\n"), std::string::npos) << section;
    Own<BRAXSMSCONF_V2> out(BRAXSmsConfGet_v2());
    ASSERT_TRUE(out);
    EXPECT_STREQ("clickatell", out->szServer);
    // Reading undoes the escaping, so the caller gets back exactly what was written.
    EXPECT_STREQ(evil, out->szUser);
}

TEST_F(SmsTest, ProviderReaderTable)
{
    struct Case {
        const char *name;
        // conf is added after the braxsms section of the settings file. An empty defaults text
        // means that the defaults file is removed.
        std::string conf, defaults;
        // The four later keys are optional: without them the method reads as get and the header,
        // parameter and API key as empty. A provider absent from the settings file is taken from
        // the defaults, and absent from both it gives null. The port x1 reads as 0, and needssl
        // needs the exact text yes, so YES reads as 0.
        bool v1, v2;
        const char *method, *header, *param, *apiKey;
        int port, needSSL;
        const char *log, *level;
    } cases[] = {
        {"complete", Section("acme", ProviderPairs()), "", true, true, "post", "X-Key:@@APIKEY@@\r",
         "{\"to\":\"@@PHONE@@\"}", kAcmeKey, 8443, 1, nullptr, nullptr},
        {"version 1 section", Section("acme", Without(Without(Without(Without(ProviderPairs(), "req_method"),
                                                                      "req_header"), "req_param"), "api_key")),
         "", true, true, "get", "", "", "", 8443, 1,
         "Fail to get key [req_method] from /usr/brax/etc/braxsms.conf [0x2000 sms_provider_get:", "debug"},
        {"only in defaults", Section("other", ProviderPairs()),
         Section("braxsms", ConfPairs()) + Section("acme", Without(ProviderPairs(), "api_key")), true, true,
         "post", "X-Key:@@APIKEY@@\r", "{\"to\":\"@@PHONE@@\"}", "", 8443, 1,
         "Fail to get key [api_key] from /usr/brax/etc.defaults/braxsms.conf [0x2000", "debug"},
        {"port letters, needssl YES", Section("acme", With(With(ProviderPairs(), "port", "x1"), "needssl", "YES")),
         "", true, true, "post", "X-Key:@@APIKEY@@\r", "{\"to\":\"@@PHONE@@\"}", kAcmeKey, 0, 0,
         nullptr, nullptr},
        {"nowhere", Section("other", ProviderPairs()), Section("braxsms", ConfPairs()), false, false, nullptr,
         nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
        {"defaults file missing", Section("other", ProviderPairs()), "", false, false, nullptr, nullptr, nullptr,
         nullptr, 0, 0, "BLIBCFileGetSection() failed!! szFile=[/usr/brax/etc.defaults/braxsms.conf]", "err"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kConf, Section("braxsms", ConfPairs()) + c.conf);
        if (c.defaults.empty())
            Remove(kDefaults);
        else
            WriteFile(kDefaults, c.defaults);
        ClearLog();
        Own<BRAXSMSPROVIDER> v1(BRAXSmsProviderGet("acme"));
        Own<BRAXSMSPROVIDER_V2> v2(BRAXSmsProviderGet_v2("acme"));
        // Stops on a mismatch, so the field checks below have records to look at.
        ASSERT_EQ(c.v1, v1 != nullptr);
        ASSERT_EQ(c.v2, v2 != nullptr);
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log, c.level));
        }
        if (!c.v2)
            continue;
        EXPECT_STREQ("acme", v2->szName);
        EXPECT_STREQ("+", v2->szSepChar);
        EXPECT_STREQ("https://sms.example.com/send?api_id=42&to=1&text=hi", v2->szUrl);
        EXPECT_STREQ("https://sms.example.com/send?api_id=42&to=@@PHONE@@&text=@@TEXT@@", v2->szTemplate);
        EXPECT_EQ(c.port, v2->port);
        EXPECT_EQ(c.needSSL, v2->needSSL);
        EXPECT_EQ(c.port, v1->port);
        EXPECT_STREQ(v2->szTemplate, v1->szTemplate);
        EXPECT_STREQ(c.method, v2->szReqMethod);
        EXPECT_STREQ(c.header, v2->szReqHeader);
        EXPECT_STREQ(c.param, v2->szReqParam);
        EXPECT_STREQ(c.apiKey, v2->szApiKey);
    }
    EXPECT_EQ(nullptr, Own<BRAXSMSPROVIDER>(BRAXSmsProviderGet(nullptr)));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());
}

TEST_F(SmsTest, EveryRequiredProviderKeyIsNeeded)
{
    // The defaults have a section for acme too, and yet each read fails. The fallback therefore
    // works by whole section: one found in the settings file must be complete, as single keys are
    // not borrowed.
    WriteDefaults();
    for (const char *key : {"port", "url", "template", "sepchar", "needssl"}) {
        SCOPED_TRACE(key);
        WriteFile(kConf, Section("braxsms", ConfPairs()) + Section("acme", Without(ProviderPairs(), key)));
        ClearLog();
        EXPECT_EQ(nullptr, Own<BRAXSMSPROVIDER>(BRAXSmsProviderGet("acme")));
        EXPECT_EQ(nullptr, Own<BRAXSMSPROVIDER_V2>(BRAXSmsProviderGet_v2("acme")));
        // Belongs to the version 2 call just above; the log line below names the key that was
        // missing.
        EXPECT_EQ(BLIBC_ERR_KEY_MISSING, BLIBCErrGet());
        EXPECT_TRUE(LogHas(std::string("Fail to get key [") + key +
                               "] from /usr/brax/etc/braxsms.conf [0x2000 sms_provider_get:",
                           "err"));
    }
}

TEST_F(SmsTest, ProviderRoundTripsAndRename)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    char name[] = "mine", sep[] = "_", url[] = "https://x.example/?api_id=1", tmpl[] = "https://x.example/?t=@@TEXT@@",
         method[] = "post", header[] = "A:1\rB:2\r", param[] = "{}", key[] = "K-9f8e7d";
    BRAXSMSPROVIDER_V2 in{12345678, 0, name, sep, url, tmpl, method, header, param, key};
    // A null second argument adds a provider, and a name there updates the section of that name.
    ASSERT_EQ(0, BRAXSmsProviderSet_v2(&in, nullptr));
    Own<BRAXSMSPROVIDER_V2> out(BRAXSmsProviderGet_v2("mine"));
    ASSERT_TRUE(out);
    // "12345678" is cut to its first seven characters, which read back as 1234567.
    EXPECT_EQ(1234567, out->port) << "port written with at most 7 characters";
    EXPECT_EQ(0, out->needSSL);
    EXPECT_STREQ(sep, out->szSepChar);
    EXPECT_STREQ(url, out->szUrl);
    EXPECT_STREQ(tmpl, out->szTemplate);
    EXPECT_STREQ(method, out->szReqMethod);
    EXPECT_STREQ(header, out->szReqHeader);
    EXPECT_STREQ(param, out->szReqParam);
    EXPECT_STREQ(key, out->szApiKey);
    EXPECT_EQ("no", SectionOf(kConf, "mine")["needssl"]);
    EXPECT_EQ(std::string::npos, ReadFile(kConf).find(key)) << "API key in clear";

    // Adding it again fails; an update under its own name works.
    EXPECT_EQ(-1, BRAXSmsProviderSet_v2(&in, nullptr));
    EXPECT_TRUE(LogHas("Fail to add a new sms provider configuration!! szFile=[/usr/brax/etc/braxsms.conf], "
                       "szNewServer=[mine], braxerr=[0x",
                       "err"));
    in.port = 80;
    // A null method reads back as get. An empty text is something else and stays empty, as the
    // next test shows.
    in.szReqMethod = nullptr;
    ASSERT_EQ(0, BRAXSmsProviderSet_v2(&in, "mine"));
    out.reset(BRAXSmsProviderGet_v2("mine"));
    ASSERT_TRUE(out);
    EXPECT_EQ(80, out->port);
    EXPECT_STREQ("get", out->szReqMethod);

    // Renaming through version 1 keeps the version-2 keys.
    char renamed[] = "yours";
    // This record has no method, header, parameter or API key, so what is read back for them below
    // must come from the old section. The null template reads back as an empty text.
    BRAXSMSPROVIDER v1{443, 1, renamed, sep, url, nullptr};
    // The second argument names the old section and the record the new one. When the two differ
    // the provider moves, and nothing may remain under the old name.
    ASSERT_EQ(0, BRAXSmsProviderSet(&v1, "mine"));
    EXPECT_TRUE(SectionOf(kConf, "mine").empty());
    out.reset(BRAXSmsProviderGet_v2("yours"));
    ASSERT_TRUE(out);
    EXPECT_EQ(443, out->port);
    EXPECT_STREQ("", out->szTemplate);
    EXPECT_STREQ(key, out->szApiKey);
    EXPECT_STREQ(header, out->szReqHeader);
    EXPECT_TRUE(LogFree(key));

    EXPECT_EQ(-1, BRAXSmsProviderSet(nullptr, nullptr));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());
    EXPECT_EQ(-1, BRAXSmsProviderSet_v2(nullptr, "x"));
}

TEST_F(SmsTest, ProviderWriterRefusesWhatTheFileCannotHold)
{
    ASSERT_EQ(0, SmsDefConfCreate());
    std::string before = ReadFile(kConf);
    char sep[] = "+", url[] = "u", tmpl[] = "t", e[] = "";
    // The first name would close its own section header and open another one, the second holds a
    // carriage return, the third is empty and the fourth looks like a key with its value.
    for (const char *bad : {"x]\n[braxsms", "a\rb", "", "k=v"}) {
        SCOPED_TRACE(bad);
        // The cast is needed because the field is a pointer to writable characters while the names
        // are literals.
        BRAXSMSPROVIDER_V2 p{443, 1, const_cast<char *>(bad), sep, url, tmpl, e, e, e, e};
        EXPECT_EQ(-1, BRAXSmsProviderSet_v2(&p, nullptr));
        // Tried as a rename too, since that path also writes the new name as a section header.
        EXPECT_EQ(-1, BRAXSmsProviderSet_v2(&p, "clickatell"));
    }
    // One comparison covers all eight refused calls, and shows that the failed renames left
    // clickatell in place.
    EXPECT_EQ(before, ReadFile(kConf));
    BRAXSMSPROVIDER_V2 noName{443, 1, nullptr, sep, url, tmpl, e, e, e, e};
    EXPECT_EQ(-1, BRAXSmsProviderSet_v2(&noName, nullptr));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());

    // Long API keys and values with quotes, backslashes and line ends come back as written.
    std::string key(300, 'k');
    char name[] = "long", odd[] = "a \"b\" \\c\r\nd";
    BRAXSMSPROVIDER_V2 p{443, 1, name, sep, odd, odd, e, odd, odd, key.data()};
    ASSERT_EQ(0, BRAXSmsProviderSet_v2(&p, nullptr));
    Own<BRAXSMSPROVIDER_V2> out(BRAXSmsProviderGet_v2("long"));
    ASSERT_TRUE(out);
    EXPECT_EQ(key, out->szApiKey);
    EXPECT_STREQ(odd, out->szUrl);
    EXPECT_STREQ(odd, out->szReqParam);
    EXPECT_STREQ("", out->szReqMethod);
}

TEST_F(SmsTest, SetApiKey)
{
    WriteDefaults();
    WriteFile(kConf, Section("braxsms", ConfPairs()));
    // acme exists in the defaults alone at this point, so the call has to copy its section into
    // the settings file before it can store the key.
    ASSERT_EQ(0, BRAXSmsProviderSetApiKey("acme", "NEW-KEY-77"));
    auto section = SectionOf(kConf, "acme");
    EXPECT_EQ("8443", section["port"]) << "the defaults' section copied";
    // The stored text differs from the key, and reading it back through the API gives the key
    // again.
    EXPECT_NE("NEW-KEY-77", section["api_key"]);
    Own<BRAXSMSPROVIDER_V2> p(BRAXSmsProviderGet_v2("acme"));
    ASSERT_TRUE(p);
    EXPECT_STREQ("NEW-KEY-77", p->szApiKey);
    EXPECT_TRUE(LogFree("NEW-KEY-77"));

    // Neither file has this provider, so there is no section to copy.
    EXPECT_EQ(-1, BRAXSmsProviderSetApiKey("nowhere", "k"));
    EXPECT_TRUE(LogHas("BLIBCFileGetSection() failed!! szFile=[/usr/brax/etc.defaults/braxsms.conf], "
                       "braxerr=[0x2200]",
                       "err"));
    EXPECT_EQ(BLIBC_ERR_SECTION_MISSING, BLIBCErrGet());
    EXPECT_EQ(-1, BRAXSmsProviderSetApiKey(nullptr, "k"));
    EXPECT_EQ(BLIBC_ERR_BAD_ARG, BLIBCErrGet());
    // A null key is refused even though the provider exists.
    EXPECT_EQ(-1, BRAXSmsProviderSetApiKey("acme", nullptr));
}

TEST_F(SmsTest, ProviderList)
{
    // Names come from the defaults first and then from the settings file if they are new: a and b,
    // then c and B. The second b is dropped, B counts as another name because case matters, and
    // braxsms is left out since it holds settings and not a provider.
    WriteFile(kDefaults, Section("a", ProviderPairs()) + Section("braxsms", ConfPairs()) +
                             Section("b", ProviderPairs()));
    WriteFile(kConf, Section("braxsms", ConfPairs()) + Section("b", ProviderPairs()) +
                         Section("c", ProviderPairs()) + Section("B", ProviderPairs()));
    Own<SzList> list(BRAXSmsProviderEnum());
    ASSERT_TRUE(list);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "B"}), Names(list.get()));

    // Defaults without a braxsms section make the whole listing fail, although the settings file
    // is still complete.
    WriteFile(kDefaults, Section("a", ProviderPairs()));
    EXPECT_EQ(nullptr, Own<SzList>(BRAXSmsProviderEnum()));
    EXPECT_TRUE(LogHas("SMS_CONF_SEC_NAME not found!! szFile=[/usr/brax/etc.defaults/braxsms.conf]", "err"));

    Remove(kDefaults);
    EXPECT_EQ(nullptr, Own<SzList>(BRAXSmsProviderEnum()));
    EXPECT_TRUE(LogHas("BLIBCFileEnumSection() failed!! szFile=[/usr/brax/etc.defaults/braxsms.conf]", "err"));
}

TEST_F(SmsTest, MergedRecord)
{
    WriteFile(kConf, Section("braxsms", ConfPairs()) + Section("acme", ProviderPairs()));
    // Zeroed so that fields the read does not set, such as the text directory, are null.
    BRAXSMS_V2 sms{};
    ASSERT_EQ(0, BRAXSmsGet_v2(&sms));
    EXPECT_STREQ("acme", sms.szProvider);
    EXPECT_STREQ("https://sms.example.com/send?api_id=42&to=@@PHONE@@&text=@@TEXT@@", sms.szTemplate);
    EXPECT_STREQ("+", sms.szSepChar);
    EXPECT_STREQ("joe", sms.szUser);
    EXPECT_STREQ("pw", sms.szPasswd);
    // Country code and number are joined without a separator: 886 and 123456789 here, 1 and
    // 5550100 for the second phone.
    EXPECT_STREQ("886123456789", sms.szPhone1);
    EXPECT_STREQ("15550100", sms.szPhone2);
    EXPECT_EQ(8443, sms.port);
    EXPECT_EQ(1, sms.needSSL);
    EXPECT_EQ(15, sms.interval);
    // Derived from the interval: 15 switches the limit on, and the interval of 0 further down
    // switches it off.
    EXPECT_EQ(1, sms.intervalEnabled);
    EXPECT_EQ(nullptr, sms.szTextDir);
    EXPECT_STREQ("post", sms.szReqMethod);
    EXPECT_STREQ("X-Key:@@APIKEY@@\r", sms.szReqHeader);
    EXPECT_STREQ("{\"to\":\"@@PHONE@@\"}", sms.szReqParam);
    EXPECT_STREQ(kAcmeKey, sms.szApiKey);
    EXPECT_STREQ("NAS", sms.szSender);
    // The directory is not part of the settings file, so it is set separately after the read.
    ASSERT_EQ(0, BRAXSmsSetTextDir_v2(&sms, "/usr/brax/etc/notification/"));
    EXPECT_STREQ("/usr/brax/etc/notification/", sms.szTextDir);
    EXPECT_EQ(-1, BRAXSmsSetTextDir_v2(&sms, nullptr));
    EXPECT_EQ(-1, BRAXSmsSetTextDir(nullptr, "/x/"));
    BRAXSmsFree_v2(&sms);
    // Freeing also clears the pointers, so the record can be filled again, as happens near the end
    // of this test.
    EXPECT_EQ(nullptr, sms.szProvider);
    EXPECT_EQ(nullptr, sms.szTextDir);
    EXPECT_EQ(nullptr, sms.szSender);
    BRAXSmsFree_v2(nullptr);

    // Phones cut to 63 characters; no interval, no limit.
    std::string longNum(80, '9');
    WriteFile(kConf, Section("braxsms", With(With(ConfPairs(), "phone1num", longNum), "interval", "0")) +
                         Section("acme", ProviderPairs()));
    BRAXSMS v1{};
    ASSERT_EQ(0, BRAXSmsGet(&v1));
    // 3 + 80 = 83 characters are cut to 63, so the code and the first 60 digits remain.
    EXPECT_EQ("886" + std::string(60, '9'), v1.szPhone1);
    EXPECT_EQ(0, v1.intervalEnabled);
    BRAXSmsFree(&v1);

    EXPECT_EQ(-1, BRAXSmsGet(nullptr));
    EXPECT_TRUE(LogHas("Bad parameter.", "err"));
    // The settings are valid but name a provider found in neither file, so the error comes from
    // the second step, the provider lookup.
    WriteFile(kConf, Section("braxsms", With(ConfPairs(), "server", "gone")));
    WriteDefaults();
    EXPECT_EQ(-1, BRAXSmsGet_v2(&sms));
    EXPECT_TRUE(LogHas("BRAXSmsProviderGet() failed!! braxerr=[0x2200]", "err"));
    // Here the first step fails, and the log names the settings reader with the code of a missing
    // key.
    WriteFile(kConf, Section("braxsms", Without(ConfPairs(), "user")));
    EXPECT_EQ(-1, BRAXSmsGet(&v1));
    EXPECT_TRUE(LogHas("BRAXSmsConfGet() failed!! braxerr=[0x2000]", "err"));
}

TEST_F(SmsTest, IsEnabled)
{
    // The complete pairs enable sending and give 1. The 0 further down comes from a file that
    // reads well, unlike the 0 after a failed read in the required keys test.
    WriteFile(kConf, Section("braxsms", ConfPairs()));
    EXPECT_EQ(1, BRAXSmsIsEnabled());
    WriteFile(kConf, Section("braxsms", With(ConfPairs(), "sms_enable", "no")));
    EXPECT_EQ(0, BRAXSmsIsEnabled());
}

}  // namespace
}  // namespace brax::test
