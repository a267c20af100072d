// The retry spool: one 0600 file per delivery that waits, in a 0700
// directory beside the journal. It holds the channel's resend object, which
// carries no secret that the settings files do not already hold. Anything
// in it is read as outside input.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "common/file.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/path.h"
#include "common/priv.h"
#include "common/raii.h"
#include "journal/journal.h"
#include "journal/json_text.h"
#include "journal/spool_files.h"

namespace brax::journal {
namespace spool {
namespace {

// Keeps waiting work as files in one directory: ".json" entries for retries and ".delivery"
// intents for sends under way. Spool writes an entry, SpoolScan reads it back and checks it, and
// Unspool removes it. An intent stays locked by its sender, which appends its steps through
// MarkIntent, and AbandonedIntents collects those whose lock is free. Both kinds are found by
// their suffix, so renaming a file is enough to hide it from the scans.
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool EndsWith(const std::string &name, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    // The name must be longer than the suffix, so a file called just ".json" does not match.
    return name.size() > n && name.compare(name.size() - n, std::string::npos, suffix) == 0;
}

}  // namespace

bool OwnDir(const char *appliancePath, mode_t mode)
{
    const std::string dir = Path(appliancePath);
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the directory's place is refused below
    // even when it leads to a directory.
    if (::lstat(dir.c_str(), &st) != 0) {
        std::string parent(appliancePath);
        // The path must contain a slash, or rfind gives npos and resize throws. "/a/b" leaves
        // "/a"; "/a" leaves nothing, and no parent is made.
        parent.resize(parent.rfind('/'));
        if (!parent.empty())
            MakeDirs(parent);
        ::mkdir(dir.c_str(), mode);
    }
    // Looked at again because the result of mkdir is not used: another process may have made the
    // directory in the meantime, which is just as good.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        BRAX_LOG(LOG_ERR, "%s:%d %s is not a directory of its own", appliancePath);
        return false;
    }
    return true;
}

bool Dir() { return OwnDir(kJournalDir, 0755) && OwnDir(kSpoolDir, 0700); }

std::string PathOf(const std::string &name) { return Path(std::string(kSpoolDir) + "/" + name); }

std::vector<std::string> Names(const char *suffix)
{
    std::vector<std::string> names;
    // A spool that does not exist yet simply gives no names.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(Path(kSpoolDir).c_str()));
    if (!dir)
        return names;
    while (struct dirent *e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name[0] != '.' && EndsWith(name, suffix))
            names.push_back(std::move(name));
    }
    // readdir promises no order. Sorted names are stable between scans and keep the files of one
    // send together, as they begin with its id.
    std::sort(names.begin(), names.end());
    return names;
}

bool ReadText(int fd, std::string &text, std::string &why)
{
    struct stat st;
    // Checked on the open descriptor, so the file that is checked is the file that is read.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (st.st_size > kMaxEntryBytes) {
        why = "larger than " + std::to_string(kMaxEntryBytes) + " bytes";
        return false;
    }
    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    // The size is tested again after reading, since the file may have grown after fstat.
    if (::lseek(fd, 0, SEEK_SET) != 0 || !ReadAll(fd, text) || text.size() > static_cast<size_t>(kMaxEntryBytes)) {
        why = "cannot be read";
        return false;
    }
    return true;
}

bool WriteNew(const std::string &name, const std::string &text)
{
    const std::string path = PathOf(name);
    // O_EXCL makes an existing name, even a dangling link, an error: nothing is overwritten or
    // written through.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok() && WriteAll(fd.get(), text))
        return true;
    BRAX_LOG(LOG_ERR, "%s:%d Can't write %s/%s (%m)", kSpoolDir, name.c_str());
    // Only a file made by this call is removed; when open failed, the name may belong to another
    // writer.
    if (fd.ok())
        ::unlink(path.c_str());
    return false;
}

void SetAside(const std::string &name, const std::string &why)
{
    BRAX_LOG(LOG_ERR, "%s:%d Moved %s/%s aside: %s", kSpoolDir, name.c_str(), why.c_str());
    const std::string path = PathOf(name);
    // The new ending matches neither suffix, so later scans pass the file over. If it cannot be
    // renamed it is deleted, or each scan would stumble on it again.
    if (::rename(path.c_str(), (path + ".rejected").c_str()) != 0)
        ::unlink(path.c_str());
}

}  // namespace spool

namespace {

constexpr const char *kSuffix = ".json";
constexpr const char *kIntentSuffix = ".delivery";
// A retry is due at most a day (the longest delay of a schedule) from now;
// a day more allows for a clock set back.
constexpr long long kMaxAheadMs = 2LL * 86400 * 1000;

bool ShortText(const Json::Value &v, const char *key, size_t max, std::string &out)
{
    if (!v[key].isString() || v[key].asString().size() > max)
        return false;
    out = v[key].asString();
    return true;
}

// The entry's delivery, every number in its range; false with why.
bool Parse(const std::string &text, Pending &p, std::string &why)
{
    Json::Value v;
    if (!ParseObject(text, v)) {
        why = "not a JSON object";
        return false;
    }
    if (!v["sendId"].isString() || !IsSendId(v["sendId"].asString())) {
        why = "no send id";
        return false;
    }
    // p is filled in as the checks go on, so after a false result it may be half set and must not
    // be used.
    p.sendId = v["sendId"].asString();
    if (!ShortText(v, "channel", 32, p.channel) || p.channel.empty() ||
        p.channel.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        why = "no channel";
        return false;
    }
    if (!ShortText(v, "tag", 256, p.tag) || !ShortText(v, "target", kMaxDetail, p.target)) {
        why = "no tag or target";
        return false;
    }
    if (!v["attempt"].isInt() || v["attempt"].asInt() < 1 || v["attempt"].asInt() > kMaxAttempt) {
        why = "\"attempt\" is not from 1 to " + std::to_string(kMaxAttempt);
        return false;
    }
    p.attempt = v["attempt"].asInt();
    // A time in the past is accepted, down to 0: an entry that came due while no runner was alive
    // is still sent, at once.
    if (!v["next"].isInt64() || v["next"].asInt64() < 0 || v["next"].asInt64() > NowMs() + kMaxAheadMs) {
        why = "\"next\" is not a time from now to two days ahead";
        return false;
    }
    p.nextMs = v["next"].asInt64();
    const Json::Value &started = v["started"];
    // EntryText leaves "started" out when it is 0, so a missing member is normal and read as 0.
    if (!started.isNull() && (!started.isInt() || started.asInt() < 0 || started.asInt() > 2)) {
        why = "\"started\" is not from 0 to 2";
        return false;
    }
    p.started = started.isNull() ? 0 : started.asInt();
    if (!v["resend"].isObject()) {
        why = "no resend object";
        return false;
    }
    p.resend = JsonText(v["resend"]);
    return true;
}

std::string EntryText(const Pending &p, const Json::Value &resend)
{
    Json::Value v(Json::objectValue);
    v["sendId"] = p.sendId;
    v["tag"] = p.tag;
    v["channel"] = p.channel;
    v["target"] = p.target;
    v["attempt"] = p.attempt;
    v["next"] = static_cast<Json::Int64>(p.nextMs);
    if (p.started > 0)
        v["started"] = p.started;
    v["resend"] = resend;
    return JsonText(v) + "\n";
}

// The channels that a step line may name; an intent with any other step is set aside as a whole.
const char *const kSteps[] = {"mail", "sms", "push", "webhook"};

bool KnownStep(const std::string &channel)
{
    return std::find(std::begin(kSteps), std::end(kSteps), channel) != std::end(kSteps);
}

// The entry: the document's line, then its steps; false with why.
bool ParseIntent(const std::string &text, Intent &in, std::string &why)
{
    size_t eol = text.find('\n');
    Json::Value doc;
    if (eol == std::string::npos || !ParseObject(text.substr(0, eol), doc)) {
        why = "no delivery document";
        return false;
    }
    if (!doc["sendId"].isString() || !IsSendId(doc["sendId"].asString())) {
        why = "no send id";
        return false;
    }
    in.sendId = doc["sendId"].asString();
    in.document = text.substr(0, eol);
    // After the document, "begin mail", "done mail" and a final "begin sm" without its newline
    // give begun = {mail} and done = {mail}; the cut line is dropped.
    for (size_t from = eol + 1; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            break;  // a step cut short by the end of its writer
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        const bool begin = line.compare(0, 6, "begin ") == 0;
        const bool done = line.compare(0, 5, "done ") == 0;
        // A line with neither prefix gives an empty channel, which KnownStep refuses.
        const std::string channel = begin ? line.substr(6) : done ? line.substr(5) : "";
        if (!KnownStep(channel)) {
            why = "a step that is not one";
            return false;
        }
        (begin ? in.begun : in.done).push_back(channel);
    }
    return true;
}

}  // namespace

bool Spool(const Pending &p)
{
    Json::Value resend;
    if (!ParseObject(p.resend, resend)) {
        BRAX_LOG(LOG_ERR, "%s:%d The %s channel's resend is not a JSON object", p.channel.c_str());
        return false;
    }
    if (!IsSendId(p.sendId))
        return false;
    const std::string text = EntryText(p, resend);
    // The same limit as in ReadText, so an entry that is accepted here is not set aside later for
    // its size.
    if (text.size() > static_cast<size_t>(kMaxEntryBytes)) {
        BRAX_LOG(LOG_ERR, "%s:%d The %s channel's resend is larger than %lld bytes", p.channel.c_str(),
                 kMaxEntryBytes);
        return false;
    }
    // The random second part lets several deliveries of one send, such as two channels that both
    // failed, wait side by side.
    const std::string name = p.sendId + "." + NewSendId() + kSuffix;
    PrivilegedSection priv(BRAX_HERE);
    if (!spool::Dir())
        return false;
    if (!WriteFileAtomic(spool::PathOf(name), text, 0600)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s/%s (%m)", kSpoolDir, name.c_str());
        return false;
    }
    return true;
}

bool MarkStarted(const Pending &p)
{
    Json::Value resend;
    if (!ParseObject(p.resend, resend))
        return false;
    PrivilegedSection priv(BRAX_HERE);
    const std::string path = spool::PathOf(p.file);
    struct stat st;
    // Only an entry that is still there is rewritten. Writing it after Unspool would bring the
    // delivery back and have it sent again.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           WriteFileAtomic(path, EntryText(p, resend), 0600);
}

// What an earlier scan learned from one file: its identity, size and time of change, and the
// parsed delivery. While these stay the same, the file is not read again.
struct SpoolScan::Seen {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    Pending p;
};

std::vector<Pending> SpoolScan::Entries()
{
    std::vector<Pending> out;
    PrivilegedSection priv(BRAX_HERE);
    // Built afresh in each scan and swapped in at the end, so files that have gone from the
    // directory also leave the cache.
    std::map<std::string, std::shared_ptr<Seen>> now;
    for (const std::string &name : spool::Names(kSuffix)) {
        struct stat st;
        if (::lstat(spool::PathOf(name).c_str(), &st) != 0)
            continue;
        auto it = seen_.find(name);
        if (it != seen_.end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino &&
            it->second->size == st.st_size && it->second->mtime.tv_sec == st.st_mtim.tv_sec &&
            it->second->mtime.tv_nsec == st.st_mtim.tv_nsec) {
            out.push_back(it->second->p);
            now[name] = it->second;
            continue;
        }
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO placed here from
        // blocking the open until a writer comes; ReadText then rejects it.
        UniqueFd fd(::open(spool::PathOf(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::string text, why;
        auto seen = std::make_shared<Seen>();
        // Removed since the names were listed, so there is nothing to set aside.
        if (!fd.ok() && errno == ENOENT)
            continue;
        // st is taken again from the open file: it may have been replaced since lstat, and the
        // remembered stamp must belong to the text that was read.
        if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
            why = "cannot be opened";
        } else if (spool::ReadText(fd.get(), text, why) && Parse(text, seen->p, why)) {
            seen->dev = st.st_dev;
            seen->ino = st.st_ino;
            seen->size = st.st_size;
            seen->mtime = st.st_mtim;
            // The name is not part of the text, yet MarkStarted and Unspool need it to find the
            // file.
            seen->p.file = name;
            out.push_back(seen->p);
            now[name] = seen;
            continue;
        }
        spool::SetAside(name, why);
    }
    seen_.swap(now);
    return out;
}

// Starts with an empty cache and so reads every entry; a caller that looks often does better to
// keep one SpoolScan.
std::vector<Pending> SpoolEntries() { return SpoolScan().Entries(); }

void Unspool(const std::string &file)
{
    PrivilegedSection priv(BRAX_HERE);
    ::unlink(spool::PathOf(file).c_str());
}

std::string IntentName(const std::string &sendId) { return sendId + "." + NewSendId() + kIntentSuffix; }

namespace {

// SENDID.RANDOM.delivery, as IntentName makes it: a name from a document is
// never a path elsewhere.
bool IsIntentName(const std::string &file)
{
    const size_t n = std::strlen(kIntentSuffix);
    // Two ids of 16 characters and a dot make 33, so the suffix starts at index 33.
    return file.size() == 33 + n && IsSendId(file.substr(0, 16)) && file[16] == '.' &&
           IsSendId(file.substr(17, 16)) && file.compare(33, std::string::npos, kIntentSuffix) == 0;
}

}  // namespace

// The descriptor returned carries the lock. Once it is closed the entry counts as abandoned, so a
// sender that has finished calls RemoveIntent before it lets go.
UniqueFd WriteIntent(const std::string &file, const std::string &document)
{
    const std::string text = document + "\n";
    if (!IsIntentName(file))
        return UniqueFd();
    // Half the limit is left for the steps that MarkIntent appends, because ReadText applies the
    // full limit to the document and steps together.
    if (text.size() > static_cast<size_t>(kMaxEntryBytes) / 2) {
        BRAX_LOG(LOG_ERR, "%s:%d The delivery of %s is too large to be kept in %s", file.c_str(), kSpoolDir);
        return UniqueFd();
    }
    PrivilegedSection priv(BRAX_HERE);
    if (!spool::Dir())
        return UniqueFd();
    // Locked and written under a name the runner passes over, then renamed:
    // the runner never sees it unlocked or half written.
    const std::string path = spool::PathOf(file);
    const std::string temp = path + ".new";
    // O_APPEND sends later step lines to the end of the file, although the position is set back to
    // 0 below.
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd.get(), text) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s/%s (%m)", kSpoolDir, file.c_str());
        if (fd.ok())
            ::unlink(temp.c_str());
        return UniqueFd();
    }
    return fd;
}

void MarkIntent(int fd, const std::string &step)
{
    if (fd < 0)
        return;
    const std::string line = step + "\n";
    // The line goes out in a single write, newline included. If it is cut short, ParseIntent drops
    // it as long as nothing follows it.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        BRAX_LOG(LOG_ERR, "%s:%d Can't note \"%s\" in the delivery's spool entry (%m)", step.c_str());
}

void RemoveIntent(const std::string &file)
{
    if (!IsIntentName(file))
        return;
    PrivilegedSection priv(BRAX_HERE);
    ::unlink(spool::PathOf(file).c_str());
}

std::vector<HeldIntent> AbandonedIntents()
{
    std::vector<HeldIntent> out;
    PrivilegedSection priv(BRAX_HERE);
    for (const std::string &name : spool::Names(kIntentSuffix)) {
        UniqueFd fd(::open(spool::PathOf(name).c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.ok() && errno == ENOENT)
            continue;
        // The sender's lock goes when its descriptor is closed, also when the process dies, so a
        // lock that can be taken marks an entry without a sender.
        if (fd.ok() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // its process is still at work
        struct stat st;
        if (fd.ok() && ::fstat(fd.get(), &st) == 0 && st.st_nlink == 0)
            continue;  // finished while it was opened
        HeldIntent held;
        std::string text, why;
        if (fd.ok() && spool::ReadText(fd.get(), text, why) && ParseIntent(text, held.intent, why)) {
            held.intent.file = name;
            // The lock moves to the caller with the descriptor; until that is closed, other scans
            // pass this entry over.
            held.fd = std::move(fd);
            out.push_back(std::move(held));
            continue;
        }
        spool::SetAside(name, fd.ok() ? why : "cannot be opened");
    }
    return out;
}

// This is a full scan: it sets malformed intents aside, and holds the locks of the others until
// the temporary list is destroyed.
bool IntentsWaiting() { return !AbandonedIntents().empty(); }

}  // namespace brax::journal
