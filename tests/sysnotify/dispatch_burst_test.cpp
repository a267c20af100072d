// A burst of sends that do not block: their mail goes to one SMTP server
// over at most the allowed number of connections at a time, and every
// message arrives once.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "dispatch_fixture.h"
#include "journal/journal.h"
#include "mail/mail_internal.h"
#include "smtp_server.h"

namespace brax::test {
namespace {

template <class F>
bool WaitUntil(F done)
{
    for (int i = 0; i < 6000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(DispatchTest, MailBurstKeepsToTheConnectionLimitAndDeliversEachOnce)
{
    constexpr int kSends = 16;
    const int limit = mail::kSmtpConnectionsPerServer;
    SmtpServerOptions o;
    o.dir = P("/var/smtp-server");
    // Every session waits at the end of its data until the gate opens, so
    // the first senders hold their connections while the rest would open more.
    o.gate = P("/var/smtp-gate");
    SmtpServer server(o);
    ASSERT_TRUE(server.ok()) << "see " << o.dir << "/server.log";
    MailOn("127.0.0.1", server.Port());

    for (int i = 0; i < kSends; ++i) {
        const std::string disk = "Disk " + std::to_string(i);
        Params p{{"%DISKNAME%", disk.c_str()}};
        ASSERT_EQ(BRAXSysNotifySendNotifiction("DiskStatusWarning", &p.map), 0);
    }
    auto dataCommands = [&] {
        auto c = server.Commands();
        return static_cast<int>(std::count(c.begin(), c.end(), "DATA"));
    };
    ASSERT_TRUE(WaitUntil([&] { return dataCommands() >= limit; }));
    // The senders that have no connection yet get the time to open one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(dataCommands(), limit);
    EXPECT_EQ(server.Connections(), limit);
    WriteFile("/var/smtp-gate", "");

    ASSERT_TRUE(server.WaitForMessages(kSends));
    ASSERT_TRUE(WaitForRootProcesses());
    EXPECT_EQ(server.PeakConnections(), limit);
    EXPECT_EQ(server.Connections(), kSends);
    std::vector<SmtpMessage> messages = server.Messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(kSends));
    std::set<std::string> subjects;
    for (const auto &m : messages)
        subjects.insert(DecodeBase64(m.Header("Subject").substr(10)));
    for (int i = 0; i < kSends; ++i)
        EXPECT_EQ(subjects.count("Disk Disk " + std::to_string(i) + " warning"), 1u) << i;

    journal::Query q;
    q.channel = "mail";
    std::vector<journal::Row> rows;
    ASSERT_TRUE(journal::List(q, rows));
    ASSERT_EQ(rows.size(), static_cast<size_t>(kSends));
    for (const auto &r : rows)
        EXPECT_EQ(r.outcome, "sent") << r.stage << ": " << r.detail;
}

}  // namespace
}  // namespace brax::test
