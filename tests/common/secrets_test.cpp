#include "common/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp_server.h"

namespace {

// base64 as OpenSSL writes it (an encoder of its own, not the masker's).
using brax::test::EncodeBase64;

class SecretsTest : public ::testing::Test {
protected:
    void SetUp() override { brax::ForgetSecretsForTest(); }
    void TearDown() override { brax::ForgetSecretsForTest(); }
};

// A secret with the characters every encoding writes differently.
const std::string kPass = "Pl4n+ted/Pa ss\"w0rd&<x>";

TEST_F(SecretsTest, EveryFormOfANotedSecretIsMasked)
{
    brax::NoteMailAccount("mailer", kPass);
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"raw", "535 bad password " + kPass + " for mailer"},
        {"percent upper", "GET /x?p=Pl4n%2Bted%2FPa%20ss%22w0rd%26%3Cx%3E HTTP/1.1"},
        {"percent lower", "p=Pl4n%2bted%2fPa%20ss%22w0rd%26%3cx%3e"},
        {"form encoding", "p=Pl4n%2Bted%2FPa+ss%22w0rd%26%3Cx%3E"},
        {"only some bytes encoded", "p=Pl4n%2Bted/Pa%20ss\"w0rd&<x>"},
        {"JSON", "{\"password\":\"Pl4n+ted\\/Pa ss\\\"w0rd\\u0026<x>\"}"},
        {"HTML", "<p>Pl4n+ted/Pa ss&quot;w0rd&amp;&lt;x&gt;</p>"},
        {"peer text escaping", "reply: Pl4n+ted/Pa ss\"w0rd&<x>\\x0D\\x0A"},
        {"base64", "AUTH LOGIN " + EncodeBase64(kPass)},
        {"AUTH PLAIN", "535 5.7.8 AUTH PLAIN " + EncodeBase64(std::string("\0mailer\0", 8) + kPass) + " refused"},
        {"AUTH PLAIN with authzid", "334 " + EncodeBase64("mailer" + std::string(1, '\0') + "mailer" + std::string(1, '\0') + kPass)},
        {"inside other base64", "blob " + EncodeBase64("prefix-" + kPass + "-suffix")},
        {"Basic credential", "Authorization: Basic " + EncodeBase64("mailer:" + kPass)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string masked = brax::MaskNotedSecrets(c.text);
        EXPECT_NE(masked.find("********"), std::string::npos) << masked;
        // No run of five characters of the secret, in any of the forms above, is left.
        for (const std::string &form : {kPass, EncodeBase64(kPass)})
            for (size_t i = 0; i + 6 <= form.size(); ++i)
                EXPECT_EQ(masked.find(form.substr(i, 6)), std::string::npos) << masked << " holds " << form.substr(i, 6);
    }
    EXPECT_EQ(brax::MaskNotedSecrets("535 5.7.8 Authentication credentials invalid"),
              "535 5.7.8 Authentication credentials invalid");
}

TEST_F(SecretsTest, UrlsAndHeadersGiveTheirSecrets)
{
    brax::NoteUrlSecrets("https://hookuser:Us3r-Inf0-Pw@chat.example.com/hooks/T0kenInPath8Xq2?key=Qk3y-Value&room=ops");
    brax::NoteNamedSecrets("Content-Type: application/json\rAuthorization: Bearer Br3arer.T0ken\rX-Api-Key: Xk3y-Header");
    const std::string echoed =
        "403 POST /hooks/T0kenInPath8Xq2?key=Qk3y-Value&room=ops HTTP/1.1\n"
        "Authorization: Basic " + EncodeBase64("hookuser:Us3r-Inf0-Pw") + "\nauthorization: bearer Br3arer.T0ken\n"
        "x-api-key: Xk3y-Header\nsegment T0kenInPath8Xq2 alone; /hooks/ and room=ops are no secrets";
    const std::string masked = brax::MaskNotedSecrets(echoed);
    for (const char *secret : {"T0kenInPath8Xq2", "Qk3y-Value", "Us3r-Inf0-Pw", "Br3arer.T0ken", "Xk3y-Header",
                               "aG9va3VzZXI6VXMzci1JbmYwLVB3"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    }
    // Words of the path and the short query values stay readable on their own.
    EXPECT_NE(masked.find("/hooks/"), std::string::npos) << masked;
    EXPECT_NE(masked.find("room=ops"), std::string::npos) << masked;
}

TEST_F(SecretsTest, ShortSecretsAreMaskedByFormAndInTheirOwnRequest)
{
    brax::NoteSecret("K3y");
    // By value it would mask every "K3y" of any text: it is not.
    EXPECT_EQ(brax::MaskNotedSecrets("K3y K3y"), "K3y K3y");
    // Under a secret-looking name it is masked whatever its length.
    EXPECT_EQ(brax::MaskSecrets("GET /send?api_key=K3y&to=1"), "GET /send?api_key=********&to=1");
    EXPECT_EQ(brax::MaskSecrets("Authorization: Bearer K3y"), "Authorization: ********");
    // In the reply to the request that carried it, it is masked by value too.
    EXPECT_EQ(brax::MaskSecretsOf("500 key K3y refused", {"K3y"}), "500 key ******** refused");
    for (const char *words : {"stage authentication: the server refused",
                              "HTTP/1.1 401 Unauthorized: you need to provide a valid access token",
                              "author: ops team"}) {
        SCOPED_TRACE(words);
        EXPECT_EQ(brax::MaskSecrets(words), words);
    }
    EXPECT_EQ(brax::MaskSecrets("Proxy-Authorization: Basic dTpw"), "Proxy-Authorization: ********");
}

}  // namespace
