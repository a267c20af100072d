// Setting a tag's customized subject and body.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "braxsysnotify.h"
#include "common/file.h"
#include "common/fs.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "sysnotify/sysnotify_content.h"

namespace brax::sysnotify {
namespace {

bool WriteField(int fd, const std::string &line, const char *szText)
{
    if (WriteAll(fd, line))
        return true;
    BRAX_LOG(LOG_ERR, "%s (%d) Failed to write [%s] to file. (%s)", szText, std::strerror(errno));
    return false;
}

int SetContent(const char *szTag, const char *szSubject, const char *szContent)
{
    // All three texts must be given, though an empty subject or content passes these checks.
    BRAX_CHECK_ARG(szTag && szSubject && szContent, -1);
    // The reader finds no section of an empty tag, so its block could never be read back.
    BRAX_CHECK_ARG(*szTag != '\0', -1);
    BRAX_CHECK_ARG(OneLine(szTag), -1);
    // Tag and subject each fill one line of the block, while the content comes last and is not put
    // to this test, so it may span lines.
    BRAX_CHECK_ARG(OneLine(szSubject), -1);
    struct stat st;
    if (::stat(Path(kNotificationDir).c_str(), &st) != 0)
        MakeDirs(kNotificationDir);
    // Tag "T", subject "S" and content "C" become the lines "[T]", "Subject: S" and "C". The &&
    // chain stops at the first failed write, and the false it yields goes back to RewriteContent.
    return RewriteContent(szTag, [&](int fd) {
        return WriteField(fd, "[" + std::string(szTag) + "]\n", szTag) &&
               WriteField(fd, "Subject: " + std::string(szSubject) + "\n", szSubject) &&
               WriteField(fd, std::string(szContent) + "\n", szContent);
    });
}

}  // namespace
}  // namespace brax::sysnotify

// Fails with -1, both from the argument checks and as the value given to Edge.
int BRAXSysNotifySetNotificationContent(const char *szTag, const char *szSubject, const char *szContent)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return brax::sysnotify::SetContent(szTag, szSubject, szContent); });
}
