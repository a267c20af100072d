// What holds a channel of one send back: an administrator's silence, or
// the repeat interval (the same tag and filled subject delivered on that
// channel within "notification_repeat_interval" seconds). A held channel is
// not attempted and leaves one journal row, "silenced" or "held back".
#ifndef BRAX_SYSNOTIFY_SYSNOTIFY_HOLD_H
#define BRAX_SYSNOTIFY_SYSNOTIFY_HOLD_H

#include <string>
#include <vector>

#include "sysnotify/sysnotify_deliver.h"

namespace brax::sysnotify {

inline constexpr const char *kRepeatFile = "/usr/brax/etc/notification/notification_repeat.sqlite";
inline constexpr const char *kRepeatIntervalKey = "notification_repeat_interval";
// The store keeps at most this many keys, none older than a week.
inline constexpr long long kMaxRepeatKeys = 10000;
inline constexpr long long kRepeatKeepMs = 7LL * 86400 * 1000;

// "notification_repeat_interval" of the appliance in seconds: 0 (off) when
// absent, empty or not a whole number from 0 to 2592000 (logged).
int RepeatInterval();

struct RepeatVerdict {
    bool hold = false;
    std::string earlierSendId;  // the send that went, for a held one
    // For one that goes after repeats were held back: "12 more like this were
    // held back since 09:14.", else "".
    std::string note;
};
// For each channel (in the same order): whether this delivery of tag and
// subject repeats one that went on that channel less than interval seconds
// from nowMs, before or after it (a racing caller read its clock before the
// other's decision; held: counted; else: it goes and is the new last one). One
// transaction, so that of processes racing with the same notification only
// one delivers; old keys are pruned. When the store cannot be read or
// written every channel goes.
std::vector<RepeatVerdict> CheckRepeats(const std::vector<std::string> &channels, const std::string &tag,
                                        const std::string &subject, const std::string &sendId, int interval,
                                        long long nowMs);

// The decisions for the channels of one delivery, taken once when it begins:
// the silences are read once and the repeats decided in one transaction.
class Holds {
public:
    explicit Holds(const Delivery &d);
    // True when the channel ("mail", "sms", "push", "webhook") goes; else its
    // "silenced" or "held back" row is reported and false returned.
    bool Go(const char *channel);
    // The line the channel's text carries, "" for none.
    const std::string &Note(const char *channel) const;

private:
    struct Decision {
        std::string channel;
        std::string outcome;  // "", "silenced" or "held back"
        std::string detail;
        std::string note;
    };
    const Decision *Find(const char *channel) const;
    std::string Target(const std::string &channel) const;

    const Delivery &d_;
    std::vector<Decision> decisions_;
};

}  // namespace brax::sysnotify

#endif
