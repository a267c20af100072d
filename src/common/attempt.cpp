/*
 * Keeps one process-wide sink pointer, swapped atomically, so reporting takes no lock.
 */
#include "common/attempt.h"

#include <atomic>

namespace brax {

namespace {
std::atomic<AttemptSink> g_sink{nullptr};
}

void ReportAttempt(const Attempt &attempt) noexcept
{
    // Loaded once, so a concurrent removal cannot null it between test and call.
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
