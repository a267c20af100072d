#include "common/attempt.h"

#include <atomic>

#include "common/secrets.h"
#include "journal/journal.h"

namespace brax {

namespace {
std::atomic<AttemptSink> g_sink{nullptr};
}

// Every attempt goes to the delivery journal; an installed sink sees it too.
// The peer's reply or error text may quote a secret of the request: it is
// masked once here, for every place the attempt goes.
void ReportAttempt(const Attempt &reported) noexcept
{
    Attempt masked;
    try {
        masked = reported;
        masked.detail = MaskSecrets(reported.detail);
    } catch (...) {
        return;
    }
    const Attempt &attempt = masked;
    journal::Record(attempt);
    AttemptSink sink = g_sink.load(std::memory_order_acquire);
    if (!sink)
        return;
    try {
        sink(attempt);
    } catch (...) {
    }
}

AttemptSink SetAttemptSink(AttemptSink sink) noexcept
{
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

}  // namespace brax
