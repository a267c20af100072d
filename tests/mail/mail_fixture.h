// The mail tests' fixture: a fresh root with helpers for the SMTP settings
// file, the OAuth tool and mail templates.
#ifndef BRAX_TESTS_MAIL_FIXTURE_H
#define BRAX_TESTS_MAIL_FIXTURE_H

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {

// A BRAXMAIL that is released when the test ends.
struct MailRecord {
    BRAXMAIL m{};
    MailRecord() = default;
    MailRecord(const MailRecord &) = delete;
    MailRecord &operator=(const MailRecord &) = delete;
    ~MailRecord() { BRAXMailFree(&m); }
    BRAXMAIL *operator->() { return &m; }
    BRAXMAIL *get() { return &m; }
};

class MailTest : public RootTest {
protected:
    static constexpr const char *kConf = BRAX_MAIL_CONF_FILE;
    static constexpr const char *kTokenFile = "/tmp/braxsmtpoauth.conf";
    static constexpr const char *kRefreshTool = "/usr/brax/bin/notification_refresh_token";

    void WriteConf(const std::string &content) { WriteFile(kConf, content); }
    // The stored password's cipher text for a clear text.
    static std::string Encrypt(const std::string &plain)
    {
        char buf[4096] = {0};
        EXPECT_NE(BLIBCCryptSzEncrypt(plain.c_str(), buf, sizeof(buf)), 0);
        return buf;
    }
    // The value of a key in the settings file, as the platform reads it.
    std::string ConfValue(const std::string &key, bool *found = nullptr) const
    {
        char buf[8192] = {0};
        int rc = BLIBCFileGetKeyValue(kConf, key.c_str(), buf, sizeof(buf));
        if (found)
            *found = rc > 0;
        return buf;
    }
    // Installs the refresh tool stand-in; it publishes `token` (encrypted)
    // as the token file.
    void InstallRefreshTool(const std::string &token)
    {
        WriteFile("/var/standins/braxsmtpoauth.conf", "smtp_access_token=\"" + Encrypt(token) + "\"\n", 0600);
        InstallStandin("notification_refresh_token", kRefreshTool);
    }
    static std::vector<std::string> Recipients(BRAXMAIL *m)
    {
        std::vector<std::string> out;
        for (int i = 0, n = BRAXMailGetMailNum(m); i < n; ++i) {
            char buf[BRAX_MAIL_ADDR_MAX + 1];
            BRAXMailGetMailByIndex(m, i, buf, sizeof(buf));
            out.push_back(buf);
        }
        return out;
    }
    // True when no log line contains the text.
    bool LogLacks(const std::string &text) const { return !LogHas(text); }
};

}  // namespace brax::test

#endif
