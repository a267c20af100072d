// The mail delivery tests' fixture: a root with mail switched on, a
// template, a host name, and a loopback SMTP server to send to.
#ifndef BRAX_TESTS_MAIL_SEND_FIXTURE_H
#define BRAX_TESTS_MAIL_SEND_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "smtp_server.h"

namespace brax::test {

struct Hash {
    SzHash *h = BLIBCSzHashAlloc(512);
    Hash() = default;
    Hash(std::initializer_list<std::pair<std::string, std::string>> pairs)
    {
        for (const auto &p : pairs)
            BLIBCSzHashSetValue(&h, p.first.c_str(), p.second.c_str());
    }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { BLIBCSzHashFree(h); }
};

// The settings file's keys for a send to the test server.
struct MailConf {
    int port = 25;
    bool ssl = false;
    std::string auth = "no";  // "no", "yes", "google_oauth"
    std::string user;
    std::string password;
    std::string mails = "first@example.com;second@example.com;third@example.com";
    std::string prefix;
    std::string fromName;
    std::string fromMail = "nas@example.com";
    std::string server = "127.0.0.1";
};

class MailSendTest : public MailTest {
protected:
    static constexpr const char *kTag = "DiskWarn";
    static constexpr const char *kTemplate = "/var/cache/texts/enu/mails";

    void SetUp() override
    {
        MailTest::SetUp();
        WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\nsmtp_mail_enabled=\"yes\"\nmailfrom=\"Storage Unit\"\n");
        CopyFromSource("data/root/usr/brax/etc/date_time_format", "/usr/brax/etc/date_time_format");
        WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=\"nas01.example.com\"\n");
        WriteFile(kTemplate, "[DiskWarn]\nSubject: Disk %DISK% is failing\nDisk %DISK% reports errors.\n%TEXT%\n"
                             "[Plain]\nSubject: Plain subject\nplain body\n");
    }

    void WriteMailConf(const MailConf &c)
    {
        std::string s = "eventsmtp=\"" + c.server + "\"\neventport=\"" + std::to_string(c.port) +
                        "\"\neventauth=\"" + c.auth + "\"\neventuser=\"" + c.user + "\"\neventusessl=\"" +
                        (c.ssl ? "yes" : "no") + "\"\neventmails=\"" + c.mails + "\"\neventsubjectprefix=\"" +
                        c.prefix + "\"\nsmtp_from_name=\"" + c.fromName + "\"\nsmtp_from_mail=\"" + c.fromMail +
                        "\"\n";
        if (c.auth == "yes")
            s += "eventpasscrypted=\"" + Encrypt(c.password) + "\"\n";
        WriteConf(s);
    }

    // A test CA whose certificate the root's CA bundle trusts.
    std::unique_ptr<TestCa> TrustedCa(bool selfSigned = false)
    {
        auto ca = std::make_unique<TestCa>(P("/var/test-ca"), selfSigned);
        EXPECT_TRUE(ca->ok) << "openssl failed, see " << P("/var/test-ca/openssl.log");
        if (!selfSigned)
            WriteFile("/etc/ssl/certs/ca-certificates.crt", ca->caPem);
        return ca;
    }

    std::unique_ptr<SmtpServer> Server(SmtpServerOptions o)
    {
        o.dir = P("/var/smtp-server");
        auto s = std::make_unique<SmtpServer>(o);
        EXPECT_TRUE(s->ok()) << "SMTP server did not start, see " << o.dir << "/server.log";
        return s;
    }

    // The decoded text of a series of RFC 2047 "=?UTF-8?B?...?=" words
    // (the blanks between them are not part of the text).
    static std::string DecodeWord(const std::string &words)
    {
        const std::string pre = "=?UTF-8?B?";
        std::string out;
        size_t p = 0;
        while (p < words.size()) {
            size_t e = words.find("?=", p + pre.size());
            if (words.compare(p, pre.size(), pre) != 0 || e == std::string::npos)
                return "(not encoded words: " + words + ")";
            out += DecodeBase64(words.substr(p + pre.size(), e - p - pre.size()));
            p = words.find_first_not_of(" \t", e + 2);
        }
        return out;
    }

    // The lines of level "err" in the log.
    std::vector<std::string> ErrorLines() const
    {
        std::vector<std::string> out;
        for (const auto &l : LogLines()) {
            if (l.compare(0, 4, "err ") == 0)
                out.push_back(l);
        }
        return out;
    }
};

}  // namespace brax::test

#endif
