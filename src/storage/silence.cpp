// The silence store: one table of silences in force, each with its matcher,
// window, reason and author. A send reads it once; the command writes it.
#include "storage/silence.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fnmatch.h>
#include <unistd.h>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "storage/db_access.h"

namespace brax::storage {
namespace {

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS silences (id INTEGER PRIMARY KEY AUTOINCREMENT, pattern TEXT NOT NULL,"
    " channels TEXT NOT NULL, created INTEGER NOT NULL, until INTEGER NOT NULL, reason TEXT NOT NULL,"
    " author TEXT NOT NULL);";

}  // namespace

std::vector<std::string> Split(const std::string &list)
{
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        if (end > begin)
            out.push_back(list.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

namespace {

std::string Text(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

bool Prune(sqlite3 *db, long long now)
{
    SqlText sql(sqlite3_mprintf("DELETE FROM silences WHERE until <= %lld;", now));
    return sql && Exec(db, sql.get(), BRAX_HERE);
}

std::string LocalTime(long long t, const char *format)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32] = "";
    if (localtime_r(&tt, &tm))
        std::strftime(buf, sizeof(buf), format, &tm);
    return buf;
}

}  // namespace

std::string ChannelList(const std::vector<std::string> &channels)
{
    std::string out;
    for (const std::string &c : channels)
        out += (out.empty() ? "" : ",") + c;
    return out;
}

std::string SilenceProblem(const Silence &s, long long now)
{
    auto control = [](const std::string &text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    if (s.pattern.empty())
        return "the tag pattern is empty";
    if (s.pattern.size() > kMaxPattern || control(s.pattern))
        return "the tag pattern is longer than " + std::to_string(kMaxPattern) + " bytes or holds a control character";
    if (s.reason.find_first_not_of(' ') == std::string::npos)
        return "the reason is empty";
    if (s.reason.size() > kMaxReason || control(s.reason))
        return "the reason is longer than " + std::to_string(kMaxReason) + " bytes or holds a control character";
    if (s.channels.empty())
        return "no channel is named";
    for (const std::string &c : s.channels)
        if (std::none_of(std::begin(kSilenceChannels), std::end(kSilenceChannels),
                         [&](const char *known) { return c == known; }))
            return "channel '" + c + "' is not one of mail, sms, push, webhook, personal";
    if (s.until <= now)
        return "the silence would end before it begins";
    if (s.until - now > kMaxSilenceSeconds)
        return "a silence lasts at most 30 days";
    return "";
}

int AddSilence(Silence &s, std::string &why)
{
    const long long now = static_cast<long long>(::time(nullptr));
    why = SilenceProblem(s, now);
    if (!why.empty())
        return 0;
    DbPtr db(OpenStore(kSilenceFile, kSchema, true, BRAX_HERE));
    if (!db) {
        why = "the silence store cannot be opened";
        return -1;
    }
    s.created = now;
    SqlText sql(sqlite3_mprintf("INSERT INTO silences (pattern, channels, created, until, reason, author)"
                                " VALUES (%Q, %Q, %lld, %lld, %Q, %Q);",
                                s.pattern.c_str(), ChannelList(s.channels).c_str(), s.created, s.until,
                                s.reason.c_str(), s.by.c_str()));
    if (!sql || !Exec(db.get(), sql.get(), BRAX_HERE)) {
        why = "the silence cannot be stored";
        return -1;
    }
    s.id = static_cast<long long>(sqlite3_last_insert_rowid(db.get()));
    Prune(db.get(), now);
    return 1;
}

bool ActiveSilences(long long now, bool prune, std::vector<Silence> &out)
{
    out.clear();
    DbPtr db(OpenStore(kSilenceFile, kSchema, prune, BRAX_HERE));
    if (!db)
        return !prune && ::access(Path(kSilenceFile).c_str(), F_OK) != 0;
    if (prune)
        Prune(db.get(), now);
    StmtPtr stmt = Prepare(db.get(),
                           "SELECT id, pattern, channels, created, until, reason, author FROM silences"
                           " WHERE until > ? ORDER BY id",
                           BRAX_HERE);
    if (!stmt)
        return false;
    sqlite3_stmt *raw = stmt.get();
    sqlite3_bind_int64(raw, 1, now);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        Silence s;
        s.id = sqlite3_column_int64(raw, 0);
        s.pattern = Text(raw, 1);
        s.channels = Split(Text(raw, 2));
        s.created = sqlite3_column_int64(raw, 3);
        s.until = sqlite3_column_int64(raw, 4);
        s.reason = Text(raw, 5);
        s.by = Text(raw, 6);
        out.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't read %s: %s", kSilenceFile, sqlite3_errmsg(db.get()));
        out.clear();
        return false;
    }
    return true;
}

int EndSilence(long long id)
{
    const long long now = static_cast<long long>(::time(nullptr));
    DbPtr db(OpenStore(kSilenceFile, kSchema, false, BRAX_HERE));
    if (!db)
        return ::access(Path(kSilenceFile).c_str(), F_OK) != 0 ? 0 : -1;
    SqlText sql(sqlite3_mprintf("DELETE FROM silences WHERE id = %lld AND until > %lld;", id, now));
    if (!sql || !Exec(db.get(), sql.get(), BRAX_HERE))
        return -1;
    const int ended = sqlite3_changes(db.get()) > 0 ? 1 : 0;
    Prune(db.get(), now);
    return ended;
}

const Silence *Holding(const std::vector<Silence> &silences, const std::string &tag, const std::string &channel)
{
    for (const Silence &s : silences)
        if (std::find(s.channels.begin(), s.channels.end(), channel) != s.channels.end() &&
            ::fnmatch(s.pattern.c_str(), tag.c_str(), 0) == 0)
            return &s;
    return nullptr;
}

std::string SilenceDetail(const Silence &s, long long now)
{
    const bool sameDay = LocalTime(s.until, "%Y-%m-%d") == LocalTime(now, "%Y-%m-%d");
    return "by #" + std::to_string(s.id) + " until " + LocalTime(s.until, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M") +
           " (" + s.reason + ")";
}

}  // namespace brax::storage

namespace {

char *HeapCopy(const std::string &text)
{
    char *copy = strdup(text.c_str());
    if (!copy)
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
    return copy;
}

std::string JsonText(const Json::Value &v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

}  // namespace

long long BRAXNotifySilenceAdd(const char *szPattern, const char *szChannels, long long until, const char *szReason,
                               const char *szBy, char *szWhy, int cbWhy)
{
    return brax::Edge(-1LL, BRAX_HERE, __func__, [&]() -> long long {
        brax::storage::Silence s;
        s.pattern = szPattern ? szPattern : "";
        s.channels = szChannels && *szChannels
                         ? brax::storage::Split(szChannels)
                         : std::vector<std::string>(std::begin(brax::storage::kSilenceChannels),
                                                    std::end(brax::storage::kSilenceChannels));
        s.until = until;
        s.reason = szReason ? szReason : "";
        s.by = szBy ? szBy : "";
        std::string why;
        const int rc = brax::storage::AddSilence(s, why);
        if (rc == 1)
            return s.id;
        if (szWhy && cbWhy > 0)
            std::snprintf(szWhy, static_cast<size_t>(cbWhy), "%s", why.c_str());
        BRAX_ERR_SET(rc == 0 ? BLIBC_ERR_BAD_ARG : BLIBC_ERR_FAILURE);
        return -1LL;
    });
}

int BRAXNotifySilenceList(char **pszJson)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(pszJson != nullptr, -1);
        std::vector<brax::storage::Silence> silences;
        if (!brax::storage::ActiveSilences(static_cast<long long>(::time(nullptr)), true, silences))
            return -1;
        Json::Value list(Json::arrayValue);
        for (const auto &s : silences) {
            Json::Value v(Json::objectValue);
            v["id"] = static_cast<Json::Int64>(s.id);
            v["tag"] = s.pattern;
            Json::Value channels(Json::arrayValue);
            for (const auto &c : s.channels)
                channels.append(c);
            v["channels"] = channels;
            v["by"] = s.by;
            v["created"] = static_cast<Json::Int64>(s.created);
            v["until"] = static_cast<Json::Int64>(s.until);
            v["reason"] = s.reason;
            list.append(v);
        }
        char *copy = HeapCopy(JsonText(list));
        if (!copy)
            return -1;
        *pszJson = copy;
        return static_cast<int>(silences.size());
    });
}

int BRAXNotifySilenceRemove(long long id)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::storage::EndSilence(id); });
}

int BRAXNotifySilenceFind(const char *szTag, const char *szChannel, char **pszDetail)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        BRAX_CHECK_ARG(szTag != nullptr && szChannel != nullptr && pszDetail != nullptr, -1);
        const long long now = static_cast<long long>(::time(nullptr));
        std::vector<brax::storage::Silence> silences;
        if (!brax::storage::ActiveSilences(now, false, silences))
            return -1;
        const brax::storage::Silence *s = brax::storage::Holding(silences, szTag, szChannel);
        if (!s)
            return 0;
        char *copy = HeapCopy(brax::storage::SilenceDetail(*s, now));
        if (!copy)
            return -1;
        *pszDetail = copy;
        return 1;
    });
}
