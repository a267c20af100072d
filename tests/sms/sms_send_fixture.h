// The SMS delivery tests' fixture: settings whose provider points at the
// loopback server, the texts, and a record for the dispatcher's entry.
#ifndef BRAX_TEST_SMS_SEND_FIXTURE_H
#define BRAX_TEST_SMS_SEND_FIXTURE_H

#include <cerrno>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "common/nstring.h"
#include "http_gate.h"
#include "http_server.h"
#include "sms_fixture.h"

namespace brax::test {

class SmsSendTest : public SmsTest {
protected:
    void SetUp() override
    {
        SmsTest::SetUp();
        WriteFile("/usr/brax/etc/platform/identity.conf", "hostname=nas1.example.com\nserial=1830ABC\n");
        WriteFile("/usr/brax/etc/platform/interfaces", "eth0 2 192.168.1.5 255.255.255.0\n");
        WriteFile("/etc/braxinfo.conf", "maillang=\"enu\"\n");
        WriteFile("/var/cache/texts/enu/mails", "[TestMail]\nSubject: Test from %HOSTNAME%\n");
    }

    // The settings file: the settings section (interval 0 unless changed)
    // and the provider section of the chosen server.
    void Configure(const std::string &server, const Pairs &provider, Pairs conf = {})
    {
        Pairs c = With(With(ConfPairs(), "server", server), "interval", "0");
        for (const auto &p : conf)
            c = With(c, p.first, p.second);
        WriteFile(kConf, Section("braxsms", c) + Section(server, provider));
    }

    // A provider whose requests go to the loopback server.
    Pairs Provider(const std::string &pathAndQuery, const std::string &method = "get",
                   const std::string &header = "", const std::string &body = "", const std::string &sep = "+")
    {
        return {{"sepchar", sep},       {"url", server_.Url("/sample")}, {"template", server_.Url(pathAndQuery)},
                {"port", "443"},        {"needssl", "yes"},              {"req_method", method},
                {"req_header", header}, {"req_param", body},             {"api_key", Encrypt("K3y")}};
    }

    NStringPtr Subject(const char *text)
    {
        NStringPtr n(BRAXNotifyStringNew());
        n->subject = text ? strdup(text) : nullptr;
        return n;
    }

    // True when this process has no child left, not even a zombie.
    static bool NoChildren()
    {
        int status = 0;
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    }

    HttpServer server_;
};

}  // namespace brax::test

#endif
