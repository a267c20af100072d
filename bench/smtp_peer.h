// The loopback SMTP peer of the benchmarks: on 127.0.0.1, one thread per
// connection, every command accepted (220, 250, 354, 221). It counts the
// messages it took whole and the connections open at once (from the accept
// until QUIT or the end of the connection), and keeps the last message.
// With a delay it answers the end of each message that much later, as a
// real server that queues the message first does.
#ifndef BRAX_BENCH_SMTP_PEER_H
#define BRAX_BENCH_SMTP_PEER_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "loopback_peer.h"

namespace brax::bench {

class SmtpPeer {
public:
    explicit SmtpPeer(int dataDelayMs = 0) : dataDelayMs_(dataDelayMs)
    {
        fd_ = Listen(&port_);
        thread_ = std::thread([this] {
            AcceptLoop(fd_, stop_, [this](int c) {
                ++connections_;
                Opened();
                Serve(c);
            });
        });
    }
    ~SmtpPeer()
    {
        Stop(fd_, &stop_, thread_);
    }
    int Port() const { return port_; }
    long Messages() const { return messages_; }
    int Peak() const { return peak_; }
    long Connections() const { return connections_; }
    void ResetCounts()
    {
        messages_ = 0;
        peak_ = 0;
        connections_ = 0;
    }
    std::string LastMessage() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return last_;
    }

private:
    void Opened()
    {
        const int now = ++open_;
        int seen = peak_;
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    static bool Say(int c, const char *line)
    {
        const size_t n = std::char_traits<char>::length(line);
        return ::write(c, line, n) == static_cast<ssize_t>(n);
    }
    void Serve(int c)
    {
        bool open = true;
        auto closed = [&] {
            if (open) {
                open = false;
                --open_;
            }
        };
        std::string in;
        char buf[8192];
        bool data = false;
        Say(c, "220 bench ESMTP\r\n");
        for (;;) {
            size_t end;
            while ((end = in.find(data ? "\r\n.\r\n" : "\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0)
                    goto done;
                in.append(buf, static_cast<size_t>(n));
            }
            if (data) {
                {
                    std::lock_guard<std::mutex> g(mu_);
                    last_ = in.substr(2, end);
                }
                in.erase(0, end + 5);
                data = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(dataDelayMs_));
                ++messages_;
                Say(c, "250 2.0.0 queued\r\n");
                continue;
            }
            const std::string line = in.substr(0, end);
            in.erase(0, end + 2);
            const std::string verb = line.substr(0, 4);
            if (verb == "EHLO" || verb == "ehlo")
                Say(c, "250-bench\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
            else if (verb == "DATA" || verb == "data") {
                // The line end before the data lets an empty message end
                // with the same "\r\n.\r\n" as any other.
                in.insert(0, "\r\n");
                data = true;
                Say(c, "354 go ahead\r\n");
            } else if (verb == "QUIT" || verb == "quit") {
                closed();
                Say(c, "221 bye\r\n");
                break;
            } else
                Say(c, "250 OK\r\n");
        }
    done:
        closed();
        ::close(c);
    }

    const int dataDelayMs_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> messages_{0}, connections_{0};
    std::atomic<int> open_{0}, peak_{0};
    mutable std::mutex mu_;
    std::string last_;
    std::thread thread_;
};

}  // namespace brax::bench

#endif
