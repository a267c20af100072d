#include "common/attempt.h"

#include <atomic>

#include "journal/journal.h"

namespace brax {

namespace {
std::atomic<AttemptSink> g_sink{nullptr};
}

// Every attempt goes to the delivery journal; an installed sink sees it too.
void ReportAttempt(const Attempt &attempt) noexcept
{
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
