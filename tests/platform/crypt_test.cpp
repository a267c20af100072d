// Stored secrets: round trip, tampering, foreign texts, the key file.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxplatform.h"

namespace {

// Encrypts and decrypts through the platform calls in a private test root, where the key file does
// not exist until the first encryption makes it. The two helpers turn the calls' results into
// strings, so a test can compare a failure like any other value. The later tests handle the key
// file itself: its mode and size, what is refused in its place, and several processes making it at
// the same moment.
const char kKeyFile[] = "/etc/braxcrypt.key";

class CryptTest : public brax::test::RootTest {
protected:
    std::string Encrypt(const std::string &plain, int cb = 577)
    {
        std::vector<char> out(static_cast<size_t>(cb));
        // The failure text contains < and >, which base64 does not use, so it cannot be mistaken
        // for an encrypted text.
        return BLIBCCryptSzEncrypt(plain.c_str(), out.data(), cb) ? out.data() : "<failed>";
    }
    std::string Decrypt(const std::string &text, int cb = 577)
    {
        std::vector<char> out(static_cast<size_t>(cb));
        return BLIBCCryptSzDecrypt(text.c_str(), out.data(), cb) ? out.data() : "<failed>";
    }
};

TEST_F(CryptTest, RoundTrip)
{
    const std::string plains[] = {"", "secret", "p\"w\\d='x'", "ünïcödé", std::string(116, 'x'),
                                  std::string(300, 'y')};
    for (const std::string &plain : plains) {
        SCOPED_TRACE(plain);
        std::string text = Encrypt(plain);
        ASSERT_NE(text, "<failed>");
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // The empty string is found in any text, so this check would fail for it.
        if (!plain.empty()) {
            EXPECT_EQ(text.find(plain), std::string::npos);
        }
        EXPECT_NE(Encrypt(plain), text);  // a fresh IV each time
        EXPECT_EQ(Decrypt(text), plain);
    }
    EXPECT_EQ(Decrypt(""), "");
}

TEST_F(CryptTest, FitsTheCallersBuffers)
{
    // The SMS password buffer: 193 bytes.
    EXPECT_EQ(Decrypt(Encrypt(std::string(116, 'p'), 193), 193), std::string(116, 'p'));
    // 193 bytes hold 192 base64 characters, or 144 bytes: 116 of password and 28 that encryption
    // adds. One more character makes 145 bytes, which need 196 characters.
    EXPECT_EQ(Encrypt(std::string(117, 'p'), 193), "<failed>");
    std::string text = Encrypt("abcdef");
    EXPECT_EQ(Decrypt(text, 7), "abcdef");
    // Six characters need seven bytes with the NUL. A plain text that does not fit is a failure
    // and is not cut.
    EXPECT_EQ(Decrypt(text, 6), "<failed>");
    char out[4];
    EXPECT_EQ(BLIBCCryptSzEncrypt(nullptr, out, sizeof(out)), 0);
    EXPECT_EQ(BLIBCErrGet(), BLIBC_ERR_BAD_ARG);
}

TEST_F(CryptTest, TamperedAndForeignTextsFail)
{
    const std::string text = Encrypt("the password");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=')
            continue;
        std::string bad = text;
        // Takes the next letter of the alphabet. Here 12 + 28 = 40 bytes end in two padding signs,
        // so the last letter carries four unused bits; a change in those alone has to fail too.
        bad[i] = alphabet[(alphabet.find(text[i]) + 1) % alphabet.size()];
        EXPECT_EQ(Decrypt(bad), "<failed>") << "changed at " << i;
    }
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"truncated", text.substr(0, text.size() - 4)},
        {"extended", text + "AAAA"},
        {"not base64", "plain password"},
        {"too short", "AAAA"},
        {"stray padding", "AA==AAAA"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decrypt(c.text), "<failed>");
    }

    // Another appliance's key: the text is foreign.
    Remove(kKeyFile);
    EXPECT_EQ(Decrypt(text), "<failed>");
    // With the old key gone, encryption makes a new one, and new texts work again.
    EXPECT_EQ(Decrypt(Encrypt("x")), "x");
}

TEST_F(CryptTest, KeyFileIsMadeOnceAndRootOnly)
{
    EXPECT_FALSE(Exists(kKeyFile));
    std::string text = Encrypt("s");
    ASSERT_TRUE(Exists(kKeyFile));
    struct stat st;
    ASSERT_EQ(::lstat(P(kKeyFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = ReadFile(kKeyFile);
    Encrypt("again");
    // A second encryption must reuse the key; a new one would make every stored text unreadable.
    EXPECT_EQ(ReadFile(kKeyFile), key);
    EXPECT_EQ(Decrypt(text), "s");
}

TEST_F(CryptTest, PlantedLinkAndBadKeyAreRefused)
{
    MakeDir("/etc");
    // The target has the right length of 32 bytes, so the link is what gets it refused.
    WriteFile("/etc/other", std::string(32, 'k'));
    ASSERT_EQ(::symlink(P("/etc/other").c_str(), P(kKeyFile).c_str()), 0);
    EXPECT_EQ(Encrypt("s"), "<failed>");
    Remove(kKeyFile);
    WriteFile(kKeyFile, "short", 0600);
    EXPECT_EQ(Encrypt("s"), "<failed>");
    // A key of the wrong length is left in place and not replaced by a new one.
    EXPECT_EQ(ReadFile(kKeyFile), "short");
}

TEST_F(CryptTest, ConcurrentFirstUseEndsWithOneKey)
{
    const int kProcs = 8;
    int go[2], out[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(out), 0);
    for (int i = 0; i < kProcs; ++i) {
        // The child closes its copy of the write end; otherwise its read would wait for an end of
        // file that its own copy holds back.
        if (::fork() == 0) {
            ::close(go[1]);
            char c;
            ssize_t r = ::read(go[0], &c, 1);  // released all at once
            (void)r;
            char text[256];
            std::string line = BLIBCCryptSzEncrypt("same", text, sizeof(text)) ? std::string(text) + "\n" : "x\n";
            ssize_t w = ::write(out[1], line.data(), line.size());
            ::_exit(w == static_cast<ssize_t>(line.size()) ? 0 : 1);
        }
    }
    ::close(go[0]);
    ::close(out[1]);
    ::close(go[1]);
    std::string all;
    char buf[4096];
    // Ends when every child has exited, as the parent's write end is already closed.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;)
        all.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    while (::wait(nullptr) > 0) {
    }
    int lines = 0;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
        EXPECT_EQ(Decrypt(all.substr(start, nl - start)), "same");
    EXPECT_EQ(lines, kProcs);
    EXPECT_EQ(ReadFile(kKeyFile).size(), 32u);
}

}  // namespace
