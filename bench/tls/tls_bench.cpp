// The cost of a TLS delivery: the library's blocking STARTTLS mail and its
// blocking HTTPS webhook send, each beside the same request made in this
// process with libcurl alone, once trusting a file of the one test CA (the
// limit: nothing but the handshake) and once the full CA bundle file (what
// parsing the bundle per connection costs). The peers are on loopback and
// their certificates come from a test CA that is also in the root's bundle
// of 145 certificates (the system's bundle and the test CA, or throwaway
// CAs where there is no system bundle). Goal: library <= 1.2x the limit.
//
// Run from a directory on the disk to measure: the root is made there. On a
// shared machine add --benchmark_repetitions=5: the fastest of each is printed.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "http_server.h"
#include "mail_reference.h"
#include "smtp_server.h"

namespace {

constexpr int kBundleCertificates = 145;
const char kSubject[] = "Disk 2 of volume 1 is failing; replace it soon.";

std::string g_root;
std::unique_ptr<brax::test::TestCa> g_ca;
std::unique_ptr<brax::test::SmtpServer> g_smtp;
std::unique_ptr<brax::test::HttpServer> g_https;
std::string g_oneCaFile, g_bundleFile;
int g_bundleCount = 0;
std::string g_message, g_mailUrl, g_from;
std::vector<std::string> g_rcpts;
std::string g_hookUrl, g_hookBody;
SzHash *g_mailParams = nullptr;
size_t g_mailsSent = 0;

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int CountCertificates(const std::string &pem)
{
    int n = 0;
    for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// A self-signed CA certificate of its own name, for filling a bundle.
std::string ThrowawayCa(int i)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    std::string pem;
    if (key && cert) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        const std::string cn = "Throwaway CA " + std::to_string(i);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        BIO *bio = BIO_new(BIO_s_mem());
        char *data = nullptr;
        if (X509_sign(cert, key, EVP_sha256()) > 0 && bio && PEM_write_bio_X509(bio, cert) == 1) {
            long n = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<size_t>(n));
        }
        BIO_free(bio);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// The root's bundle: the system's (when it has them) and the test CA,
// filled up with throwaway CAs to the bundle's size.
std::string Bundle()
{
    std::string bundle = Slurp("/etc/ssl/certs/ca-certificates.crt");
    int n = CountCertificates(bundle);
    if (n >= kBundleCertificates) {
        bundle.clear();
        n = 0;
    }
    for (int i = n; i < kBundleCertificates - 1; ++i)
        bundle += ThrowawayCa(i);
    return bundle + g_ca->caPem;
}

bool Setup()
{
    g_root = brax::bench::MakeRoot("bench-tls");
    if (g_root.empty())
        return false;

    g_ca = std::make_unique<brax::test::TestCa>(g_root + "/var/ca");
    if (!g_ca->ok)
        return false;
    g_oneCaFile = g_root + "/var/one-ca.pem";
    brax::bench::WriteRootFile(g_root, "/var/one-ca.pem", g_ca->caPem);
    g_bundleFile = g_root + "/etc/ssl/certs/ca-certificates.crt";
    const std::string bundle = Bundle();
    g_bundleCount = CountCertificates(bundle);
    brax::bench::WriteRootFile(g_root, "/etc/ssl/certs/ca-certificates.crt", bundle);

    brax::test::SmtpServerOptions o;
    o.dir = g_root + "/var/smtp";
    o.starttls = true;
    o.ca = g_ca.get();
    g_smtp = std::make_unique<brax::test::SmtpServer>(o);
    if (!g_smtp->ok())
        return false;
    g_https = std::make_unique<brax::test::HttpServer>(g_ca->certFile, g_ca->keyFile);
    g_https->SetReply({200, "{\"success\":true}"});

    const std::string port = std::to_string(g_smtp->Port());
    brax::bench::WriteMailRoot(g_root, g_smtp->Port(), true);
    g_hookUrl = g_https->Url("/hook");
    brax::bench::WriteRootFile(g_root, BRAX_WEBHOOK_CONF_FILE,
          "{\"hook\":{\"needssl\":true,\"port\":0,\"req_header\":\"X-Source: nas1\",\"req_method\":\"post\","
          "\"template\":\"" + g_hookUrl + "\",\"type\":\"\",\"url\":\"\","
          "\"req_param\":\"{\\\"text\\\":\\\"@@FULLTEXT@@\\\"}\",\"prefix\":\"[%HOSTNAME%]\",\"sepchar\":\" \"}}");
    g_hookBody = std::string("{\"text\":\"[nas1]\\n") + kSubject + "\"}";
    g_mailParams = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&g_mailParams, "%DISK%", "sda");

    // The reference sends the very message the library composes.
    brax::bench::ReferenceMail ref;
    if (!brax::bench::ComposeReference(&g_mailParams, ref))
        return false;
    g_message = ref.message;
    g_mailUrl = "smtp://127.0.0.1:" + port + "/localhost";
    g_from = ref.from;
    g_rcpts = ref.rcpts;
    return true;
}

size_t Discard(char *, size_t size, size_t count, void *) { return size * count; }

// Verification on, the given CA file and no CA directory.
void Trust(CURL *c, const std::string &caFile)
{
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

// The message over STARTTLS: connection, TLS, envelope, data.
bool MailInProcess(const std::string &caFile)
{
    CURL *c = curl_easy_init();
    if (!c)
        return false;
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    Trust(c, caFile);
    return brax::bench::PerformMail(c, g_mailUrl, g_from, g_rcpts, g_message);
}

// The webhook's POST over HTTPS.
bool PostInProcess(const std::string &caFile)
{
    CURL *h = curl_easy_init();
    if (!h)
        return false;
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Source: nas1");
    curl_easy_setopt(h, CURLOPT_URL, g_hookUrl.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, g_hookBody.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    Trust(h, caFile);
    long code = 0;
    bool ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
              code == 200;
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return ok;
}

void BM_LibraryTlsMail(benchmark::State &state)
{
    const size_t before = g_smtp->Messages().size();
    for (auto _ : state) {
        BRAXMailSendMessage(brax::bench::kMailTag, &g_mailParams, nullptr, nullptr);
        ++g_mailsSent;
    }
    if (!g_smtp->WaitForMessages(before + static_cast<size_t>(state.iterations())))
        state.SkipWithError("a mail did not arrive");
}

void BM_LibcurlTlsMailOneCa(benchmark::State &state)
{
    for (auto _ : state) {
        if (!MailInProcess(g_oneCaFile)) {
            state.SkipWithError("libcurl send failed");
            break;
        }
        ++g_mailsSent;
    }
}

void BM_LibcurlTlsMailBundle(benchmark::State &state)
{
    for (auto _ : state) {
        if (!MailInProcess(g_bundleFile)) {
            state.SkipWithError("libcurl send failed");
            break;
        }
        ++g_mailsSent;
    }
}

void BM_LibraryTlsWebhook(benchmark::State &state)
{
    NString *record = BRAXNotifyStringNew();
    record->subject = strdup(kSubject);
    SzHash *params = BLIBCSzHashAlloc(512);
    BLIBCSzHashSetValue(&params, "%HOSTNAME%", "nas1");
    const size_t before = g_https->Requests().size();
    for (auto _ : state)
        BRAXWebhookSendMessage(record, &params, "hook", 1);
    if (g_https->Requests().size() - before != static_cast<size_t>(state.iterations()))
        state.SkipWithError("a request did not arrive");
    BLIBCSzHashFree(params);
    BRAXNotifyStringFree(record);
}

void BM_LibcurlTlsWebhookOneCa(benchmark::State &state)
{
    for (auto _ : state) {
        if (!PostInProcess(g_oneCaFile)) {
            state.SkipWithError("libcurl POST failed");
            break;
        }
    }
}

void BM_LibcurlTlsWebhookBundle(benchmark::State &state)
{
    for (auto _ : state) {
        if (!PostInProcess(g_bundleFile)) {
            state.SkipWithError("libcurl POST failed");
            break;
        }
    }
}

// Wall time: the peers' side of each handshake is part of every figure.
BENCHMARK(BM_LibraryTlsMail)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LibcurlTlsMailOneCa)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LibcurlTlsMailBundle)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_LibraryTlsWebhook)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_LibcurlTlsWebhookOneCa)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_LibcurlTlsWebhookBundle)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void Print(const char *what, double lib, double limit, double bundle)
{
    std::printf("%s: library %.2f ms, libcurl with the one CA %.2f ms (limit), libcurl with the bundle %.2f ms; "
                "library/limit %.2f (goal <= 1.2), bundle/limit %.2f\n",
                what, lib, limit, bundle, limit > 0 ? lib / limit : 0.0, limit > 0 ? bundle / limit : 0.0);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!Setup()) {
        std::fprintf(stderr, "set-up failed (test CA, TLS peers, root or composition)\n");
        return 1;
    }
    brax::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool allArrived = g_smtp->WaitForMessages(g_mailsSent);
    auto &t = reporter.times;
    std::printf("\nbundle of %d certificates, the test CA among them\n", g_bundleCount);
    Print("STARTTLS mail", t["BM_LibraryTlsMail"], t["BM_LibcurlTlsMailOneCa"], t["BM_LibcurlTlsMailBundle"]);
    Print("HTTPS webhook", t["BM_LibraryTlsWebhook"], t["BM_LibcurlTlsWebhookOneCa"],
          t["BM_LibcurlTlsWebhookBundle"]);
    std::printf("mails received by the server: %s\n", allArrived ? "all" : "NOT ALL");
    BLIBCSzHashFree(g_mailParams);
    g_https.reset();
    g_smtp.reset();
    brax::test::RemoveTree(g_root);
    std::remove((g_root + ".log").c_str());
    curl_global_cleanup();
    benchmark::Shutdown();
    return allArrived ? 0 : 1;
}
