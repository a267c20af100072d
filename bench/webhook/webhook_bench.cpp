// One blocking webhook send of one provider (the provider file read, the
// message composed, one POST over loopback) against the same POST made by
// the curl command-line client, side by side in one run.
//
// Run from a directory on the disk to measure: the root is made there.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "braxsysnotify.h"

extern char **environ;

namespace {

// A loopback HTTP server that answers every request with 200 "ok", one
// connection after another.
class Server {
public:
    Server()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            std::perror("server");
            std::exit(1);
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~Server()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    long requests() const { return requests_; }

private:
    void Loop()
    {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            Serve(c);
            ::close(c);
        }
    }
    void Serve(int c)
    {
        std::string in;
        char buf[4096];
        size_t need = std::string::npos;
        while (need == std::string::npos || in.size() < need) {
            ssize_t n = ::read(c, buf, sizeof(buf));
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            size_t end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t body = 0;
                for (const char *name : {"Content-Length: ", "content-length: "}) {
                    size_t at = in.find(name);
                    if (at != std::string::npos && at < end)
                        body = std::strtoul(in.c_str() + at + std::strlen(name), nullptr, 10);
                }
                need = end + 4 + body;
            }
        }
        ++requests_;
        static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        ssize_t w = ::write(c, kReply, sizeof(kReply) - 1);
        (void)w;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<long> requests_{0};
    std::thread thread_;
};

Server *g_server = nullptr;
std::string g_root;
std::string g_url;
const char kHeader[] = "X-Source: nas1";
const char kSubject[] = "Disk 2 of volume 1 is failing; replace it soon.";

void MakeRoot()
{
    char dir[] = "webhook-bench.XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    char cwd[4096];
    g_root = std::string(::getcwd(cwd, sizeof(cwd))) + "/" + dir;
    ::mkdir((g_root + "/usr").c_str(), 0755);
    ::mkdir((g_root + "/usr/brax").c_str(), 0755);
    ::mkdir((g_root + "/usr/brax/etc").c_str(), 0755);
    g_url = "http://127.0.0.1:" + std::to_string(g_server->port()) + "/hook";
    std::ofstream(g_root + BRAX_WEBHOOK_CONF_FILE)
        << "{\"hook\":{\"needssl\":false,\"port\":0,\"req_header\":\"" << kHeader
        << "\",\"req_method\":\"post\",\"template\":\"" << g_url
        << "?src=@@PREFIX@@\",\"type\":\"\",\"url\":\"\",\"req_param\":\"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\","
           "\"prefix\":\"[%HOSTNAME%]\",\"sepchar\":\" \"}}";
    ::setenv("BRAX_ROOT", g_root.c_str(), 1);
}

void BM_LibraryWebhookSend(benchmark::State &state)
{
    NString *record = BRAXNotifyStringNew();
    record->subject = strdup(kSubject);
    SzHash *params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1");
    long before = g_server->requests();
    for (auto _ : state)
        BRAXWebhookSendMessage(record, &params, "hook", 1);
    if (g_server->requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
    BLIBCSzHashFree(params);
    BRAXNotifyStringFree(record);
}
BENCHMARK(BM_LibraryWebhookSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same request (URL, header, body) by /usr/bin/curl.
void BM_CurlCommandLine(benchmark::State &state)
{
    const std::string url = g_url + "?src=%5Bnas1%5D";
    const std::string body = std::string("{\"text\":\"[nas1]\\n") + kSubject + "\"}";
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-g", "-o", "/dev/null", "-X", "POST",
                                     "-H", "Content-Type: application/json", "-H", kHeader,
                                     "--data-raw", body, url};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    long before = g_server->requests();
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (g_server->requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// The same request made in this process with libcurl alone: the floor that
// neither the library nor the command line can go below.
void BM_InProcessLibcurlPost(benchmark::State &state)
{
    const std::string url = g_url + "?src=%5Bnas1%5D";
    const std::string body = std::string("{\"text\":\"[nas1]\\n") + kSubject + "\"}";
    long before = g_server->requests();
    for (auto _ : state) {
        CURL *h = curl_easy_init();
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, kHeader);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(h) != CURLE_OK)
            state.SkipWithError("the request failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
    if (g_server->requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
}
BENCHMARK(BM_InProcessLibcurlPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Server server;
    g_server = &server;
    MakeRoot();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto lib = reporter.times.find("BM_LibraryWebhookSend/real_time");
    auto ref = reporter.times.find("BM_CurlCommandLine/real_time");
    auto floor = reporter.times.find("BM_InProcessLibcurlPost/real_time");
    if (lib != reporter.times.end() && ref != reporter.times.end() && ref->second > 0)
        std::printf("\nwebhook send: library %.1f us, curl command line %.1f us, "
                    "ratio library/curl %.2f (goal <= 1.5)\n",
                    lib->second, ref->second, lib->second / ref->second);
    if (lib != reporter.times.end() && floor != reporter.times.end() && floor->second > 0)
        std::printf("in-process libcurl POST %.1f us, ratio library/libcurl %.2f\n", floor->second,
                    lib->second / floor->second);
    std::remove((g_root + BRAX_WEBHOOK_CONF_FILE).c_str());
    for (const char *d : {"/usr/brax/etc", "/usr/brax", "/usr", ""})
        ::rmdir((g_root + d).c_str());
    benchmark::Shutdown();
    return 0;
}
