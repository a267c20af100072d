// Reading a tag's subject and body from a file of the strings file grammar
// (the customized content file or a language's mails file).
#include <algorithm>
#include <cstring>
#include <string>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "sysnotify/sysnotify_content.h"

namespace brax::sysnotify {

bool ReadLine(FILE *in, std::string &line)
{
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, in);
    CPtr<char> owner(buf);
    if (n < 0)
        return false;
    line.assign(buf, static_cast<size_t>(n));
    return true;
}

bool HeaderName(const std::string &line, std::string *name)
{
    if (line.size() < 3 || line[0] != '[')
        return false;
    size_t close = line.rfind(']');
    if (close == std::string::npos)
        return false;
    if (name)
        *name = line.substr(1, close - 1);
    return true;
}

namespace {

// Inside a section, a section line whose last "]" ends the line (or is
// followed by one more character, the newline) starts the next section.
bool EndsSection(const std::string &line)
{
    if (!HeaderName(line, nullptr))
        return false;
    return line.rfind(']') + 2 >= line.size();
}

void CopyCut(const std::string &text, char *out, int cbOut)
{
    if (cbOut <= 0)
        return;
    size_t n = std::min(text.size(), static_cast<size_t>(cbOut) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The subject line's text from its tenth character on, without trailing
// white space.
std::string SubjectText(std::string line)
{
    size_t end = line.find_last_not_of(" \t\r\n");
    line.resize(end == std::string::npos ? 0 : end + 1);
    return line.size() > 9 ? line.substr(9) : std::string();
}

// Body text is gathered in a working copy of 4096 bytes.
constexpr size_t kBodyCopy = 4096;

int GetContent(const char *szFile, const char *szTag, char *szSubject, int cbSubject, char *szContent,
               int cbContent)
{
    if (!szFile || !szTag || !szSubject || !szContent) {
        BRAX_LOG(LOG_ERR, "%s (%d) bad parameter.");
        return -1;
    }
    CopyCut(std::string(), szSubject, cbSubject);
    UniqueFile in(std::fopen(Path(szFile).c_str(), "re"));
    if (!in)
        return -1;
    bool inSection = false;
    bool subjectSeen = false;
    std::string line, name;
    while (ReadLine(in.get(), line)) {
        if (!inSection) {
            inSection = HeaderName(line, &name) && name == szTag;
            continue;
        }
        if (EndsSection(line))
            return 0;
        if (line.find("Subject: ") != std::string::npos) {
            CopyCut(SubjectText(line), szSubject, cbSubject);
            subjectSeen = true;
        } else if (subjectSeen) {
            std::string body = szContent;
            body += line;
            if (body.size() >= kBodyCopy)
                body.resize(kBodyCopy - 1);
            CopyCut(body, szContent, cbContent);
        }
    }
    return inSection ? 0 : -1;
}

}  // namespace
}  // namespace brax::sysnotify

int BRAXSysNotifyGetNotificationContent(const char *szFile, const char *szTag, char *szSubject, int cbSubject,
                                        char *szContent, int cbContent)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return brax::sysnotify::GetContent(szFile, szTag, szSubject, cbSubject, szContent, cbContent);
    });
}
