// Cost of the masker on the texts it sees: a peer's 1 KiB error reply that
// echoes the request with its secrets, and a 120-byte log line that holds
// none, with the secrets of a mail account, an SMS provider and a webhook
// noted (every form of each). The reference is the plainest masking there
// is: replacing the two raw secrets of one channel by std::string::find, as
// the SMS channel did before; it catches none of the encoded forms.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/secrets.h"
#include "ratio_reporter.h"

namespace {

const std::string kPassword = "Ma1l+Pass/Word";
const std::string kApiKey = "Sk+Enc/Slash-K3y9";

void NoteSettings()
{
    static const bool noted = [] {
        brax::NoteMailAccount("mailer@example.com", kPassword);
        brax::NoteSecret(kApiKey);
        brax::NoteUrlSecrets("https://hookuser:Us3rInf0Pw66@chat.example.com/hooks/T0kenInPath8Xq2?key=Qk3yInQuery77");
        brax::NoteNamedSecrets("Content-Type: application/json\rAuthorization: Bearer Br3arerT0ken55");
        return true;
    }();
    (void)noted;
}

std::string Reply()
{
    std::string r = "HTTP/1.1 403 Forbidden: POST /hooks/T0kenInPath8Xq2?key=Qk3yInQuery77 HTTP/1.1\\x0D\\x0A"
                    "Host: chat.example.com\\x0D\\x0AAuthorization: Bearer Br3arerT0ken55\\x0D\\x0A"
                    "Content-Type: application/json\\x0D\\x0A\\x0D\\x0A{\"text\":\"Disk 3 on nas is failing\","
                    "\"key\":\"Sk%2BEnc%2FSlash-K3y9\"}";
    while (r.size() < 1024)
        r += " the request was refused because the token is not valid for this room;";
    return r.substr(0, 1024);
}

const std::string kLogLine =
    "sysnotify_send_notification:514 SYSNOTIFY: [DiskStatusWarning] was sent to desktop,mail,sms,mobile (4 channels)";

void BM_MaskReply(benchmark::State &state)
{
    NoteSettings();
    const std::string reply = Reply();
    for (auto _ : state)
        benchmark::DoNotOptimize(brax::MaskSecrets(reply));
}

void BM_MaskLogLine(benchmark::State &state)
{
    NoteSettings();
    for (auto _ : state)
        benchmark::DoNotOptimize(brax::MaskNotedSecrets(kLogLine));
}

std::string ReplaceRaw(std::string text)
{
    for (const std::string &secret : {kPassword, kApiKey})
        for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 8)
            text.replace(at, secret.size(), "********");
    return text;
}

void BM_ReferenceReply(benchmark::State &state)
{
    const std::string reply = Reply();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplaceRaw(reply));
}

void BM_ReferenceLogLine(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplaceRaw(kLogLine));
}

BENCHMARK(BM_MaskReply);
BENCHMARK(BM_ReferenceReply);
BENCHMARK(BM_MaskLogLine);
BENCHMARK(BM_ReferenceLogLine);


}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    brax::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *what : {"Reply", "LogLine"}) {
        auto ours = reporter.times.find(std::string("BM_Mask") + what);
        auto ref = reporter.times.find(std::string("BM_Reference") + what);
        if (ours != reporter.times.end() && ref != reporter.times.end() && ref->second > 0)
            std::printf("%s: masker %.0f ns, raw find-and-replace of two secrets %.0f ns, ratio %.1f\n", what,
                        ours->second, ref->second, ours->second / ref->second);
    }
    benchmark::Shutdown();
    return 0;
}
