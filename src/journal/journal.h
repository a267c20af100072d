// The delivery journal: every attempt of every channel, what waits for a
// retry, and the runner that retries it.
//
// ReportAttempt (common/attempt.h) hands each attempt to Record(), which
// decides its outcome ("sent", "failed", "pending", "gave up"), writes the
// row, spools a transient failure of a detached send for a retry and starts
// the retry runner. Nothing here ever fails a send or delays it by more than
// the store's busy timeout.
#ifndef BRAX_JOURNAL_JOURNAL_H
#define BRAX_JOURNAL_JOURNAL_H

#include <string>
#include <vector>

#include "common/attempt.h"

namespace brax::journal {

inline constexpr const char *kJournalFile = "/usr/brax/etc/notification/delivery_journal.sqlite";
inline constexpr const char *kSpoolDir = "/usr/brax/etc/notification/delivery_retry";
inline constexpr const char *kRunnerLock = "/usr/brax/etc/notification/delivery_retry.lock";
inline constexpr const char *kScheduleKey = "notification_retry_schedule";
inline constexpr const char *kDefaultSchedule = "30,120,600,1800";
// The journal keeps the newest rows only; older ones go as new ones come.
inline constexpr long long kMaxRows = 20000;
// How long a write waits for another process's lock before it gives up.
inline constexpr int kBusyTimeoutMs = 5;
inline constexpr size_t kMaxDetail = 1024;

inline constexpr const char *kSent = "sent";
inline constexpr const char *kFailed = "failed";
inline constexpr const char *kPending = "pending";
inline constexpr const char *kGaveUp = "gave up";
// Deliveries deliberately not attempted; they never make a send fail.
inline constexpr const char *kSkipped = "skipped";
inline constexpr const char *kSilenced = "silenced";
inline constexpr const char *kHeldBack = "held back";

// True for an outcome that counts against the send: "failed", "gave up"
// and "pending"; false for "sent" and the deliberately not attempted ones.
bool IsFailure(const std::string &outcome);

// One row of the journal.
struct Row {
    long long timeMs = 0;  // UTC, milliseconds since the epoch
    std::string sendId;
    std::string tag;
    std::string channel;
    std::string target;
    int attempt = 1;
    std::string outcome;
    std::string stage;
    std::string detail;
    long long durationMs = 0;
    long long nextMs = 0;  // when a pending attempt is tried again, else 0
};

// ---- send id -------------------------------------------------------------

// The send id of this thread's current send, "" outside one. A detached
// child of a send keeps its parent thread's id.
std::string CurrentSendId();
// A new random id: 16 lower-case hexadecimal digits.
std::string NewSendId();

// Marks the beginning and end of one notification on this thread: every
// attempt reported inside carries the same send id. An inner scope keeps the
// outer one's id, so the dispatcher's scope inside a caller's stays one send.
class SendScope {
public:
    SendScope();
    // Continues the send of that id in another process (the delivery
    // program of a send that did not block its caller).
    explicit SendScope(const std::string &id);
    ~SendScope();
    SendScope(const SendScope &) = delete;
    SendScope &operator=(const SendScope &) = delete;
    const std::string &Id() const;

private:
    bool outer_;
};

// Called in the child of a send that does not block its caller: transient
// failures of this process are retried later, and the caller's observers
// are not called here.
void MarkDetachedChild();
bool InDetachedChild();

// While the runner sends one delivery again: the send id and attempt number
// the channel's reports carry, and how many it made.
struct RetryContext {
    std::string sendId;
    int attempt = 2;
    int reports = 0;
};
// Sets (nullptr clears) the context of this thread.
void SetRetryContext(RetryContext *context);

// ---- store ---------------------------------------------------------------

// Appends the row and trims the journal to kMaxRows. Logs and gives false
// when the journal cannot be written (never throws).
bool Append(const Row &row) noexcept;

struct Query {
    std::string tag, channel, sendId;
    bool failed = false;   // "failed" and "gave up" only
    bool pending = false;  // pending attempts that were not tried again yet
    int limit = 0;         // 0: every row
};
// The matching rows, newest first. False when the journal cannot be read
// (a journal that does not exist yet has no rows).
bool List(const Query &query, std::vector<Row> &rows);

// ---- outcome, retry ------------------------------------------------------

// The schedule: the seconds before each retry. An absent key gives the
// default; "0" or an empty value gives none; an item that is not a whole
// number of seconds from 1 to 86400 is logged and the default used.
std::vector<int> ParseSchedule(const std::string &text);
std::vector<int> LoadSchedule();

// Consumes one reported attempt: outcome, row, spool, runner, observers.
void Record(const Attempt &attempt) noexcept;
// Benchmarks only: false makes Record do nothing, to measure what it costs.
void SetRecording(bool on);
// Writes a row the runner makes itself and hands it to the observers.
void RecordRow(const Row &row);

// The row as the JSON object the command and the observers get (time and
// next as ISO 8601 UTC with milliseconds).
std::string RowJson(const Row &row);
// "2026-12-25T21:56:28.123Z"
std::string IsoTime(long long timeMs);
long long NowMs();

// Observers get every attempt this process records, as RowJson text.
using ObserverFn = void (*)(const char *json, void *arg);
bool AddObserver(ObserverFn fn, void *arg);
bool RemoveObserver(ObserverFn fn, void *arg);

// One delivery waiting for its retry.
struct Pending {
    std::string file;  // spool file name (within kSpoolDir)
    std::string sendId, tag, channel, target;
    int attempt = 1;   // the attempt that failed
    long long nextMs = 0;
    std::string resend;  // the channel's JSON object text
};
bool Spool(const Pending &p);
std::vector<Pending> SpoolEntries();
void Unspool(const std::string &file);

// Sends one delivery again. The channel either reports the attempt itself
// or leaves its outcome in *out (out->channel set) for the runner to report.
// True when the peer accepted it.
using Resender = bool (*)(const std::string &resendJson, Attempt *out);
// Replaces the resender of a channel (nullptr restores the built-in one);
// gives the previous replacement.
Resender SetResender(const std::string &channel, Resender fn);

// Runs the retry runner in this process until nothing is pending. 0 when it
// ran, 1 when another runner holds the lock, -1 on failure.
int RunRetries();
// Starts the runner in a detached process (it exits at once when one runs).
void StartRunner();

}  // namespace brax::journal

#endif
