// The per-channel decisions of one delivery: the silences that hold a
// channel, then the repeat interval for the channels left. Nothing here
// fails a send: a store that cannot be read holds nothing back.
#include "sysnotify/sysnotify_hold.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <strings.h>

#include "braxsysnotify.h"
#include "common/attempt.h"
#include "common/log.h"
#include "journal/journal.h"
#include "storage/silence.h"

namespace brax::sysnotify {
namespace {

const std::string kNone;

// The record's "Level:" line says Critical.
bool Critical(const NString *record)
{
    if (!record || !record->level)
        return false;
    std::string level = record->level;
    const size_t b = level.find_first_not_of(" \t");
    const size_t e = level.find_last_not_of(" \t\r\n");
    level = b == std::string::npos ? "" : level.substr(b, e - b + 1);
    return strcasecmp(level.c_str(), "Critical") == 0;
}

}  // namespace

Holds::Holds(const Delivery &d) : d_(d)
{
    std::vector<std::string> on;
    if (d.mail)
        on.push_back("mail");
    if (d.sms)
        on.push_back("sms");
    if (d.mobile)
        on.insert(on.end(), {"push", "webhook"});
    if (on.empty() || !d.tag)
        return;
    const long long now = static_cast<long long>(::time(nullptr));
    std::vector<storage::Silence> silences;
    storage::ActiveSilences(now, false, silences);
    std::vector<std::string> open;
    for (const std::string &channel : on) {
        Decision dec;
        dec.channel = channel;
        if (const storage::Silence *s = storage::Holding(silences, d.tag, channel)) {
            dec.outcome = journal::kSilenced;
            dec.detail = storage::SilenceDetail(*s, now);
        } else {
            open.push_back(channel);
        }
        decisions_.push_back(std::move(dec));
    }
    const int interval = RepeatInterval();
    if (open.empty() || interval <= 0 || Critical(d.record) || !d.record || !d.record->subject)
        return;
    const std::vector<RepeatVerdict> verdicts =
        CheckRepeats(open, d.tag, d.record->subject, journal::CurrentSendId(), interval, journal::NowMs());
    for (size_t i = 0; i < open.size(); ++i) {
        Decision &dec = *std::find_if(decisions_.begin(), decisions_.end(),
                                      [&](const Decision &x) { return x.channel == open[i]; });
        if (verdicts[i].hold) {
            dec.outcome = journal::kHeldBack;
            dec.detail = "as a repeat of send " + verdicts[i].earlierSendId + " (within " +
                         std::to_string(interval) + " s)";
        } else {
            dec.note = verdicts[i].note;
        }
    }
}

const Holds::Decision *Holds::Find(const char *channel) const
{
    for (const Decision &dec : decisions_)
        if (dec.channel == channel)
            return &dec;
    return nullptr;
}

bool Holds::Go(const char *channel)
{
    const Decision *dec = Find(channel);
    if (!dec || dec->outcome.empty())
        return true;
    Attempt a;
    a.channel = channel;
    a.target = Target(channel);
    a.tag = d_.tag;
    a.outcome = dec->outcome;
    a.detail = dec->detail;
    ReportAttempt(a);
    return false;
}

const std::string &Holds::Note(const char *channel) const
{
    const Decision *dec = Find(channel);
    return dec ? dec->note : kNone;
}

// What the channel would have addressed, as its own reports name it.
// The channel's targets as its own attempts name them, one row for all.
std::string Holds::Target(const std::string &channel) const
{
    std::string out;
    for (const Attempt &a : PlannedAttempts(d_))
        if (a.channel == channel && !a.target.empty())
            out += (out.empty() ? "" : ",") + a.target;
    return out;
}

}  // namespace brax::sysnotify
