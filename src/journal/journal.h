// The delivery journal: every attempt of every channel, what waits for a
// retry, and what a delivery that has not finished yet still has to do.
//
// ReportAttempt (common/attempt.h, defined here) hands each attempt to
// Record(), which decides its outcome ("sent", "failed", "pending", "gave
// up"), writes the row, spools a transient failure of a detached send for a
// retry and has the retry runner started. The journal lies below the
// channels and calls none of them: the runner, which sends again, lies
// beside the dispatcher and installs itself with SetRunnerStarter. Nothing
// here ever fails a send or delays it by more than the store's busy
// timeout: a row the journal cannot take at once waits in the spool.
#ifndef BRAX_JOURNAL_JOURNAL_H
#define BRAX_JOURNAL_JOURNAL_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/attempt.h"
#include "common/raii.h"

namespace brax::journal {

inline constexpr const char *kJournalDir = "/usr/brax/etc/notification";
inline constexpr const char *kJournalFile = "/usr/brax/etc/notification/delivery_journal.sqlite";
inline constexpr const char *kSpoolDir = "/usr/brax/etc/notification/delivery_retry";
inline constexpr const char *kRunnerLock = "/usr/brax/etc/notification/delivery_retry.lock";
inline constexpr const char *kScheduleKey = "notification_retry_schedule";
inline constexpr const char *kDefaultSchedule = "30,120,600,1800";
// The journal keeps the newest rows only, at most this many and this many
// bytes of live pages; older ones go as new ones come, and the file gives
// the pages they held back.
inline constexpr long long kMaxRows = 20000;
inline constexpr long long kMaxBytes = 32LL << 20;
// How long a write waits for another process's lock before the row is kept
// in the spool instead, and how long a reader (history) waits.
inline constexpr int kBusyTimeoutMs = 5;
inline constexpr int kReadTimeoutMs = 2000;
inline constexpr size_t kMaxDetail = 1024;
// No spool entry is read beyond this size.
inline constexpr long long kMaxEntryBytes = 1LL << 20;
// A retry's attempt number is at most this.
inline constexpr int kMaxAttempt = 1000;
// What a delivery whose process died twice before an outcome ends with.
inline constexpr const char *kEndedEarly = "the delivering process ended before an outcome";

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
// True for such an id (the only ids that name spool entries).
bool IsSendId(const std::string &id);

// Marks the beginning and end of one notification on this thread: every
// attempt reported inside carries the same send id. An inner scope keeps the
// outer one's id, so the dispatcher's scope inside a caller's stays one send.
class SendScope {
public:
    SendScope();
    // Continues the send of that id in another process (the delivery
    // program of a send that did not block its caller); an id that is not
    // a send id gives a new one.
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
// are not called here (brax::MarkDetachedChild, common/detach.h).
void MarkDetachedChild();
bool InDetachedChild();

// While the runner sends one delivery again: the send id and attempt number
// the channel's reports carry, and how many it made. Transient failures
// reported inside are spooled for their next retry.
struct RetryContext {
    std::string sendId;
    int attempt = 2;
    int reports = 0;
};
// Sets (nullptr clears) the context of this thread.
void SetRetryContext(RetryContext *context);

// ---- store ---------------------------------------------------------------

// Appends the row, first the rows that wait in the spool, and trims the
// journal (a bounded number of rows and pages per call, so that a journal
// far over its bounds costs one write no more than a few milliseconds; the
// runner trims the rest). A journal locked for longer than kBusyTimeoutMs
// keeps the row in the spool and has the runner started, which writes it
// once the lock is let go. False when the row is in neither (logged; never
// throws).
bool Append(const Row &row) noexcept;
// Writes the rows that wait in the spool, waiting up to waitMs for a lock,
// trims the journal to its bounds and gives back its free pages. True when
// no row is left waiting.
bool FlushRows(int waitMs) noexcept;
// True when a row waits in the spool for the journal.
bool RowsWaiting();

struct Query {
    std::string tag, channel, sendId;
    bool failed = false;   // "failed" and "gave up" only
    bool pending = false;  // pending attempts that were not tried again yet
    int limit = 0;         // 0: every row
};
// The matching rows, newest first, with the rows that wait in the spool.
// False when the journal cannot be read (a journal that does not exist yet
// has no rows); *busy (when given) then tells whether another process held
// it locked for longer than kReadTimeoutMs.
bool List(const Query &query, std::vector<Row> &rows, bool *busy = nullptr);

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
    // Resends of this attempt that a runner began and did not end (it died):
    // 0 to 2; at 2 the delivery is given up.
    int started = 0;
};
bool Spool(const Pending &p);
// Every valid entry. A spool entry is outside input: one that is not a
// delivery to retry (a number out of range, larger than kMaxEntryBytes, not
// a regular file) is moved aside as NAME.rejected and logged.
std::vector<Pending> SpoolEntries();
// The same, reading each entry once while its file stays the same.
class SpoolScan {
public:
    std::vector<Pending> Entries();

private:
    struct Seen;
    std::map<std::string, std::shared_ptr<Seen>> seen_;
};
void Unspool(const std::string &file);
// Rewrites the entry with p.started (false when it is gone or cannot be).
bool MarkStarted(const Pending &p);

// A send that did not block its caller, from before its delivery starts to
// its end: NAME.delivery in the spool, the delivery document on its first
// line, then one line per step ("begin CHANNEL", "done CHANNEL"). The
// process at work holds a lock on it; an entry nobody holds is the work of
// a process that died, which the runner finishes.
struct Intent {
    std::string file;
    std::string sendId;
    std::string document;
    std::vector<std::string> begun, done;  // channels, in order
};
// A new entry name for the send (one scope may make several sends).
std::string IntentName(const std::string &sendId);
// Writes the entry and returns its descriptor, locked (the lock lasts while
// this descriptor or a copy of it, say a child's standard input, is open;
// reads start at the document, writes append). Invalid descriptor on
// failure (logged).
UniqueFd WriteIntent(const std::string &file, const std::string &document);
// Appends one step line to the entry held by fd.
void MarkIntent(int fd, const std::string &step);
void RemoveIntent(const std::string &file);
// The entries no process holds, each now held (locked) by its descriptor.
struct HeldIntent {
    Intent intent;
    UniqueFd fd;
};
std::vector<HeldIntent> AbandonedIntents();
bool IntentsWaiting();

// Sends one delivery again. The channel either reports the attempt itself
// or leaves its outcome in *out (out->channel set) for the runner to report.
// True when the peer accepted it.
using Resender = bool (*)(const std::string &resendJson, Attempt *out);

// The runner's lock (kRunnerLock, 0600, never through a link): only the
// owner of the file can take it.
class RunnerLock {
public:
    RunnerLock() = default;
    ~RunnerLock();
    RunnerLock(const RunnerLock &) = delete;
    RunnerLock &operator=(const RunnerLock &) = delete;
    // 1 taken, 0 another process holds it, -1 failure (logged).
    int Take();
    void Release();

private:
    int fd_ = -1;
};
// True when a runner holds the lock.
bool RunnerAlive();
// True when anything waits: a retry, a row, an unfinished delivery.
bool SomethingPending();

// StartRunner calls the installed starter (the dispatcher's runner installs
// its own); without one, nothing is started and `braxnotify retry` finishes
// the work.
using RunnerStarter = void (*)();
void SetRunnerStarter(RunnerStarter fn);
// Starts the runner in a detached process (it exits at once when one runs).
void StartRunner();

}  // namespace brax::journal

#endif
