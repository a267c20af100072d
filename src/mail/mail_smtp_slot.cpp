// The connection slots of an SMTP server, shared by every sending process.
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <unistd.h>

#include "common/lock_file.h"
#include "common/log.h"
#include "common/names.h"
#include "common/priv.h"
#include "mail_internal.h"

namespace brax::mail {
namespace {

// FNV-1a: the same on every build and in every process.
uint64_t Fnv1a(const std::string &s)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string ServerName(const std::string &server, int port)
{
    std::string host;
    for (char c : server)
        host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host + ":" + std::to_string(port);
}

}  // namespace

std::string SmtpSlotFile(const std::string &server, int port, int index)
{
    char name[64];
    std::snprintf(name, sizeof(name), ".smtp-%016" PRIx64 "-%d.lock", Fnv1a(ServerName(server, port)), index);
    return std::string(kCustomContentDir) + name;
}

SmtpSlot::SmtpSlot(const std::string &server, int port, long waitMs)
{
    std::vector<UniqueFd> slots;
    {
        // Made by whoever comes first, always as the same (privileged) user,
        // so that every sender shares them.
        PrivilegedSection priv(BRAX_HERE);
        for (int i = 0; i < kSmtpConnectionsPerServer; ++i) {
            UniqueFd fd = OpenOwnLockFile(SmtpSlotFile(server, port, i).c_str());
            if (fd.ok())
                slots.push_back(std::move(fd));
        }
    }
    if (slots.empty()) {
        BRAX_LOG(LOG_WARNING, "%s:%d No connection slot of %s can be opened (%m); sending without one",
                 ServerName(server, port).c_str());
        return;
    }
    // Every sender starts at another slot and sleeps a little at random
    // between rounds, so a freed slot goes to one of the waiters soon.
    std::minstd_rand rnd(static_cast<unsigned>(::getpid()) ^
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    long pauseUs = 500;
    for (;;) {
        const size_t first = rnd() % slots.size();
        for (size_t n = 0; n < slots.size(); ++n) {
            UniqueFd &fd = slots[(first + n) % slots.size()];
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                held_ = std::move(fd);
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs / 2 + static_cast<long>(rnd() % pauseUs)));
        if (pauseUs < 20000)
            pauseUs *= 2;
    }
    ok_ = false;
    why_ = std::to_string(slots.size()) + " connections to " + ServerName(server, port) + " stayed open for " +
           std::to_string(waitMs / 1000) + " s";
}

}  // namespace brax::mail
