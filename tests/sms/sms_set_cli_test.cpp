// braxnotify sms set and sms provider add|remove on the sample root: the
// provider added and chosen reaches the loopback server, the password and
// API key from standard input are stored only encrypted, and every invalid
// value is refused before anything is written.
#include <string>
#include <vector>

#include "http_server.h"
#include "sms_fixture.h"

namespace brax::test {
namespace {

// Runs the braxnotify command on a sample root and checks its exit status, its output, the stored
// settings and the requests it causes. Value and Decrypted read the settings file back through the
// library, so the checks do not depend on what the command prints about itself. The first test is
// one long sequence in which a provider is added, chosen, shown, used, replaced and removed, and
// each step relies on the state left by the one before. The second starts from a valid file and
// requires refused commands to leave it unchanged.
class SmsSetCliTest : public SmsTest {
protected:
    void SetUp() override
    {
        SmsTest::SetUp();
        // An ASSERT that fails in SetUp keeps the test body from running, so no command is started
        // on an incomplete root.
        ASSERT_TRUE(MakeSampleRoot(Root()));
    }

    // A key that cannot be read fails the test under its own name, but the function still returns,
    // so the caller's comparison runs too.
    std::string Value(const std::string &section, const std::string &key) const
    {
        char value[1024] = "";
        EXPECT_EQ(BLIBCFileGetSectionValue(kConf, section.c_str(), key.c_str(), value, sizeof(value)), 0) << key;
        return value;
    }
    static std::string Decrypted(const std::string &cipher)
    {
        char clear[1024] = "";
        // Success is nonzero here, the opposite of BLIBCFileGetSectionValue above, where it is 0.
        EXPECT_NE(BLIBCCryptSzDecrypt(cipher.c_str(), clear, sizeof(clear)), 0);
        return clear;
    }

    HttpServer server_;
};

TEST_F(SmsSetCliTest, AddedProviderReachesTheServerWithSecretsStoredEncrypted)
{
    // Both secrets consist of letters, digits and hyphens, which percent-encoding leaves as they
    // are, so the same strings can be looked for in the URL, the files and the output.
    const std::string password = "Pa55-secret", apiKey = "K3y-secret";
    CliResult add = RunBraxnotify({"sms", "provider", "add", "acme", "--template",
                                   server_.Url("/send?user=@@USER@@&pw=@@PASS@@&to=@@PHONE@@"), "--method", "POST",
                                   "--header", "X-Api-Key: @@APIKEY@@", "--header", "X-Plain: seen", "--body",
                                   "{\"to\":\"@@PHONE@@\",\"text\":\"@@TEXT@@\"}", "--api-key-stdin"},
                                  apiKey + "\n");
    // Asked only after the first run and before its status is looked at, so a build without the
    // program skips the test instead of failing it.
    if (!BraxnotifyBuilt())
        GTEST_SKIP() << "braxnotify not built";
    ASSERT_NE(add.status, -1) << add.failure;
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "SMS provider acme added\n");
    // The provider is found whatever its letter case, and the space in the phone argument
    // separates the country code from the number: 886 and 912345678.
    CliResult set = RunBraxnotify({"sms", "set", "--enable", "--provider", "ACME", "--user", "joe",
                                   "--password-stdin", "--phone", "+886 912345678", "--interval", "5"},
                                  password + "\n");
    ASSERT_EQ(set.status, 0) << set.err;

    EXPECT_EQ(Value("braxsms", "server"), "acme") << "the catalogue's spelling";
    EXPECT_EQ(Value("braxsms", "sms_enable"), "yes");
    EXPECT_EQ(Value("braxsms", "phone1code"), "886");
    EXPECT_EQ(Value("braxsms", "phone1num"), "912345678");
    EXPECT_EQ(Value("braxsms", "interval"), "5");
    EXPECT_EQ(Decrypted(Value("braxsms", "passwd")), password);
    EXPECT_EQ(Value("acme", "req_method"), "post");
    // Repeated --header options are joined with a carriage return, the separator the sender
    // expects between header lines.
    EXPECT_EQ(Value("acme", "req_header"), "X-Api-Key: @@APIKEY@@\rX-Plain: seen");
    // No option gave the port or the use of TLS, so both values have to be derived from the
    // template's URL.
    EXPECT_EQ(Value("acme", "port"), std::to_string(server_.Port()));
    EXPECT_EQ(Value("acme", "needssl"), "no");
    EXPECT_EQ(Decrypted(Value("acme", "api_key")), apiKey);

    CliResult show = RunBraxnotify({"sms", "show"});
    EXPECT_EQ(show.status, 0);
    for (const char *line : {"enabled:   yes\n", "server:    acme\n", "password:  ********\n", "phone 1:   886912345678\n",
                             "  api key:   ********\n"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << show.out;

    CliResult test = RunBraxnotify({"test", "sms"});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The number stored without a plus goes out with one, as %2B in the query and as a literal
    // plus in the body.
    EXPECT_EQ(reqs[0].query, "user=joe&pw=" + password + "&to=%2B886912345678");
    EXPECT_EQ(reqs[0].Header("X-Api-Key"), apiKey);
    EXPECT_EQ(reqs[0].Header("X-Plain"), "seen");
    // The first 25 bytes reach just into the name of the text member, so the check does not depend
    // on the wording of the test message.
    EXPECT_EQ(reqs[0].body.compare(0, 25, "{\"to\":\"+886912345678\",\"te"), 0) << reqs[0].body;

    for (const std::string &secret : {password, apiKey}) {
        SCOPED_TRACE(secret);
        // An empty result means that no file under the root holds the secret in clear, which
        // covers more than the settings file.
        EXPECT_EQ(FileHolding(Root(), secret), "");
        EXPECT_FALSE(LogHas(secret));
        for (const CliResult *r : {&add, &set, &show, &test}) {
            EXPECT_EQ(r->out.find(secret), std::string::npos) << r->out;
            EXPECT_EQ(r->err.find(secret), std::string::npos) << r->err;
        }
    }

    // Given again without a key, the provider keeps its key; a set without a
    // password keeps the stored cipher text.
    const std::string passwd = Value("braxsms", "passwd");
    CliResult again = RunBraxnotify({"sms", "provider", "add", "acme", "--template", server_.Url("/v2?to=@@PHONE@@")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "SMS provider acme replaced\n");
    EXPECT_EQ(Decrypted(Value("acme", "api_key")), apiKey);
    // Replacing a provider does not merge the old options: the method was post and falls back to
    // get because --method was not given. The API key is the exception.
    EXPECT_EQ(Value("acme", "req_method"), "get");
    ASSERT_EQ(RunBraxnotify({"sms", "set", "--disable", "--phone2", ""}).status, 0);
    // Compares the cipher text itself, so even encrypting the same password anew with a different
    // result would fail.
    EXPECT_EQ(Value("braxsms", "passwd"), passwd);
    EXPECT_EQ(Value("braxsms", "sms_enable"), "no");

    // The chosen provider stays until another is chosen.
    EXPECT_EQ(RunBraxnotify({"sms", "provider", "remove", "acme"}).status, 2);
    // Choosing another provider is what releases acme for removal; the refusal before it had
    // status 2.
    ASSERT_EQ(RunBraxnotify({"sms", "set", "--provider", "clickatell"}).status, 0);
    CliResult removed = RunBraxnotify({"sms", "provider", "remove", "acme"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(ReadFile(kConf).find("[acme]"), std::string::npos);
    // The section is gone by now, and removing an unknown provider gives 1, distinct from the 2 of
    // a refused request.
    EXPECT_EQ(RunBraxnotify({"sms", "provider", "remove", "acme"}).status, 1);
}

TEST_F(SmsSetCliTest, InvalidValuesAreRefusedAndNothingIsWritten)
{
    // Creates the file that the rows must leave alone, and makes acme the chosen provider, which
    // the last row needs for its refusal.
    ASSERT_EQ(RunBraxnotify({"sms", "provider", "add", "acme", "--template", "https://sms.example.com/s?to=@@PHONE@@"})
                  .status,
              0);
    ASSERT_EQ(RunBraxnotify({"sms", "set", "--provider", "acme", "--phone", "886912345678"}).status, 0);
    const std::string conf = ReadFile(kConf);
    // The args leave out the leading "sms", which the loop adds. The message is the text straight
    // after "braxnotify: " and may stop early. Several rows sit just past a limit: 10081 minutes
    // against 10080, and 16 digits against 15.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {{"set", "--provider", "nope"}, "", "the provider 'nope' is not in the catalogue"},
        {{"set", "--phone", "12"}, "", "the phone number '12' has 2 digits (4 to 15)"},
        {{"set", "--phone", "+886 9x"}, "", "the phone number '+886 9x' is not a phone number"},
        {{"set", "--phone2", "1234567890123456"}, "", "the second phone number '1234567890123456' has 16 digits (4 to 15)"},
        {{"set", "--interval", "-1"}, "", "the interval '-1' is not a number (0 to 10080) minutes"},
        {{"set", "--interval", "10081"}, "", "the interval '10081' is out of range (0 to 10080) minutes"},
        {{"set", "--enable", "--disable"}, "", "--enable and --disable exclude each other"},
        {{"set", "--user", "joe\tx"}, "", "the user 'joe\tx' holds a control character"},
        {{"set", "--password-stdin"}, "", "no SMS account password on standard input"},
        {{"set", "--password-stdin"}, std::string(200, 'p') + "\n", "the password is too long to be stored"},
        {{"provider", "add", "a/b", "--template", "https://sms.example.com/"}, "",
         "the provider name 'a/b' may hold only"},
        {{"provider", "add", "BraxSMS", "--template", "https://sms.example.com/"}, "",
         "'BraxSMS' names the settings section"},
        {{"provider", "add", "p", "--template", "ftp://sms.example.com/"}, "", "the template has the scheme 'ftp'"},
        {{"provider", "add", "p", "--template", "sms.example.com/send"}, "", "the template has no scheme://host"},
        {{"provider", "add", "p", "--template", "https://sms.example.com/", "--method", "PUT"}, "",
         "the method 'PUT' is neither GET nor POST"},
        {{"provider", "add", "p", "--template", "https://sms.example.com/", "--header", "api-key @@APIKEY@@"}, "",
         "the header 'api-key @@APIKEY@@' is not 'Name: value'"},
        {{"provider", "add", "p", "--template", "https://sms.example.com/", "--api-key-stdin"}, "\n",
         "no API key on standard input"},
        {{"provider", "remove", "SendinBlue-v3"}, "", "'SendinBlue-v3' is a built-in provider"},
        {{"provider", "remove", "acme"}, "", "'acme' is the chosen provider"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"sms"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = RunBraxnotify(args, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("braxnotify: " + c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; nothing was changed\n"), std::string::npos) << r.err;
        // Compared after each row and not only at the end, so a command that writes before
        // refusing is caught under its own trace.
        EXPECT_EQ(ReadFile(kConf), conf);
    }
    EXPECT_EQ(RunBraxnotify({"sms", "provider", "add", "p"}).status, 2) << "no --template";
    // A password may come only from standard input, so passing one as an argument is refused like
    // any other wrong usage.
    EXPECT_EQ(RunBraxnotify({"sms", "set", "--password", "x"}).status, 2) << "no secret in the arguments";
    EXPECT_EQ(ReadFile(kConf), conf);
}

}  // namespace
}  // namespace brax::test
