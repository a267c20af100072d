// What becomes of a reported attempt: its outcome, its row, a retry when it
// may succeed later, and the observers of this process.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/detach.h"
#include "common/log.h"
#include "journal/journal.h"
#include "journal/json_text.h"

namespace brax::journal {
namespace {

// Turns a reported attempt into a journal row. Record fills in the row, spools a transient failure
// that may be retried, and hands the row to RecordRow, which appends it and then tells the
// observers of this process. The observers and the recording switch are shared by all threads, the
// observers under a mutex. The retry context is per thread: the runner sets it around a resend,
// and Record takes the send id and attempt number from it and counts the report in it.
constexpr int kMaxRetrySeconds = 86400;
constexpr int kScheduleSize = 512;

struct Observer {
    ObserverFn fn;
    void *arg;
};

std::mutex &ObserverMutex()
{
    // Built on first use, so an observer can be added even while other files' globals are still
    // being initialised.
    static std::mutex mu;
    return mu;
}
std::vector<Observer> &Observers()
{
    static std::vector<Observer> observers;
    return observers;
}

std::atomic<bool> g_recording{true};
// Not owned: it points at a context on the stack of the runner's Resend, which clears it before
// that context goes away.
thread_local RetryContext *t_retry = nullptr;

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void Notify(const Row &row)
{
    // A forked child may have inherited the mutex locked; it calls no one.
    if (InDetachedChild())
        return;
    // The list is copied and the lock let go before the calls, so an observer may add or remove
    // observers without a deadlock. An observer removed meanwhile can still be called from the
    // copy, so its arg may be used shortly after the removal.
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(ObserverMutex());
        observers = Observers();
    }
    if (observers.empty())
        return;
    // One text serves all observers and is gone when Notify returns; an observer that wants to
    // keep it must copy it.
    std::string json = RowJson(row);
    for (const Observer &o : observers)
        o.fn(json.c_str(), o.arg);
}

}  // namespace

bool IsFailure(const std::string &outcome)
{
    // Whatever is not listed counts as a failure, so kPending and kGaveUp do as well, and so does
    // a text unknown here.
    return outcome != kSent && outcome != kSkipped && outcome != kSilenced && outcome != kHeldBack;
}

void MarkDetachedChild() { brax::MarkDetachedChild(); }
bool InDetachedChild() { return brax::InDetachedChild(); }
void SetRetryContext(RetryContext *context) { t_retry = context; }

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// UTC with milliseconds: 1500 gives 1970-01-01T00:00:01.500Z.
std::string IsoTime(long long timeMs)
{
    time_t secs = static_cast<time_t>(timeMs / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(timeMs % 1000));
    return buf;
}

std::string RowJson(const Row &row)
{
    Json::Value v = RowMembers(row);
    v["time"] = IsoTime(row.timeMs);
    // A next time of 0 means that no retry is planned, and the member is left out.
    if (row.nextMs > 0)
        v["next"] = IsoTime(row.nextMs);
    return JsonText(v);
}

std::vector<int> ParseSchedule(const std::string &text)
{
    const std::string all = Trim(text);
    // An empty text or "0" is a valid way to have no retries, unlike a malformed list, which
    // brings back the default.
    if (all.empty() || all == "0")
        return {};
    std::vector<int> seconds;
    size_t from = 0;
    for (;;) {
        size_t comma = all.find(',', from);
        std::string item = Trim(all.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        // Five digits are enough for 86400 and keep std::stoi within the range of int, so it
        // cannot throw here.
        bool digits = !item.empty() && item.size() <= 5 && item.find_first_not_of("0123456789") == std::string::npos;
        int n = digits ? std::stoi(item) : 0;
        // An item that is no number has become 0 and fails here too. One bad item drops the whole
        // list: "60,,300" gives the default schedule, not 60 and 300.
        if (n < 1 || n > kMaxRetrySeconds) {
            BRAX_LOG(LOG_ERR, "%s:%d %s=\"%s\" is not a list of seconds from 1 to %d, using \"%s\"", kScheduleKey,
                     text.c_str(), kMaxRetrySeconds, kDefaultSchedule);
            // The default must itself be a valid list, or this call would never end.
            return ParseSchedule(kDefaultSchedule);
        }
        seconds.push_back(n);
        if (comma == std::string::npos)
            return seconds;
        from = comma + 1;
    }
}

std::vector<int> LoadSchedule()
{
    char value[kScheduleSize] = "";
    // A result of 0 or less takes the default schedule, so retries are turned off by writing "0",
    // not by leaving the value empty.
    if (BLIBCFileGetKeyValue(BLIBC_INFO_FILE, kScheduleKey, value, sizeof(value)) > 0)
        return ParseSchedule(value);
    return ParseSchedule(kDefaultSchedule);
}

void RecordRow(const Row &row)
{
    // Appended first, so that an observer that lists the journal can find the row it is told of.
    Append(row);
    Notify(row);
}

void SetRecording(bool on) { g_recording.store(on); }

void Record(const Attempt &a) noexcept
{
    if (!g_recording.load())
        return;
    // The function is noexcept, so an exception that got out, even one from an observer, would end
    // the process.
    try {
        RetryContext *retry = t_retry;
        Row row;
        row.timeMs = NowMs();
        // A retry keeps the send id of the first attempt, which ties all rows of one delivery
        // together. Without a retry or an open scope the row gets an id of its own.
        row.sendId = retry ? retry->sendId : CurrentSendId();
        if (row.sendId.empty())
            row.sendId = NewSendId();
        row.tag = a.tag;
        row.channel = a.channel;
        row.target = a.target;
        row.attempt = retry ? retry->attempt : 1;
        row.stage = a.stage;
        row.detail = a.detail;
        row.durationMs = a.durationMs;
        row.outcome = !a.outcome.empty() ? a.outcome : a.sent ? kSent : kFailed;
        // Resend in the runner reads this count afterwards and writes a failed row itself when it
        // is still 0.
        if (retry)
            ++retry->reports;
        bool startRunner = false;
        // Only a send that did not block its caller is retried: a caller
        // that waited has the result in hand.
        if (a.outcome.empty() && !a.sent && a.transient && !a.resend.empty() && (retry || InDetachedChild())) {
            std::vector<int> schedule = LoadSchedule();
            // Attempts count from 1. With the schedule "60,300", a failed attempt 1 waits 60
            // seconds, attempt 2 waits 300, and attempt 3 is past the end and gives up.
            if (static_cast<size_t>(row.attempt) <= schedule.size()) {
                row.nextMs = row.timeMs + schedule[static_cast<size_t>(row.attempt) - 1] * 1000LL;
                // The peer's own wait is kept, up to the longest retry interval.
                if (a.notBeforeMs > row.nextMs)
                    row.nextMs = std::min(a.notBeforeMs, row.timeMs + kMaxRetrySeconds * 1000LL);
                Pending p;
                p.sendId = row.sendId;
                p.tag = row.tag;
                p.channel = row.channel;
                p.target = row.target;
                p.attempt = row.attempt;
                p.nextMs = row.nextMs;
                p.resend = a.resend;
                if (Spool(p)) {
                    row.outcome = kPending;
                    // During a retry the runner is already draining the spool and finds the new
                    // entry itself; only a first attempt has to start one.
                    startRunner = !retry;
                } else {
                    row.nextMs = 0;
                }
            } else if (!schedule.empty()) {
                // With an empty schedule the outcome stays kFailed, since no retry was ever
                // promised.
                row.outcome = kGaveUp;
                BRAX_LOG(LOG_ERR, "%s:%d Gave up delivering [%s] by %s to %s after %d attempts: %s", row.tag.c_str(),
                         row.channel.c_str(), row.target.c_str(), row.attempt, row.detail.c_str());
            }
        }
        // Written before the runner is started, so the rows of a runner started here come after
        // this one.
        RecordRow(row);
        if (startRunner)
            StartRunner();
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't record an attempt: %s", e.what());
    } catch (...) {
    }
}

bool AddObserver(ObserverFn fn, void *arg)
{
    if (!fn)
        return false;
    std::lock_guard<std::mutex> lock(ObserverMutex());
    // Duplicates are kept: a pair added twice is called twice and has to be removed twice.
    Observers().push_back({fn, arg});
    return true;
}

bool RemoveObserver(ObserverFn fn, void *arg)
{
    std::lock_guard<std::mutex> lock(ObserverMutex());
    auto &v = Observers();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->fn == fn && it->arg == arg) {
            v.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace brax::journal
