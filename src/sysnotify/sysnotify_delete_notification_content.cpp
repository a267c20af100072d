// Removing a tag's customized content, and the rewrite of the content file
// that setting content shares.
//
// The new file is written beside the content file under a name made by
// mkstemp and renamed over it: no fixed temporary name another user could
// plant a link at, and readers see either the old or the new file whole.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/file.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "sysnotify/sysnotify_content.h"

namespace brax::sysnotify {

namespace {

constexpr const char *kEnuCachedMails = "/var/cache/texts/enu/mails";
constexpr const char *kEnuBuiltinMails = "/usr/brax/braxman/webman/texts/enu/mails";
constexpr const char *kTempTemplate = "/usr/brax/etc/notification/.mails.XXXXXX";

// The section names of the English strings file: a header with one of these
// names ends a skipped block. The cached copy is preferred; when it cannot be
// opened the built-in copy answers, as for every other English lookup.
std::set<std::string> EnglishTags()
{
    UniqueFile in(std::fopen(Path(kEnuCachedMails).c_str(), "re"));
    if (!in)
        in.reset(std::fopen(Path(kEnuBuiltinMails).c_str(), "re"));
    std::set<std::string> tags;
    std::string line, name;
    while (in && ReadLine(in.get(), line))
        if (HeaderName(line, &name))
            tags.insert(name);
    return tags;
}

std::string WithoutNewline(std::string line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

bool IsSubjectLine(const std::string &line) { return line.compare(0, 9, "Subject: ") == 0; }

// Copies the content file without the tag's block. The skipped block ends
// at the next block of any tag: a bracketed line directly followed by a
// subject line, as every block written here begins, or a header naming a
// system tag. Other bracketed lines of a customized body neither end the
// skipped block early nor start one. *endsOpen tells whether the copy ends
// in a line without its newline.
bool CopyWithoutBlock(FILE *in, int out, const std::string &tag, bool *endsOpen)
{
    const std::set<std::string> known = EnglishTags();
    bool skipping = false;
    std::string line, next, name;
    bool more = ReadLine(in, line);
    while (more) {
        more = ReadLine(in, next);
        if (HeaderName(line, &name)) {
            if (name == tag) {
                skipping = true;
                line.swap(next);
                continue;
            }
            if (known.count(name) || (more && IsSubjectLine(next)))
                skipping = false;
        }
        if (!skipping) {
            if (!WriteAll(out, line)) {
                BRAX_LOG(LOG_ERR, "%s (%d) Failed to write [%s] to file. (%s)", WithoutNewline(line).c_str(),
                         std::strerror(errno));
                return false;
            }
            *endsOpen = line.back() != '\n';
        }
        line.swap(next);
    }
    // A read error must not pass for the end of the file: the rest would be lost.
    if (std::ferror(in)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to read file %s. (%s)", kContentFile, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int RewriteContent(const std::string &tag, const BlockWriter &appendBlock)
{
    SettingsLock lock(kContentFile);
    if (!lock.ok())
        return -1;
    const std::string content = Path(kContentFile);
    UniqueFile in(std::fopen(content.c_str(), "re"));
    if (!in && errno != ENOENT) {
        BLIBCLog(LOG_ERR, "Failed to open file: %s", kContentFile);
        return -1;
    }
    if (!in && !appendBlock)
        return 0;
    // Without an old file to copy, setting content only writes the content
    // file, and a failure names that file.
    AtomicFile out;
    if (!out.Open(content, 0644)) {
        BLIBCLog(LOG_ERR, "Failed to open file: %s", in ? kTempTemplate : kContentFile);
        return -1;
    }
    bool endsOpen = false;
    if (in && !CopyWithoutBlock(in.get(), out.fd(), tag, &endsOpen))
        return -1;
    // A new block starts on a line of its own, also after a last line
    // without its newline.
    if (appendBlock && endsOpen && !WriteAll(out.fd(), "\n")) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to write [%s] to file. (%s)", "\\n", std::strerror(errno));
        return -1;
    }
    if (appendBlock && !appendBlock(out.fd()))
        return -1;
    if (!out.Commit()) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to rename %s to %s. (%s)", kTempTemplate, kContentFile,
                 std::strerror(errno));
        return -1;
    }
    return 0;
}

namespace {

int DeleteContent(const char *szTag)
{
    BRAX_CHECK_ARG(szTag, -1);
    return RewriteContent(szTag, nullptr);
}

}  // namespace
}  // namespace brax::sysnotify

int BRAXSysNotifyDeleteNotificationContent(const char *szTag)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return brax::sysnotify::DeleteContent(szTag); });
}
