// One blocking webhook send of one provider (the provider file read, the
// message composed, one POST over loopback) against the same POST made by
// the curl command-line client, side by side in one run; and the send of a
// service preset's template (the notification's fields, level tables and
// the service's answer read) against the plain one.
//
// Run from a directory on the disk to measure: the root is made there.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "braxsysnotify.h"
#include "loopback_peer.h"
#include "ratio_reporter.h"

extern char **environ;

namespace {

// Points to the server that lives in main; it must be set before MakeRoot and the benchmarks use
// it.
brax::bench::Peer *g_server = nullptr;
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
    g_url = g_server->Url() + "hook";
    // The preset provider: what `webhook add --preset pagerduty` writes.
    std::ofstream(g_root + BRAX_WEBHOOK_CONF_FILE)
        << "{\"hook\":{\"needssl\":false,\"port\":0,\"req_header\":\"" << kHeader
        << "\",\"req_method\":\"post\",\"template\":\"" << g_url
        << "?src=@@PREFIX@@\",\"type\":\"\",\"url\":\"\",\"req_param\":\"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\","
           "\"prefix\":\"[%HOSTNAME%]\",\"sepchar\":\" \"},"
           "\"preset\":{\"needssl\":false,\"port\":0,\"req_header\":\"\",\"req_method\":\"post\",\"template\":\""
        << g_url
        << "\",\"type\":\"pagerduty\",\"url\":\"\",\"req_param\":\"{\\\"routing_key\\\":\\\"R0123\\\","
           "\\\"event_action\\\":\\\"trigger\\\",\\\"dedup_key\\\":\\\"@@SENDID@@\\\",\\\"payload\\\":{"
           "\\\"summary\\\":\\\"@@TEXT@@\\\",\\\"source\\\":\\\"@@HOSTNAME@@\\\",\\\"severity\\\":"
           "\\\"@@LEVEL:Info=info,Warning=warning,Critical=critical,*=info@@\\\",\\\"timestamp\\\":\\\"@@TIME@@\\\","
           "\\\"class\\\":\\\"@@CATEGORY@@\\\",\\\"custom_details\\\":{\\\"title\\\":\\\"@@TITLE@@\\\","
           "\\\"tag\\\":\\\"@@TAG@@\\\"}}}\",\"prefix\":\"\",\"sepchar\":\" \"}}";
    ::setenv("BRAX_ROOT", g_root.c_str(), 1);
}

void BM_LibraryWebhookSend(benchmark::State &state)
{
    NString *record = BRAXNotifyStringNew();
    record->subject = strdup(kSubject);
    SzHash *params = BLIBCSzHashAlloc(512);
    // Turns the configured prefix [%HOSTNAME%] into [nas1], the same text the two curl variants
    // below write out by hand.
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1");
    // The benchmark library may call this function several times with growing iteration counts, so
    // the server's counter is compared from a new starting point each time.
    long before = g_server->Requests();
    for (auto _ : state)
        BRAXWebhookSendMessage(record, &params, "hook", 1);
    // The check is on what reached the server: one request for each iteration, no fewer and no
    // more.
    if (g_server->Requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
    BLIBCSzHashFree(params);
    BRAXNotifyStringFree(record);
}
// Wall time is what counts, as the send spends part of its time waiting on the peer. UseRealTime
// also adds /real_time to the run name, which main relies on.
BENCHMARK(BM_LibraryWebhookSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A preset's send: the same subject with title, level, category and tag.
void BM_LibraryPresetSend(benchmark::State &state)
{
    NString *record = BRAXNotifyStringNew();
    record->subject = strdup(kSubject);
    record->title = strdup("Disk failing");
    record->level = strdup("Warning");
    record->category = strdup("Storage");
    record->tag = strdup("DiskStatusWarning");
    long before = g_server->Requests();
    for (auto _ : state)
        BRAXWebhookSendMessage(record, nullptr, "preset", 1);
    if (g_server->Requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
    BRAXNotifyStringFree(record);
}
BENCHMARK(BM_LibraryPresetSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same request (URL, header, body) by /usr/bin/curl.
void BM_CurlCommandLine(benchmark::State &state)
{
    // %5B and %5D are the encoded brackets of [nas1].
    const std::string url = g_url + "?src=%5Bnas1%5D";
    // The doubled backslash sends the two characters \n, a JSON escape, not a raw line break.
    const std::string body = std::string("{\"text\":\"[nas1]\\n") + kSubject + "\"}";
    // -g stops curl from reading brackets and braces in the URL as patterns, and --data-raw sends
    // the body as it is, even if it began with an @ sign.
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-g", "-o", "/dev/null", "-X", "POST",
                                     "-H", "Content-Type: application/json", "-H", kHeader,
                                     "--data-raw", body, url};
    // Holds pointers into the strings of args, so args must stay unchanged for as long as argv is
    // used. posix_spawn needs the closing null pointer.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    long before = g_server->Requests();
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            return;
        }
        // Waiting for the child puts the whole life of the curl process, from start to exit, into
        // the measured time.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (g_server->Requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Returning the full size tells libcurl the data was consumed; a smaller number would abort the
// transfer. Without this callback the response would go to standard output.
size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// The same request made in this process with libcurl alone: the floor that
// neither the library nor the command line can go below.
void BM_InProcessLibcurlPost(benchmark::State &state)
{
    const std::string url = g_url + "?src=%5Bnas1%5D";
    const std::string body = std::string("{\"text\":\"[nas1]\\n") + kSubject + "\"}";
    long before = g_server->Requests();
    for (auto _ : state) {
        // A new handle for each iteration means no connection is kept from the one before, so each
        // request pays for its own connect, as a separate curl process does.
        CURL *h = curl_easy_init();
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, kHeader);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps only the pointer, so body must outlive the transfer. Setting it also makes
        // the request a POST.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(h) != CURLE_OK)
            state.SkipWithError("the request failed");
        // The handle refers to this list during the transfer and does not free it, so it is
        // released by hand once the request is over.
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
    }
    if (g_server->Requests() - before != static_cast<long>(state.iterations()))
        state.SkipWithError("a request did not arrive");
}
BENCHMARK(BM_InProcessLibcurlPost)->Unit(benchmark::kMicrosecond)->UseRealTime();


}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    brax::bench::Peer server;
    g_server = &server;
    MakeRoot();
    brax::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto lib = reporter.times.find("BM_LibraryWebhookSend/real_time");
    auto ref = reporter.times.find("BM_CurlCommandLine/real_time");
    auto floor = reporter.times.find("BM_InProcessLibcurlPost/real_time");
    if (lib != reporter.times.end() && ref != reporter.times.end() && ref->second > 0)
        std::printf("\nwebhook send: library %.1f us, curl command line %.1f us, "
                    "ratio library/curl %.2f (goal <= 1.5)\n",
                    lib->second, ref->second, lib->second / ref->second);
    auto preset = reporter.times.find("BM_LibraryPresetSend/real_time");
    if (lib != reporter.times.end() && preset != reporter.times.end() && lib->second > 0)
        std::printf("preset send %.1f us, plain webhook send %.1f us, ratio preset/plain %.2f (goal <= 1.2)\n",
                    preset->second, lib->second, preset->second / lib->second);
    if (lib != reporter.times.end() && floor != reporter.times.end() && floor->second > 0)
        std::printf("in-process libcurl POST %.1f us, ratio library/libcurl %.2f\n", floor->second,
                    lib->second / floor->second);
    std::remove((g_root + BRAX_WEBHOOK_CONF_FILE).c_str());
    for (const char *d : {"/usr/brax/etc", "/usr/brax", "/usr", ""})
        ::rmdir((g_root + d).c_str());
    benchmark::Shutdown();
    return 0;
}
