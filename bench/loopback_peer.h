// The loopback HTTP peer of the benchmarks: on 127.0.0.1, one thread per
// connection, one request each, every request answered 200 with
// {"success":true}; it counts the requests it read whole.
#ifndef BRAX_BENCH_LOOPBACK_PEER_H
#define BRAX_BENCH_LOOPBACK_PEER_H

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brax::bench {

// A listening socket on 127.0.0.1 at a free port (stored in *port); aborts
// when there is none.
inline int Listen(int *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        std::abort();
    *port = ntohs(a.sin_port);
    return fd;
}

// Ends a peer's accept loop: the listening socket shut and closed, the
// loop's thread joined.
inline void Stop(int fd, std::atomic<bool> *stop, std::thread &loop)
{
    *stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    loop.join();
}

// Accepts connections until stop is set, each handed to serve(fd) on a
// thread of its own.
template <class F>
void AcceptLoop(int fd, const std::atomic<bool> &stop, F serve)
{
    while (!stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0)
            std::thread(serve, c).detach();
    }
}

class Peer {
public:
    Peer()
    {
        fd_ = Listen(&port_);
        thread_ = std::thread([this] { AcceptLoop(fd_, stop_, [this](int c) { Serve(c); }); });
    }
    ~Peer() { Stop(fd_, &stop_, thread_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    long Requests() const { return requests_; }

private:
    void Serve(int c)
    {
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (in.size() < need) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                size_t length = 0;
                size_t at = in.find("Content-Length: ");
                if (at == std::string::npos)
                    at = in.find("content-length: ");
                if (at != std::string::npos && at < end)
                    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
                need = end + 4 + length;
            }
        }
        // Counted before the answer: a sender that has its answer may be
        // gone before this thread goes on.
        if (in.size() >= need && need != std::string::npos)
            ++requests_;
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
                             "Connection: close\r\n\r\n{\"success\":true}";
        ssize_t w = ::write(c, reply, sizeof(reply) - 1);
        (void)w;
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> requests_{0};
    std::thread thread_;
};

}  // namespace brax::bench

#endif
