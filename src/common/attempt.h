// The outcome of one delivery attempt, as each channel reports it.
//
// Every channel calls ReportAttempt once an attempt has an outcome: the
// desktop and relay programs, each mail (one report per group of recipients
// with the same outcome), each SMS phone, each webhook provider, each push
// request and each personal notification event. The report goes to the sink
// that is installed (the delivery journal and, for a blocking send made by
// the command, the list it prints); without a sink it costs nothing.
//
//   brax::AttemptTimer t;
//   ... deliver ...
//   brax::Attempt a{"webhook", "Chat (hooks.example.com)"};
//   a.tag = szTag; a.sent = ok; a.stage = "http"; a.detail = "HTTP 500";
//   a.transient = true; a.durationMs = t.ElapsedMs();
//   brax::ReportAttempt(a);
//
// A report never fails and never changes the result of a send.
#ifndef BRAX_COMMON_ATTEMPT_H
#define BRAX_COMMON_ATTEMPT_H

#include <chrono>
#include <string>

namespace brax {

struct Attempt {
    // "desktop", "cms", "mail", "sms", "webhook", "push" or "personal".
    std::string channel;
    // What was addressed, never a secret nor a URL path or query: the
    // recipient addresses, "provider (host)", a masked phone number.
    std::string target;
    std::string tag;
    bool sent = false;
    // Where it ended: "connect", "tls", "auth", "recipient", "data", "http",
    // "compose", "exec", ...; "done" for a delivery that went through.
    std::string stage;
    // The peer's own reply or the error text, with secrets masked.
    std::string detail;
    // A failure that a later attempt may mend: no connection, a time-out, an
    // SMTP 4xx reply, HTTP 429 or 5xx, a push service that did not answer.
    // Never set for a request the peer accepted.
    bool transient = false;
    long long durationMs = 0;
    // What a retry needs to send the same message to the same target again
    // (a JSON object of the channel's own; no secret the settings files do
    // not already hold). Empty: the attempt cannot be repeated.
    std::string resend;
    // A transient failure whose peer said when to come back (HTTP 429 or
    // 503 with Retry-After): no retry before this time, UTC milliseconds
    // since the epoch. 0 leaves the retry to the schedule alone.
    long long notBeforeMs = 0;
    // Set only for a delivery that was deliberately not attempted: "skipped"
    // (the channel is not set up), "silenced" (an administrator's silence),
    // "held back" (a repeat within the repeat interval). Such an attempt is
    // neither a failure nor retried; stage stays empty and detail says why.
    std::string outcome;
};

using AttemptSink = void (*)(const Attempt &);

// Hands the attempt to the installed sink; exceptions stay inside.
void ReportAttempt(const Attempt &attempt) noexcept;

// Installs a sink (nullptr removes it) and returns the previous one.
AttemptSink SetAttemptSink(AttemptSink sink) noexcept;

// Milliseconds since construction, for Attempt::durationMs.
class AttemptTimer {
public:
    long long ElapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace brax

#endif
