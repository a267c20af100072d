// Sending one notification as a mail: template, subject with prefix, sender
// name, header lines, content type and attachment, handed to the SMTP
// library loaded for this one send.
#include <algorithm>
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

#include <json/json.h>

#include "common/secrets.h"
#include "common/attempt.h"
#include "common/edge.h"
#include "common/library_dir.h"
#include "common/delivery_note.h"
#include "common/log.h"
#include "common/names.h"
#include "common/raii.h"
#include "common/utf8.h"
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
// Stands in when uuidgen yields nothing usable, so that a mail with an attachment still goes out.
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
// SMTP carries lines of at most this many characters.
constexpr size_t kMaxSmtpLine = 998;
// Attachment file names up to this length stay a quoted string when they
// are plain ASCII.
constexpr size_t kPlainNameMax = 900;

// A value of /etc/braxinfo.conf; ok tells whether it was there (not empty).
std::string InfoValue(const char *szKey, int size, bool *ok = nullptr)
{
    std::string v;
    // A read error gives false, but an absent key gives true with an empty value, so ok needs both
    // tests.
    bool read = ReadKey(kInfoFile, szKey, v, size);
    if (ok)
        *ok = read && !v.empty();
    return read ? v : std::string();
}

// RFC 2047 encoded words of a UTF-8 text, blank-separated, 42 bytes of text
// in each (68 characters a word, so even the first fits a folded line of 78
// after "Subject: "), never a character split between two words. Empty on
// an encoding failure.
std::string EncodedWords(const SmtpLibrary &lib, const std::string &raw)
{
    // A multiple of 3, so a full chunk becomes 56 base64 characters without padding; "=?UTF-8?B?"
    // adds 10 and "?=" adds 2, which makes the 68.
    constexpr size_t kChunk = 42;
    const std::string text = brax::Utf8Mend(raw);
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The cut falls back to a character boundary: 14 three-byte characters fill the 42 bytes,
        // while four-byte ones stop at 10, which is 40 bytes.
        size_t n = brax::Utf8Cut(std::string_view(text).substr(i), kChunk);
        brax::CPtr<char> b64(lib.base64(text.data() + i, static_cast<int>(n)));
        // A cut of 0 bytes would never advance i and the loop would not end, so it counts as a
        // failure.
        if (!b64 || n == 0)
            return std::string();
        out += (out.empty() ? "" : " ") + std::string("=?UTF-8?B?") + b64.get() + "?=";
        i += n;
    }
    // An empty text still gives one empty encoded word, which keeps the empty result free to mean
    // failure.
    return out.empty() ? std::string("=?UTF-8?B?") + "?=" : out;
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

// A null prefix returns the subject uncut. With a 5-byte prefix and a 506-byte subject the sum is
// 511, over the limit, so the subject is cut to at most 510 - 5 - 1 = 504 bytes and the whole
// comes to 510.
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
            return subject.substr(0, brax::Utf8Cut(subject, kSubjectLimit));
        // Guards the unsigned subtraction below: a prefix of 510 bytes or more would wrap it to a
        // huge length. At 509 there is no room left for any subject after the blank.
        if (prefix.size() + 1 >= kSubjectLimit)
            return prefix.substr(0, brax::Utf8Cut(prefix, kSubjectLimit));
        return prefix + " " + subject.substr(0, brax::Utf8Cut(subject, kSubjectLimit - prefix.size() - 1));
    }
    if (prefix.empty())
        return subject;
    return prefix + " " + subject;
}

// size is that of a C buffer with its terminator, so 256 keeps at most 255 bytes, cut at a
// character boundary. It must be at least 1.
std::string Cut(const std::string &s, int size)
{
    return s.substr(0, brax::Utf8Cut(s, static_cast<size_t>(size - 1)));
}

// A sender name in the settings wins; otherwise the name is built from the host and the "mailfrom"
// value. For kCmsTag the display name from the strings file replaces either one, if it can be
// read.
std::string DisplayName(const char *szTag, const BRAXMAIL &m)
{
    std::string name;
    if (m.szFromName && *m.szFromName) {
        name = Cut(m.szFromName, kNameSize);
    } else {
        std::string mailfrom = InfoValue("mailfrom", kMailFromSize);
        char host[kHostSize] = {0};
        BRAXNotifyGetHostname(host, sizeof(host));
        // Cuts the host name at the first blank, dot or tab: "nas.local" with the sender word
        // "Backup" gives "nas - Backup".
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

// headers is taken by reference because BLIBCStrCat gets its address and may change the pointer;
// it starts out null in Compose.
bool AppendLine(char *&headers, const std::string &line)
{
    return BLIBCStrCat(&headers, line.c_str()) >= 0;
}

// The longest run of characters without a blank, where a header line
// cannot be folded.
size_t LongestRun(const std::string &s)
{
    // The line end counts as part of the last run: in "X-A: value\n" the longest run is "value\n",
    // 6 characters.
    size_t best = 0, run = 0;
    for (char c : s) {
        run = c == ' ' || c == '\t' ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

// Step 14: the caller's extra header lines. A key or value that would
// break the header (a line break, a key that is no field name), a line
// longer than its buffer (it would be cut without its line end and glue the
// next header onto it) or one that cannot be folded under SMTP's 998
// characters is left out with a log line; the mail still goes.
void ExtraHeaders(SzHash *pHeaders, char *&headers, bool &hasType, bool &hasEncoding)
{
    if (!pHeaders)
        return;
    SzList *raw = BLIBCSzListAlloc(kHeaderListSize);
    if (!raw) {
        BRAX_LOG(LOG_ERR, "%s:%d %s(%d)BLIBCSzListAlloc failed, reason=%m", __func__, __LINE__);
        return;
    }
    // The enumeration gets the list by address and may exchange it, so ListPtr takes ownership
    // only afterwards and the failure path frees raw by hand.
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
        // Checked before the line is built: a line break in the value would begin a header of its
        // own, and a blank or colon in the key would end the field name early.
        if (!FieldName(key) || HasLineBreak(value)) {
            BRAX_LOG(LOG_ERR, "%s:%d Refused extra header [%s]: not a header field name or a line break in it.",
                     HasLineBreak(key) ? "(line break)" : key);
            continue;
        }
        std::string line = std::string(key) + ": " + value + "\n";
        // The size includes the final LF, so the longest line accepted is 2046 characters and its
        // LF.
        if (line.size() >= static_cast<size_t>(kHeaderLineSize) || LongestRun(line) > kMaxSmtpLine) {
            BRAX_LOG(LOG_ERR, "%s:%d Refused extra header [%s]: the line is too long (%zu bytes).", key,
                     line.size() - 1);
            continue;
        }
        if (!AppendLine(headers, line))
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat %s to %s failed. %m", line.c_str(), headers ? headers : "");
        // Header names are compared without regard to case, so a caller's "content-type" also
        // keeps ContentHeaders from adding a second one.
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
        // No mail type means plain text. The comparison is exact: "HTML" is logged as unsupported
        // and the mail goes out as text/plain.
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
        // Reached both for an unsupported type and after a failed append, as a last attempt to
        // give the mail a content type.
        if (!chosen && !AppendLine(headers, kTextPlain))
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat to %s failed. %m", headers ? headers : "");
    }
    if (!hasEncoding && !AppendLine(headers, kEightBit))
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat to %s failed. %m", headers ? headers : "");
}

// 70 characters is the longest boundary MIME allows. Letters, digits and "-" need no quoting in
// the Content-Type header, and a UUID has 36 of them.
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
    // The argument list ends at a null pointer; the cast matters because a variadic call would not
    // convert a bare 0 or NULL to a pointer.
    FILE *fp = BLIBCPopen(kUuidgen, "r", static_cast<char *>(nullptr));
    if (!fp) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to gen UUID");
        return kFallbackBoundary;
    }
    char line[128] = {0};
    // The result is kept rather than acted on at once, so that the pipe is closed on both paths.
    bool got = std::fgets(line, sizeof(line), fp) != nullptr;
    BLIBCPclose(fp);
    // fgets keeps the line end, which PlainBoundary would reject.
    line[std::strcspn(line, "\n")] = '\0';
    if (!got || !PlainBoundary(line)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to read UUID");
        return kFallbackBoundary;
    }
    return line;
}

// kNone lets the mail go without an attachment; kFailed makes Compose give up the whole mail.
enum class Attached { kNone, kSet, kFailed };

// A backslash is the escape character inside a quoted string, so a name with one takes the encoded
// form. Double quotes are not tested here because Attachment has already refused them.
bool PlainName(const std::string &name)
{
    if (name.size() > kPlainNameMax)
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f || c == '\\')
            return false;
    }
    return true;
}

// The file name parameters of the attachment headers: a plain ASCII name
// as a quoted string, any other as an RFC 2047 name= and an RFC 2231
// filename* in UTF-8, split into numbered pieces of at most 56 characters
// (at character boundaries) so that the header folds.
bool NameParameters(const SmtpLibrary &lib, const std::string &name, std::string &typeParam,
                    std::string &dispositionParam)
{
    if (PlainName(name)) {
        typeParam = "name=\"" + name + "\"";
        dispositionParam = "filename=\"" + name + "\"";
        return true;
    }
    std::string words = EncodedWords(lib, name);
    if (words.empty())
        return false;
    typeParam = "name=\"" + words + "\"";
    static const char kHex[] = "0123456789ABCDEF";
    const std::string text = brax::Utf8Mend(name);
    // Starts with one empty piece so that back() is valid from the first character on.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < text.size();) {
        // Goes one whole character at a time, so the escapes of one character stay in one piece: a
        // two-byte "é" adds "%C3%A9" as a unit.
        size_t n = brax::Utf8SequenceLength(std::string_view(text).substr(i));
        std::string enc;
        for (size_t k = i; k < i + n; ++k) {
            unsigned char c = static_cast<unsigned char>(text[k]);
            // These characters may stand as they are in an RFC 2231 value. The quote, "*" and "%"
            // are missing from the list because they have a meaning of their own there; they and a
            // blank are escaped, the blank as "%20".
            if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))
                enc += static_cast<char>(c);
            else
                enc += {'%', kHex[c >> 4], kHex[c & 15]};
        }
        // The first piece also carries the charset: every folded line stays under 78.
        if (pieces.back().size() + enc.size() > (pieces.size() == 1 ? 49u : 56u))
            pieces.emplace_back();
        // The first piece stops at 49 characters because "UTF-8''" adds 7, which makes 56 again.
        // Of six-character escapes 8 fit, 48 in all; the ninth opens the next piece.
        pieces.back() += enc;
        i += n;
    }
    // A value in one piece uses the plain "filename*=" form; the numbered form is for several
    // pieces.
    if (pieces.size() == 1) {
        dispositionParam = "filename*=UTF-8''" + pieces[0];
        return true;
    }
    // Two pieces give "filename*0*=UTF-8''abc; filename*1*=def": the charset stands on piece 0
    // alone, and the numbers tell the reader how to join them.
    for (size_t i = 0; i < pieces.size(); ++i) {
        dispositionParam += (i ? "; filename*" : "filename*") + std::to_string(i) + "*=" +
                            (i ? "" : "UTF-8''") + pieces[i];
    }
    return true;
}

// Step 17. A file name that would break its header line (a double quote,
// CR or LF) drops the attachment with a log line; the mail still goes.
Attached Attachment(SzHash **ppParams, BRAXSMTP &smtp, const SmtpLibrary &lib)
{
    if (!ppParams || !*ppParams)
        return Attached::kNone;
    const char *path = BLIBCSzHashGetValue(*ppParams, kParamAttachPath);
    const char *name = BLIBCSzHashGetValue(*ppParams, kParamAttachName);
    // Path and name are needed together; either one alone means no attachment.
    if (!path || !name)
        return Attached::kNone;
    if (std::strpbrk(name, "\"\r\n")) {
        BRAX_LOG(LOG_ERR, "%s:%d Refused attachment: its file name holds a double quote or a line break.");
        return Attached::kNone;
    }
    std::string typeParam, dispositionParam;
    // Done before any field of the request is set, so a failed encoding leaves hasAttachment at 0.
    if (!NameParameters(lib, name, typeParam, dispositionParam)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set attachment.");
        return Attached::kFailed;
    }
    std::string boundary = Boundary();
    // These are the headers of the attachment's own part. They end in CRLF, and the empty line at
    // the end closes them, so the encoded file can follow directly.
    std::string headers = "Content-Type: application/octet-stream; " + typeParam + "\r\n" +
                          "Content-Transfer-Encoding: base64\r\n" + "Content-Disposition: attachment; " +
                          dispositionParam + "\r\n" + "\r\n";
    // The request owns its strings, hence a copy of each. If one copy fails the others stay in the
    // request, and ReleaseRequest frees them once Compose has reported the failure.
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

}  // namespace

// Load can return false with the handle open, when a symbol is missing, so it is closed here in
// that case too. After this the resolved calls must not be used.
SmtpLibrary::~SmtpLibrary()
{
    if (handle)
        dlclose(handle);
}

// Meant to be called once per object: a second call would overwrite handle without closing the
// first one.
bool SmtpLibrary::Load()
{
    std::string dir = brax::LibraryDir();
    // The file name is appended directly, so LibraryDir has to return a path ending in a slash. An
    // empty result skips dlopen, which would search for a bare name.
    std::string path = dir.empty() ? std::string() : dir + kSmtpLibrary;
    // RTLD_NOW resolves undefined functions at once, so a missing one fails here and not in the
    // middle of a send.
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
        // Clears an earlier error, so that the text logged below belongs to this symbol.
        dlerror();
        *s.slot = dlsym(handle, s.name);
        if (!*s.slot) {
            const char *err = dlerror();
            BRAX_LOG(LOG_ERR, "%s:%d dlsym failed. (%s)", err ? err : s.name);
            return false;
        }
    }
    *reinterpret_cast<void **>(&sendEx) = dlsym(handle, "BRAXSMTPSendEmailEx");
    return true;
}

void ReleaseRequest(BRAXSMTP &smtp, const SmtpLibrary &lib)
{
    // Tests the call and not the handle: Load can leave the library open without having resolved
    // release.
    if (lib.release) {
        lib.release(&smtp);
        return;
    }
    brax::smtp::FreeRecord(smtp);
}

Composed Compose(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail,
                 SzHash *pHeaders, BRAXSMTP &smtp, SmtpLibrary &lib, ComposeNotes &notes)
{
    if (!szTag || !*szTag)
        return Composed::kSilent;
    auto failed = [&](const char *why) {
        notes.why = why;
        return Composed::kFailed;
    };

    BRAXMAIL own{};
    auto releaseOwn = brax::OnScopeExit([&] { BRAXMailFree(&own); });
    const BRAXMAIL *settings = pMail;
    if (!settings) {
        if (BRAXMailGet(&own) != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to get mail setting.");
            return failed("the mail settings cannot be read");
        }
        brax::ListPtr sections(BLIBCSzListAlloc(kCustomListSize));
        if (!sections) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzListAlloc(BUFSIZ) failed. [0x%04X %s:%d]", BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
            return failed("out of memory");
        }
        SzList *raw = sections.release();
        int rc = BLIBCFileEnumSection(kCustomMails, &raw);
        sections.reset(raw);
        if (rc >= 0 && BLIBCSzListFind(sections.get(), szTag) >= 0 && BRAXMailSetTextDir(&own, kCustomDir) != 0)
            return failed("out of memory");
        settings = &own;
    }
    notes.textDir = settings->szTextDir ? settings->szTextDir : "";
    if (szTo && *szTo) {
        notes.to = {szTo};
    } else {
        for (int i = 0, n = BRAXMailGetMailNum(settings); i < n; ++i) {
            char addr[BRAX_MAIL_ADDR_MAX + 1] = {0};
            if (BRAXMailGetMailByIndex(settings, i, addr, sizeof(addr)) > 0)
                notes.to.push_back(addr);
        }
    }

    bool found = false;
    std::string lang = InfoValue("maillang", kLangSize, &found);
    if (!found || !PlainLanguage(lang)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. braxerr=[0x%04X]", BLIBCErrGet());
        lang = brax::kDefaultLang;
    }

    char subject[kSubjectSize] = {0};
    char *rawBody = nullptr;
    int rc = ReadMailTexts(lang.c_str(), szTag, subject, sizeof(subject), &rawBody, ppParams, settings->szTextDir);
    brax::CPtr<char> body(rawBody);
    if (rc != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get mail content.");
        return failed("the mail template has no such notification");
    }

    // A recipient the caller names is someone to write to, even with no
    // stored list.
    if (InfoValue("smtp_mail_enabled", kMailFromSize) != "yes" || !settings->szServer || !*settings->szServer ||
        (BRAXMailGetMailNum(settings) <= 0 && !(szTo && *szTo)))
        return Composed::kSilent;

    std::string helo;
    if (ReadKey(BRAX_MAIL_CONF_FILE, kKeyHeloName, helo) && !helo.empty())
        notes.heloName = helo;

    std::string fullSubject = PrefixedSubject(settings->szSubjectPrefix, subject);
    std::string name = DisplayName(szTag, *settings);

    if (BRAXMailFillSMTPStruct(&smtp, settings, name.c_str(), szTo) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to fill SMTP struct.");
        return failed("the request cannot be filled");
    }
    if (!smtp.pTo || !smtp.pTo->szAddress || !*smtp.pTo->szAddress) {
        BRAX_LOG(LOG_ERR, "%s:%d There is no to email.");
        return failed("there is no recipient address");
    }
    if (!smtp.pFrom || !smtp.pFrom->szAddress || !*smtp.pFrom->szAddress) {
        BRAX_LOG(LOG_ERR, "%s:%d There is no from email.");
        return failed("there is no sender address");
    }
    notes.to.clear();
    for (const BRAXSMTPADDR *a = smtp.pTo; a; a = a->pNext)
        notes.to.push_back(a->szAddress ? a->szAddress : "");
    if (!lib.Load())
        return failed("the SMTP library cannot be loaded");

    // A series of short encoded words on folded lines, however long the subject.
    std::string encoded = EncodedWords(lib, fullSubject);
    if (encoded.empty()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to do base64 encode on subject.");
        return failed("the subject cannot be encoded");
    }
    smtp.szSubject = strdup(encoded.c_str());
    const char *type = ppParams && *ppParams ? BLIBCSzHashGetValue(*ppParams, kParamMailType) : nullptr;
    const bool html = type && std::strcmp(type, "html") == 0;
    smtp.szBody = strdup(brax::WithDeliveryNote(body.get(), html ? "<br>\n" : "\n").c_str());
    if (!smtp.szSubject || !smtp.szBody) {
        BRAX_LOG(LOG_ERR, "%s:%d No enough memory.");
        return failed("out of memory");
    }

    char *headers = nullptr;
    bool hasType = false, hasEncoding = false;
    ExtraHeaders(pHeaders, headers, hasType, hasEncoding);
    ContentHeaders(ppParams, headers, hasType, hasEncoding);
    smtp.szHeaders = headers;

    if (Attachment(ppParams, smtp, lib) == Attached::kFailed)
        return failed("the attachment cannot be set");
    return Composed::kReady;
}

namespace {

constexpr size_t kDetailMax = 1024;

// The separator depends on whether out is still empty, so empty entries at the front leave no
// separator behind: "" and "a" give "a".
std::string Join(const std::vector<std::string> &v, const char *sep)
{
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

// The caller's parameter map as a JSON object (texts mended to UTF-8).
Json::Value ParamsJson(SzHash **ppParams)
{
    // Every failure gives back an empty object rather than an error: the map serves the report,
    // and the send does not depend on it.
    Json::Value out(Json::objectValue);
    if (!ppParams || !*ppParams)
        return out;
    SzList *raw = BLIBCSzListAlloc(kHeaderListSize);
    if (!raw)
        return out;
    if (BLIBCSzHashEnumKey(*ppParams, &raw) < 0) {
        BLIBCSzListFree(raw);
        return out;
    }
    brax::ListPtr keys(raw);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(*ppParams, key) : nullptr;
        if (value)
            out[brax::Utf8Mend(key)] = brax::Utf8Mend(value);
    }
    return out;
}

// Reports a send's outcome: one attempt per group of recipients that came
// to the same end.
class Reporter {
public:
    Reporter(const char *szTag, Json::Value params) : tag_(szTag ? szTag : ""), params_(std::move(params)) {}

    // Has to be called before the send, because OnOutcome uses notes_ unchecked; Report copes with
    // null. The notes are not copied and must live as long as reports can come.
    void SetNotes(const ComposeNotes *notes) { notes_ = notes; }

    // Called back from the SMTP library: nothing may be thrown into it.
    static void OnOutcome(void *self, const BRAXSMTPOUTCOME *o) noexcept
    {
        try {
            auto *r = static_cast<Reporter *>(self);
            // An outcome with an address concerns that one refused recipient; one without concerns
            // the message as a whole. With recipients a, b and c and b refused, b is reported
            // alone, and then a and c together.
            if (o->szAddress) {
                r->refused_.push_back(o->szAddress);
                r->Report({o->szAddress}, false, o->szStage, o->szReply, o->transient != 0);
                return;
            }
            // The message: for every recipient not refused already.
            std::vector<std::string> rest;
            for (const std::string &a : r->notes_->to) {
                if (std::find(r->refused_.begin(), r->refused_.end(), a) == r->refused_.end())
                    rest.push_back(a);
            }
            // When every recipient was refused, each one has its report already and nothing is
            // left to say about the message.
            if (!rest.empty())
                r->Report(rest, o->sent != 0, o->szStage, o->szReply, o->transient != 0);
        } catch (...) {
        }
    }

    void Report(const std::vector<std::string> &to, bool sent, const std::string &stage, const std::string &detail,
                bool transient)
    {
        brax::Attempt a;
        a.channel = "mail";
        a.target = Join(to, ", ");
        a.tag = tag_;
        a.sent = sent;
        a.stage = stage;
        // Masked before the cut, so that no half of a secret stays at the end.
        const std::string masked = brax::MaskSecrets(detail);
        a.detail = masked.substr(0, brax::Utf8Cut(masked, kDetailMax));
        a.transient = transient && !sent;
        a.durationMs = timer_.ElapsedMs();
        Json::Value resend(Json::objectValue);
        resend["tag"] = tag_;
        resend["textdir"] = notes_ ? notes_->textDir : "";
        resend["params"] = params_;
        resend["to"] = Join(to, ";");
        // Made once: setting a writer up costs more than writing this text.
        static const Json::StreamWriterBuilder kCompact = [] {
            Json::StreamWriterBuilder w;
            w["indentation"] = "";
            return w;
        }();
        a.resend = Json::writeString(kCompact, resend);
        brax::ReportAttempt(a);
    }

private:
    std::string tag_;
    Json::Value params_;
    const ComposeNotes *notes_ = nullptr;
    std::vector<std::string> refused_;
    brax::AttemptTimer timer_;
};

void SendWithHeader(const char *szTag, SzHash **ppParams, const char *szTo, const BRAXMAIL *pMail,
                    SzHash *pHeaders)
{
    if (!szTag || !*szTag)
        return;
    // The caller's map as it came: the composition adds keys to it.
    Reporter reporter(szTag, ParamsJson(ppParams));
    SmtpLibrary lib;
    BRAXSMTP smtp{};
    ComposeNotes notes;
    reporter.SetNotes(&notes);
    auto release = brax::OnScopeExit([&] { ReleaseRequest(smtp, lib); });
    Composed c = Compose(szTag, ppParams, szTo, pMail, pHeaders, smtp, lib, notes);
    if (c == Composed::kSilent)
        return;
    if (c == Composed::kFailed) {
        reporter.Report(notes.to, false, "compose", notes.why, false);
        return;
    }
    // Held until the session is closed: the other senders of a burst wait
    // for it rather than open one connection too many.
    SmtpSlot slot(smtp.szServer ? smtp.szServer : "", smtp.port);
    if (!slot.ok()) {
        BRAXMailSMTPErrorCallBack(slot.why().c_str());
        reporter.Report(notes.to, false, "connect", slot.why(), true);
        return;
    }
    if (!lib.sendEx) {
        int rc = lib.send(&smtp, BRAXMailSMTPErrorCallBack);
        reporter.Report(notes.to, rc == 0, rc == 0 ? "done" : "data", "", false);
        return;
    }
    BRAXSMTPSENDOPTS opts{};
    opts.szHeloName = notes.heloName.empty() ? nullptr : notes.heloName.c_str();
    opts.pfnOutcome = &Reporter::OnOutcome;
    opts.pUser = &reporter;
    lib.sendEx(&smtp, BRAXMailSMTPErrorCallBack, &opts);
}

}  // namespace

brax::Attempt PlannedAttempt(const BRAXMAIL &mail, const char *szTag)
{
    brax::Attempt a;
    a.channel = "mail";
    a.target = Join(Recipients(mail, nullptr), ", ");
    a.tag = szTag ? szTag : "";
    return a;
}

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

// Returns 0 with the request filled and now the caller's to release, 1 for a silent stop and -1
// for a failure. In the last two cases its contents have been released already. The SMTP library
// used for composing is closed again on return in each case.
extern "C" int BRAXMailComposeSMTPStruct(const char *szTag, SzHash **ppParams, const char *szTo,
                                         const BRAXMAIL *pMail, SzHash *pHeaders, BRAXSMTP *pSmtp)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        if (!pSmtp) {
            BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
            return -1;
        }
        // Overwrites the struct without freeing what it held, so a filled request must be released
        // before it is passed in again. The zeros also let ReleaseRequest work on a request that
        // was filled only in part.
        std::memset(pSmtp, 0, sizeof(*pSmtp));
        brax::mail::SmtpLibrary lib;
        brax::mail::ComposeNotes notes;
        brax::mail::Composed c = brax::mail::Compose(szTag, ppParams, szTo, pMail, pHeaders, *pSmtp, lib, notes);
        if (c == brax::mail::Composed::kReady)
            return 0;
        // Released here, with the library still loaded.
        brax::mail::ReleaseRequest(*pSmtp, lib);
        return c == brax::mail::Composed::kSilent ? 1 : -1;
    });
}
