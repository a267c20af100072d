// The retry spool: one 0600 file per delivery that waits, in a 0700
// directory beside the journal. It holds the channel's resend object, which
// carries no secret that the settings files do not already hold.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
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

namespace brax::journal {
namespace {

// Turns a waiting delivery into a JSON file and back. Spool wraps the channel's resend object with
// the delivery's own fields and writes it under a fresh name; SpoolEntries reads the directory
// back and removes what Read rejects. The file name that Read puts into the Pending is what
// Unspool later needs to remove the entry. The three public functions open the PrivilegedSection,
// and the helpers count on it being open.
constexpr const char *kSuffix = ".json";

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

// The spool directory as a directory of its own (0700), never a link.
bool SpoolDir()
{
    std::string dir = Path(kSpoolDir);
    // ENOENT means that the parent is missing. The other results, EEXIST among them, are left to
    // the lstat below, which judges what really stands at the name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
        MakeDirs("/usr/brax/etc/notification");
        ::mkdir(dir.c_str(), 0700);
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        BRAX_LOG(LOG_ERR, "%s:%d %s is not a directory of its own", kSpoolDir);
        return false;
    }
    return true;
}

bool IsEntryName(const std::string &name)
{
    // The suffix alone is no entry name, and the dot test also skips "." and "..".
    return name.size() > std::strlen(kSuffix) && name[0] != '.' &&
           name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

bool Read(const std::string &file, Pending &p)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO. The type is checked on the open
    // descriptor, so the file checked is the file read.
    UniqueFd fd(::open(Path(std::string(kSpoolDir) + "/" + file).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    std::string text;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(fd.get(), text))
        return false;
    Json::Value v;
    if (!ParseObject(text, v) || !v["sendId"].isString() || !v["channel"].isString() || !v["attempt"].isInt() || !v["next"].isInt64() ||
        !v["resend"].isObject())
        return false;
    p.file = file;
    p.sendId = v["sendId"].asString();
    p.tag = v["tag"].asString();
    p.channel = v["channel"].asString();
    p.target = v["target"].asString();
    p.attempt = v["attempt"].asInt();
    p.nextMs = v["next"].asInt64();
    p.resend = JsonText(v["resend"]);
    return true;
}

}  // namespace

bool Spool(const Pending &p)
{
    // Pending carries the resend object as text. It is parsed here so that it is stored as a
    // nested object, which Read requires and turns back into text.
    Json::Value resend;
    if (!ParseObject(p.resend, resend)) {
        BRAX_LOG(LOG_ERR, "%s:%d The %s channel's resend is not a JSON object", p.channel.c_str());
        return false;
    }
    Json::Value v(Json::objectValue);
    v["sendId"] = p.sendId;
    v["tag"] = p.tag;
    v["channel"] = p.channel;
    v["target"] = p.target;
    v["attempt"] = p.attempt;
    v["next"] = static_cast<Json::Int64>(p.nextMs);
    v["resend"] = resend;
    // Several deliveries of one notification can share a send id, so a second random id keeps
    // their files apart.
    const std::string name = p.sendId + "." + NewSendId() + kSuffix;
    PrivilegedSection priv(BRAX_HERE);
    if (!SpoolDir())
        return false;
    // SpoolEntries deletes what it cannot parse, so a file seen half written by a running runner
    // would be lost; hence the atomic write.
    if (!WriteFileAtomic(Path(std::string(kSpoolDir) + "/" + name), JsonText(v) + "\n", 0600)) {
        BRAX_LOG(LOG_ERR, "%s:%d Can't write %s/%s (%m)", kSpoolDir, name.c_str());
        return false;
    }
    return true;
}

// A directory that cannot be opened gives an empty list, just like an empty spool. The entries
// come in readdir order, not by time.
std::vector<Pending> SpoolEntries()
{
    std::vector<Pending> out;
    PrivilegedSection priv(BRAX_HERE);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(Path(kSpoolDir).c_str()));
    if (!dir)
        return out;
    while (struct dirent *e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (!IsEntryName(name))
            continue;
        Pending p;
        if (Read(name, p)) {
            out.push_back(std::move(p));
        } else {
            // Left in place, the file would be met and logged again at every scan.
            BRAX_LOG(LOG_ERR, "%s:%d Dropping %s/%s: not a delivery to retry", kSpoolDir, name.c_str());
            ::unlink(Path(std::string(kSpoolDir) + "/" + name).c_str());
        }
    }
    return out;
}

void Unspool(const std::string &file)
{
    PrivilegedSection priv(BRAX_HERE);
    ::unlink(Path(std::string(kSpoolDir) + "/" + file).c_str());
}

}  // namespace brax::journal
