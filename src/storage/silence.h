// Maintenance silences: an administrator's matcher (a tag or a shell-style
// pattern, the channels) and a time window during which the matching
// channels of a notification are not attempted. One small SQLite store.
#ifndef BRAX_STORAGE_SILENCE_H
#define BRAX_STORAGE_SILENCE_H

#include <cstddef>
#include <string>
#include <vector>

namespace brax::storage {

inline constexpr const char *kSilenceFile = "/usr/brax/etc/notification/notification_silence.sqlite";
// The channels a silence may hold; the desktop and the relay are never held.
inline constexpr const char *kSilenceChannels[] = {"mail", "sms", "push", "webhook", "personal"};
inline constexpr long long kMaxSilenceSeconds = 30LL * 86400;
inline constexpr size_t kMaxPattern = 128;
inline constexpr size_t kMaxReason = 256;

struct Silence {
    long long id = 0;
    std::string pattern;                // "DiskStatusWarning", "Disk*"
    std::vector<std::string> channels;  // some of kSilenceChannels
    long long created = 0;              // seconds since the epoch
    long long until = 0;                // the first second it no longer holds
    std::string reason;
    std::string by;  // who set it
};

// "" when the silence may be added at now, else what is wrong with it: an
// empty pattern or reason, one too long or with a control character (both
// are shown on terminals and in the journal), an unknown channel, an end
// that is not after now or lies more than 30 days ahead.
std::string SilenceProblem(const Silence &s, long long now);
// Stores a new silence (checked first) and sets its id; expired ones are
// pruned. 1 stored, 0 refused, -1 when it cannot be stored (why says it).
int AddSilence(Silence &s, std::string &why);
// The silences in force at now, oldest first. A missing store has none; false
// when the store cannot be read. prune: expired ones are removed as well.
bool ActiveSilences(long long now, bool prune, std::vector<Silence> &out);
// Ends one silence: 1 ended, 0 no such silence in force, -1 failure.
int EndSilence(long long id);

// The first of the silences that holds the channel for the tag, or nullptr.
const Silence *Holding(const std::vector<Silence> &silences, const std::string &tag, const std::string &channel);
// "by #3 until 14:00 (replacing disk 3)": the end in local time, with its
// date when it is not on the day of now.
std::string SilenceDetail(const Silence &s, long long now);
// "mail,sms" -> {"mail", "sms"} (empty items left out), and back.
std::vector<std::string> Split(const std::string &list);
std::string ChannelList(const std::vector<std::string> &channels);

}  // namespace brax::storage

#endif
