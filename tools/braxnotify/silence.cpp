// braxnotify silence add|list|remove: maintenance silences. While one is in
// force, the channels it names are not attempted for the tags its pattern
// matches; the journal records each held channel as "silenced".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"
#include "journal_view.h"

namespace {

int RunSilence(const std::vector<std::string> &args);

const brax::cli::Command kSilence{
    "silence",
    "silence add --tag PATTERN [--channel mail|sms|push|webhook|personal]... (--for DURATION | --until TIME) "
    "--reason TEXT | silence list [--json] | silence remove ID",
    "Hold a tag's mail, SMS, push, webhook or personal notifications for a while (maintenance), list or end "
    "silences",
    RunSilence};
brax::cli::Registrar reg{kSilence};

// "30m", "2h", "1d": seconds, or -1.
long long Duration(const std::string &text)
{
    if (text.size() < 2 || text.size() > 8)
        return -1;
    const char unit = text.back();
    const long long scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
    const std::string digits = text.substr(0, text.size() - 1);
    if (!scale || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoll(digits.c_str()) * scale;
}

bool Digits(const std::string &s, size_t at, size_t n, int &out)
{
    if (at + n > s.size())
        return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// ISO 8601: "2027-01-04T14:00", with ":SS" and a zone ("Z", "+01:00")
// optional; a space may stand for the "T". Without a zone the time is the
// appliance's local time. Seconds since the epoch, or -1.
long long IsoTime(const std::string &s)
{
    struct tm tm {};
    int year, mon, day, hour, min, sec = 0;
    if (!Digits(s, 0, 4, year) || s.size() < 16 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, min))
        return -1;
    size_t at = 16;
    if (at < s.size() && s[at] == ':') {
        if (!Digits(s, at + 1, 2, sec))
            return -1;
        at += 3;
    }
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59)
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    const std::string zone = s.substr(at);
    long long offset = 0;
    if (!zone.empty()) {
        int zh = 0, zm = 0;
        if (zone != "Z" && (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) ||
                            zone[3] != ':' || !Digits(zone, 4, 2, zm) || zh > 23 || zm > 59))
            return -1;
        offset = (zh * 3600LL + zm * 60LL) * (zone[0] == '-' ? -1 : 1);
    }
    tm.tm_isdst = -1;
    const time_t clock = zone.empty() ? ::mktime(&tm) : ::timegm(&tm);
    // mktime and timegm carry a day past the month's end over into the next
    // month; such a date is not one.
    struct tm back {};
    if (!(zone.empty() ? localtime_r(&clock, &back) : gmtime_r(&clock, &back)) || back.tm_mday != day ||
        back.tm_mon != mon - 1)
        return -1;
    const long long t = static_cast<long long>(clock) - offset;
    return t;
}

std::string Who()
{
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "uid " + std::to_string(::getuid());
}

// The time as local "2027-01-04 14:00", or as UTC ISO 8601.
std::string Shown(long long t, bool utc = false)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32] = "";
    if (utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm))
        std::strftime(buf, sizeof(buf), utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M", &tm);
    return buf;
}

int Add(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"tag", "channel", "for", "until", "reason"}, {}, parsed, error))
        return brax::cli::UsageError(kSilence, error);
    if (!parsed.positional.empty())
        return brax::cli::UsageError(kSilence, "unexpected argument " + parsed.positional[0]);
    const std::string *tag = parsed.get("tag");
    const std::string *reason = parsed.get("reason");
    const std::string *forText = parsed.get("for");
    const std::string *untilText = parsed.get("until");
    if (!tag)
        return brax::cli::UsageError(kSilence, "missing --tag PATTERN");
    if (!reason)
        return brax::cli::UsageError(kSilence, "missing --reason TEXT");
    if (!forText == !untilText)
        return brax::cli::UsageError(kSilence, "give one of --for DURATION and --until TIME");
    long long until;
    const long long now = static_cast<long long>(::time(nullptr));
    if (forText) {
        const long long seconds = Duration(*forText);
        if (seconds < 0)
            return brax::cli::RefuseValue("duration", *forText, "is not a number of minutes, hours or days (30m, 2h, 1d)");
        if (seconds == 0)
            return brax::cli::RefuseValue("duration", *forText, "is no time at all");
        until = now + seconds;
    } else {
        until = IsoTime(*untilText);
        if (until < 0)
            return brax::cli::RefuseValue("time", *untilText, "is not an ISO 8601 time (2027-01-04T14:00)");
    }
    std::string channels;
    for (const std::string &c : brax::cli::GetAll(parsed, "channel"))
        channels += (channels.empty() ? "" : ",") + c;
    char why[256] = "";
    const long long id =
        BRAXNotifySilenceAdd(tag->c_str(), channels.c_str(), until, reason->c_str(), Who().c_str(), why, sizeof(why));
    if (id < 0) {
        if (BLIBCErrGet() == BLIBC_ERR_BAD_ARG)
            return brax::cli::Refuse(why);
        return brax::cli::Fail(std::string(why[0] ? why : "the silence cannot be stored") + " (see the system log)");
    }
    std::printf("%lld\n", id);
    return 0;
}

int List(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {}, {"json"}, parsed, error))
        return brax::cli::UsageError(kSilence, error);
    if (!parsed.positional.empty())
        return brax::cli::UsageError(kSilence, "unexpected argument " + parsed.positional[0]);
    char *json = nullptr;
    if (BRAXNotifySilenceList(&json) < 0)
        return brax::cli::Fail("cannot read the silences (see the system log)");
    Json::Value list;
    brax::cli::ParseJson(json, list);
    std::free(json);
    for (auto &s : list) {
        std::string channels;
        for (const auto &c : s["channels"])
            channels += (channels.empty() ? "" : ",") + c.asString();
        if (parsed.has("json")) {
            s["created"] = Shown(s["created"].asInt64(), true);
            s["until"] = Shown(s["until"].asInt64(), true);
            continue;
        }
        std::printf("#%lld %s %s until %s, set by %s at %s: %s\n", static_cast<long long>(s["id"].asInt64()),
                    s["tag"].asCString(), channels.c_str(), Shown(s["until"].asInt64()).c_str(), s["by"].asCString(),
                    Shown(s["created"].asInt64()).c_str(), s["reason"].asCString());
    }
    if (parsed.has("json"))
        std::printf("%s\n", brax::cli::JsonText(list).c_str());
    return 0;
}

int Remove(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        return brax::cli::UsageError(kSilence, "expected: silence remove ID");
    std::string text = args[0];
    if (!text.empty() && text[0] == '#')
        text.erase(0, 1);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return brax::cli::UsageError(kSilence, "not a silence id: " + args[0]);
    const int rc = BRAXNotifySilenceRemove(std::atoll(text.c_str()));
    if (rc < 0)
        return brax::cli::Fail("cannot change the silences (see the system log)");
    if (rc == 0)
        return brax::cli::Fail("no silence #" + text + " is in force");
    return 0;
}

int RunSilence(const std::vector<std::string> &args)
{
    const std::string action = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (action == "add")
        return Add(rest);
    if (action == "list")
        return List(rest);
    if (action == "remove")
        return Remove(rest);
    return brax::cli::UsageError(kSilence, "expected: silence add|list|remove");
}

}  // namespace
