// One blocking notification mail through the library (settings, template
// lookup and filling, composition, loading the SMTP library, the SMTP
// conversation over loopback) against the same message sent by the curl
// command-line client to the same server (the goal: at most 1.5 times it),
// and beside an in-process libcurl send of that message (the floor),
// measured side by side.
//
// Run from a directory on the disk to measure: the root is made there. On a
// shared machine add --benchmark_repetitions=5: the fastest of each is printed.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "mail_reference.h"
#include "smtp_server.h"

// Times three ways of sending one composed mail to an SMTP server on loopback, then checks that
// the server received as many messages as were sent. Setup lays out the settings, starts the
// server and composes the message once, leaving the text, the addresses and the curl arguments in
// globals for the benchmarks. It has to succeed before the benchmarks run. The reporter keeps the
// time of each run by name, and main turns those times into ratios.
extern char **environ;

namespace {

std::string g_root;
std::unique_ptr<brax::test::SmtpServer> g_server;
std::vector<std::string> g_curlArgs;
std::string g_message, g_url, g_from;
std::vector<std::string> g_rcpts;
SzHash *g_params = nullptr;

bool Setup()
{
    g_root = brax::bench::MakeRoot("bench-mail");
    if (g_root.empty())
        return false;

    brax::test::SmtpServerOptions o;
    o.dir = g_root + "/var/smtp";
    g_server = std::make_unique<brax::test::SmtpServer>(o);
    if (!g_server->ok())
        return false;
    std::string port = std::to_string(g_server->Port());
    brax::bench::WriteMailRoot(g_root, g_server->Port(), false);
    g_params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&g_params, "%DISK%", "sda");

    // The reference sends the very message the library composes.
    brax::bench::ReferenceMail ref;
    if (!brax::bench::ComposeReference(&g_params, ref))
        return false;
    g_message = ref.message;
    g_url = "smtp://127.0.0.1:" + port;
    g_from = ref.from;
    g_rcpts = ref.rcpts;
    brax::bench::WriteRootFile(g_root, "/var/mail.eml", g_message);
    g_curlArgs = {"/usr/bin/curl", "-s", "-S", g_url, "--mail-from", g_from.substr(1, g_from.size() - 2)};
    for (const auto &r : g_rcpts)
        g_curlArgs.insert(g_curlArgs.end(), {"--mail-rcpt", r.substr(1, r.size() - 2)});
    g_curlArgs.insert(g_curlArgs.end(), {"-T", g_root + "/var/mail.eml"});
    return true;
}

bool RunCurl()
{
    std::vector<char *> argv;
    // The reference matters: argv points into the strings of g_curlArgs, and a copy would be gone
    // before the spawn.
    for (auto &a : g_curlArgs)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A curl killed by a signal counts as a failure, as does a non-zero exit status.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts over all three benchmarks, including the shorter trial runs the benchmark library makes
// to find its iteration count, since those mails reach the server too.
size_t g_sent = 0;

// The same message through libcurl in this process: connection, envelope
// and data, nothing else.
bool SendInProcess()
{
    CURL *c = curl_easy_init();
    if (!c)
        return false;
    return brax::bench::PerformMail(c, g_url, g_from, g_rcpts, g_message);
}

void BM_LibraryBlockingMail(benchmark::State &state)
{
    for (auto _ : state) {
        BRAXMailSendMessage(brax::bench::kMailTag, &g_params, nullptr, nullptr);
        ++g_sent;
    }
}

void BM_CurlCommandLine(benchmark::State &state)
{
    for (auto _ : state) {
        if (!RunCurl()) {
            state.SkipWithError("curl failed");
            break;
        }
        ++g_sent;
    }
}

void BM_InProcessLibcurl(benchmark::State &state)
{
    for (auto _ : state) {
        if (!SendInProcess()) {
            state.SkipWithError("libcurl send failed");
            break;
        }
        ++g_sent;
    }
}

// Wall time: most of either is spent waiting for the server (and, for the
// reference, starting the curl program).
BENCHMARK(BM_LibraryBlockingMail)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_InProcessLibcurl)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!Setup()) {
        std::fprintf(stderr, "set-up failed (SMTP server, root or composition)\n");
        return 1;
    }
    brax::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool allArrived = g_server->WaitForMessages(g_sent);
    double lib = reporter.times["BM_LibraryBlockingMail"], ref = reporter.times["BM_CurlCommandLine"];
    double floor = reporter.times["BM_InProcessLibcurl"];
    std::printf("\none mail: library %.2f ms, curl command line %.2f ms, ratio library/curl %.2f (goal <= 1.5)\n",
                lib, ref, ref > 0 ? lib / ref : 0.0);
    std::printf("in-process libcurl send of the same message %.2f ms, ratio library/libcurl %.2f (goal <= 1.2)\n",
                floor, floor > 0 ? lib / floor : 0.0);
    std::printf("messages received by the server: %s\n", allArrived ? "all" : "NOT ALL");
    BLIBCSzHashFree(g_params);
    g_server.reset();
    brax::test::RemoveTree(g_root);
    std::remove((g_root + ".log").c_str());
    benchmark::Shutdown();
    return allArrived ? 0 : 1;
}
