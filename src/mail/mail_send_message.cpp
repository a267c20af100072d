// Sending one notification as a mail: template, subject with prefix, sender
// name, header lines, content type and attachment, handed to the SMTP
// library loaded for this one send.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "common/names.h"
#include "mail_internal.h"
#include "smtp/smtp_record.h"

namespace brax::mail {

namespace {

constexpr const char *kSmtpLibrary = "libbraxsmtp.so";
constexpr const char *kInfoFile = BLIBC_INFO_FILE;
constexpr const char *kCustomMails = brax::kCustomContentFile;
constexpr const char *kCustomDir = brax::kCustomContentDir;
constexpr const char *kCmsTag = brax::kRelayingTag;
constexpr const char *kCmsStrings = "/var/packages/CMS/target/ui/texts/enu/strings";
constexpr const char *kUuidgen = "/bin/uuidgen";
constexpr const char *kFallbackBoundary = "d7ca248b-eb72-4d6c-8343-000faf9fdbed";
constexpr const char *kTextPlain = "Content-Type: text/plain; charset=utf-8\n";
constexpr const char *kTextHtml = "Content-Type: text/html; charset=utf-8\n";
constexpr const char *kEightBit = "Content-Transfer-Encoding: 8bit\n";
constexpr const char *kParamMailType = brax::kMailTypeKey;
constexpr const char *kParamAttachPath = "MAIL_ATTACHMENT_1_FILEPATH";
constexpr const char *kParamAttachName = "MAIL_ATTACHMENT_1_FILENAME";
constexpr size_t kSubjectLimit = 510;
constexpr int kLangSize = 8;
constexpr int kSubjectSize = 512;
constexpr int kNameSize = 256;
constexpr int kMailFromSize = 512;
constexpr int kHostSize = 256;
constexpr int kHeaderLineSize = 2048;
constexpr int kCustomListSize = 1024;
constexpr int kHeaderListSize = 512;

std::string InfoValue(const char *szKey, int size, bool *ok = nullptr)
{
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    int rc = BLIBCFileGetKeyValue(kInfoFile, szKey, buf.data(), size);
    if (ok)
        *ok = rc > 0;
    return rc > 0 ? std::string(buf.data()) : std::string();
}

// A language code names a directory of texts: letters, digits, "_" and "-"
// only, so that a setting cannot point the template lookup elsewhere.
bool PlainLanguage(const std::string &lang)
{
    if (lang.empty())
        return false;
    for (unsigned char c : lang) {
        if (!std::isalnum(c) && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool HasLineBreak(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// A header field name: printable ASCII without blank or colon.
bool FieldName(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f || c == ':')
            return false;
    }
    return true;
}

std::string PrefixedSubject(const char *szPrefix, const std::string &subject)
{
    if (!szPrefix)
        return subject;
    std::string prefix = szPrefix;
    if (subject.size() + prefix.size() > kSubjectLimit) {
        BRAX_LOG(LOG_NOTICE, "%s:%d subject with prefix is too long (>510 char).");
        // The prefix stays and the subject is cut at a character so that the
        // whole fits the limit.
        if (prefix.empty())
            return subject.substr(0, Utf8Cut(subject.c_str(), kSubjectLimit));
        if (prefix.size() + 1 >= kSubjectLimit)
            return prefix.substr(0, Utf8Cut(prefix.c_str(), kSubjectLimit));
        return prefix + " " + subject.substr(0, Utf8Cut(subject.c_str(), kSubjectLimit - prefix.size() - 1));
    }
    if (prefix.empty())
        return subject;
    return prefix + " " + subject;
}

std::string Cut(const std::string &s, int size)
{
    return s.substr(0, Utf8Cut(s.c_str(), static_cast<size_t>(size - 1)));
}

std::string DisplayName(const char *szTag, const BRAXMAIL &m)
{
    std::string name;
    if (m.szFromName && *m.szFromName) {
        name = Cut(m.szFromName, kNameSize);
    } else {
        std::string mailfrom = InfoValue("mailfrom", kMailFromSize);
        char host[kHostSize] = {0};
        BRAXNotifyGetHostname(host, sizeof(host));
        host[std::strcspn(host, " .\t")] = '\0';
        // Without a sender word the short host name alone, not "host - ".
        name = Cut(mailfrom.empty() ? std::string(host) : std::string(host) + " - " + mailfrom, kNameSize);
    }
    if (std::strcmp(szTag, kCmsTag) == 0) {
        char cms[kNameSize] = {0};
        if (BLIBCFileGetSectionValue(kCmsStrings, "app", "displayname", cms, sizeof(cms)) == 0)
            name = cms;
    }
    return name;
}

bool AppendLine(char *&headers, const std::string &line)
{
    return BLIBCStrCat(&headers, line.c_str()) >= 0;
}

// Step 14: the caller's extra header lines. A key or value that would
// break the header (a line break, a key that is no field name) is left out
// with a log line; the mail still goes.
void ExtraHeaders(SzHash *pHeaders, char *&headers, bool &hasType, bool &hasEncoding)
{
    if (!pHeaders)
        return;
    SzList *raw = BLIBCSzListAlloc(kHeaderListSize);
    if (!raw) {
        BRAX_LOG(LOG_ERR, "%s:%d %s(%d)BLIBCSzListAlloc failed, reason=%m", __func__, __LINE__);
        return;
    }
    if (BLIBCSzHashEnumKey(pHeaders, &raw) < 0) {
        BLIBCSzListFree(raw);
        BRAX_LOG(LOG_ERR, "%s:%d %s(%d)BLIBCSzHashEnumKey failed, reason=%m", __func__, __LINE__);
        return;
    }
    brax::ListPtr keys(raw);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(pHeaders, key) : nullptr;
        if (!value)
            continue;
        if (!FieldName(key) || HasLineBreak(value)) {
            BRAX_LOG(LOG_ERR, "%s:%d Refused extra header [%s]: not a header field name or a line break in it.",
                     HasLineBreak(key) ? "(line break)" : key);
            continue;
        }
        char line[kHeaderLineSize];
        std::snprintf(line, sizeof(line), "%s: %s\n", key, value);
        if (!AppendLine(headers, line))
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat %s to %s failed. %m", line, headers ? headers : "");
        if (strcasecmp(key, "Content-Type") == 0)
            hasType = true;
        if (strcasecmp(key, "Content-Transfer-Encoding") == 0)
            hasEncoding = true;
    }
}

// Steps 15 and 16.
void ContentHeaders(SzHash **ppParams, char *&headers, bool hasType, bool hasEncoding)
{
    if (!hasType) {
        const char *type = ppParams && *ppParams ? BLIBCSzHashGetValue(*ppParams, kParamMailType) : nullptr;
        const char *line = kTextPlain;
        bool chosen = true;
        if (type && std::strcmp(type, "html") == 0) {
            line = kTextHtml;
        } else if (type && std::strcmp(type, "plain") != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Unsupport Mail Type [%s]", type);
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set Content-Type from MAIL_TYPE");
            chosen = false;
        }
        if (chosen && !AppendLine(headers, line)) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set Content-Type from MAIL_TYPE");
            chosen = false;
        }
        if (!chosen && !AppendLine(headers, kTextPlain))
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat to %s failed. %m", headers ? headers : "");
    }
    if (!hasEncoding && !AppendLine(headers, kEightBit))
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat to %s failed. %m", headers ? headers : "");
}

bool PlainBoundary(const std::string &s)
{
    if (s.empty() || s.size() > 70)
        return false;
    for (unsigned char c : s) {
        if (!std::isalnum(c) && c != '-')
            return false;
    }
    return true;
}

std::string Boundary()
{
    FILE *fp = BLIBCPopen(kUuidgen, "r", static_cast<char *>(nullptr));
    if (!fp) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to gen UUID");
        return kFallbackBoundary;
    }
    char line[128] = {0};
    bool got = std::fgets(line, sizeof(line), fp) != nullptr;
    BLIBCPclose(fp);
    line[std::strcspn(line, "\n")] = '\0';
    if (!got || !PlainBoundary(line)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to read UUID");
        return kFallbackBoundary;
    }
    return line;
}

enum class Attached { kNone, kSet, kFailed };

// Step 17. A file name that would break its header line (a double quote,
// CR or LF) drops the attachment with a log line; the mail still goes.
Attached Attachment(SzHash **ppParams, BRAXSMTP &smtp)
{
    if (!ppParams || !*ppParams)
        return Attached::kNone;
    const char *path = BLIBCSzHashGetValue(*ppParams, kParamAttachPath);
    const char *name = BLIBCSzHashGetValue(*ppParams, kParamAttachName);
    if (!path || !name)
        return Attached::kNone;
    if (std::strpbrk(name, "\"\r\n")) {
        BRAX_LOG(LOG_ERR, "%s:%d Refused attachment: its file name holds a double quote or a line break.");
        return Attached::kNone;
    }
    std::string boundary = Boundary();
    std::string headers = std::string("Content-Type: application/octet-stream; name=\"") + name + "\"\r\n" +
                          "Content-Transfer-Encoding: base64\r\n" +
                          "Content-Disposition: attachment; filename=\"" + name + "\"\r\n" + "\r\n";
    smtp.hasAttachment = 1;
    smtp.szMultipartType = strdup("multipart/mixed");
    smtp.szAttachPath = strdup(path);
    smtp.szBoundary = strdup(boundary.c_str());
    smtp.szAttachHeaders = strdup(headers.c_str());
    if (!smtp.szMultipartType || !smtp.szAttachPath || !smtp.szBoundary || !smtp.szAttachHeaders) {
        BRAX_LOG(LOG_ERR, "%s:%d No enough memory.");
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set attachment.");
        return Attached::kFailed;
    }
    return Attached::kSet;
}

// The directory of the object (shared library or program) this code is in.
std::string OwnDirectory()
{
    Dl_info info{};
    std::string self;
    if (dladdr(reinterpret_cast<void *>(&OwnDirectory), &info) && info.dli_fname && info.dli_fname[0] == '/')
        self = info.dli_fname;
    char real[PATH_MAX];
    if (self.empty() || !realpath(self.c_str(), real)) {
        // The main program: dladdr names it as it was started.
        ssize_t n = readlink("/proc/self/exe", real, sizeof(real) - 1);
        if (n <= 0)
            return std::string();
        real[n] = '\0';
    }
    std::string dir = real;
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

}  // namespace

size_t Utf8Cut(const char *sz, size_t max)
{
    size_t n = std::strlen(sz);
    if (n <= max)
        return n;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(sz[cut]) & 0xc0) == 0x80)
        --cut;
    return cut;
}

SmtpLibrary::~SmtpLibrary()
{
    if (handle)
        dlclose(handle);
}

bool SmtpLibrary::Load()
{
    std::string dir = OwnDirectory();
    std::string path = dir.empty() ? std::string() : dir + kSmtpLibrary;
    handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *err = dlerror();
        BRAX_LOG(LOG_ERR, "%s:%d dlopen failed. (%s)\n", err ? err : "library directory unknown");
        return false;
    }
    struct Symbol {
        const char *name;
        void **slot;
    } symbols[] = {{"BRAXSMTPSendEmail", reinterpret_cast<void **>(&send)},
                   {"BRAXSMTPFreeBRAXSMTP", reinterpret_cast<void **>(&release)},
                   {"SzBase64Encode", reinterpret_cast<void **>(&base64)}};
    for (const Symbol &s : symbols) {
        dlerror();
        *s.slot = dlsym(handle, s.name);
        if (!*s.slot) {
            const char *err = dlerror();
            BRAX_LOG(LOG_ERR, "%s:%d dlsym failed. (%s)", err ? err : s.name);
            return false;
        }
    }
    return true;
}

void ReleaseRequest(BRAXSMTP &smtp, const SmtpLibrary &lib)
{
    if (lib.release) {
        lib.release(&smtp);
        return;
    }
    brax::smtp::FreeRecord(smtp);
}

Composed Compose(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail,
                 SzHash *pHeaders, BRAXSMTP &smtp, SmtpLibrary &lib)
{
    if (!szTag || !*szTag)
        return Composed::kSilent;

    BRAXMAIL own{};
    auto releaseOwn = brax::OnScopeExit([&] { BRAXMailFree(&own); });
    const BRAXMAIL *settings = pMail;
    if (!settings) {
        if (BRAXMailGet(&own) != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to get mail setting.");
            return Composed::kFailed;
        }
        brax::ListPtr sections(BLIBCSzListAlloc(kCustomListSize));
        if (!sections) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzListAlloc(BUFSIZ) failed. [0x%04X %s:%d]", BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
            return Composed::kFailed;
        }
        SzList *raw = sections.release();
        int rc = BLIBCFileEnumSection(kCustomMails, &raw);
        sections.reset(raw);
        if (rc >= 0 && BLIBCSzListFind(sections.get(), szTag) >= 0 && BRAXMailSetTextDir(&own, kCustomDir) != 0)
            return Composed::kFailed;
        settings = &own;
    }

    bool found = false;
    std::string lang = InfoValue("maillang", kLangSize, &found);
    if (!found || !PlainLanguage(lang)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. braxerr=[0x%04X]", BLIBCErrGet());
        lang = brax::kDefaultLang;
    }

    char subject[kSubjectSize] = {0};
    char *rawBody = nullptr;
    int rc = BRAXMailReadByTagAndConvertRealEx(lang.c_str(), szTag, subject, sizeof(subject), &rawBody, ppParams,
                                               settings->szTextDir);
    brax::CPtr<char> body(rawBody);
    if (rc != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get mail content.");
        return Composed::kFailed;
    }

    if (InfoValue("smtp_mail_enabled", kMailFromSize) != "yes" || !settings->szServer || !*settings->szServer ||
        BRAXMailGetMailNum(settings) <= 0)
        return Composed::kSilent;

    std::string fullSubject = PrefixedSubject(settings->szSubjectPrefix, subject);
    std::string name = DisplayName(szTag, *settings);

    if (BRAXMailFillSMTPStruct(&smtp, settings, name.c_str(), szTo) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to fill SMTP struct.");
        return Composed::kFailed;
    }
    if (!smtp.pTo || !smtp.pTo->szAddress || !*smtp.pTo->szAddress) {
        BRAX_LOG(LOG_ERR, "%s:%d There is no to email.");
        return Composed::kFailed;
    }
    if (!smtp.pFrom || !smtp.pFrom->szAddress || !*smtp.pFrom->szAddress) {
        BRAX_LOG(LOG_ERR, "%s:%d There is no from email.");
        return Composed::kFailed;
    }
    if (!lib.Load())
        return Composed::kFailed;

    brax::CPtr<char> encoded(lib.base64(fullSubject.c_str(), static_cast<int>(fullSubject.size())));
    if (!encoded) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to do base64 encode on subject.");
        return Composed::kFailed;
    }
    // Sized to the encoding: a 512-byte buffer would cut the encoded word
    // of a long subject.
    smtp.szSubject = strdup((std::string("=?UTF-8?B?") + encoded.get() + "?=").c_str());
    smtp.szBody = strdup(body.get());
    if (!smtp.szSubject || !smtp.szBody) {
        BRAX_LOG(LOG_ERR, "%s:%d No enough memory.");
        return Composed::kFailed;
    }

    char *headers = nullptr;
    bool hasType = false, hasEncoding = false;
    ExtraHeaders(pHeaders, headers, hasType, hasEncoding);
    ContentHeaders(ppParams, headers, hasType, hasEncoding);
    smtp.szHeaders = headers;

    if (Attachment(ppParams, smtp) == Attached::kFailed)
        return Composed::kFailed;
    return Composed::kReady;
}

namespace {

void SendWithHeader(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail,
                    SzHash *pHeaders)
{
    SmtpLibrary lib;
    BRAXSMTP smtp{};
    auto release = brax::OnScopeExit([&] { ReleaseRequest(smtp, lib); });
    if (Compose(szTag, ppParams, szTo, pMail, pHeaders, smtp, lib) != Composed::kReady)
        return;
    lib.send(&smtp, BRAXMailSMTPErrorCallBack);
}

}  // namespace

}  // namespace brax::mail

extern "C" void BRAXMailSendMessageWithHeader(const char *szTag, SzHash **ppParams, const char *szTo,
                                              const BRAXMAIL *pMail, SzHash *pHeaders)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { brax::mail::SendWithHeader(szTag, ppParams, szTo, pMail, pHeaders); });
}

extern "C" void BRAXMailSendMessage(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail)
{
    BRAXMailSendMessageWithHeader(szTag, ppParams, szTo, pMail, nullptr);
}

extern "C" int BRAXMailComposeSMTPStruct(const char *szTag, SzHash **ppParams, const char *szTo,
                                         const BRAXMAIL *pMail, SzHash *pHeaders, BRAXSMTP *pSmtp)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        if (!pSmtp) {
            BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
            return -1;
        }
        std::memset(pSmtp, 0, sizeof(*pSmtp));
        brax::mail::SmtpLibrary lib;
        brax::mail::Composed c = brax::mail::Compose(szTag, ppParams, szTo, pMail, pHeaders, *pSmtp, lib);
        if (c == brax::mail::Composed::kReady)
            return 0;
        // Released here, with the library still loaded.
        brax::mail::ReleaseRequest(*pSmtp, lib);
        return c == brax::mail::Composed::kSilent ? 1 : -1;
    });
}
