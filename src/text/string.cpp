// The notification string store: a tag's section of a strings file parsed
// into an NString, the language-aware raw lookup, the full lookup with
// substitution, and the questions whether a tag exists or is a translation
// reference.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/nstring.h"
#include "common/raii.h"
#include "common/names.h"
#include "common/texts.h"
#include "text_internal.h"

namespace brax::text {

// Reads a tag's section of a strings file into an NString and, for the full lookup, fills in the
// parameter values. StringGet goes through RawStringGet, StringGetByPath and StringGetByFp for the
// raw texts, then completes the parameter map, translates it and substitutes it. The record's
// valid field links the steps: BRAXNotifyStringNew sets it, the parser refuses a record without
// it, and clearing depends on it. IsNotifyString and IsI18N use the same lookups just to tell
// whether a tag can be resolved.
const char *NotifyTagIdLookup(const char *szTag)
{
    if (!szTag)
        return nullptr;
    for (const auto &e : NotifyTagIdTable)
        if (std::strcmp(e.tag, szTag) == 0)
            return e.id;
    return nullptr;
}

// With valid at 0 or below the pointers are not looked at, as they may never have been set.
// Afterwards valid is 0, so a second clear frees nothing, and the parser has to set it to 1 again.
void NotifyStringClear(NString *pNString)
{
    if (pNString->valid <= 0) {
        pNString->valid = 0;
        return;
    }
    for (char **field : {&pNString->tag, &pNString->id, &pNString->category, &pNString->level,
                         &pNString->title, &pNString->desktop, &pNString->subject,
                         &pNString->content, &pNString->appId}) {
        std::free(*field);
        *field = nullptr;
    }
    pNString->valid = 0;
}

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr size_t kPathBuffer = 1024;
constexpr const char *kCacheEnglish = "/var/cache/texts/enu/mails";
constexpr const char *kBuiltinEnglish = "/usr/brax/braxman/webman/texts/enu/mails";

bool Usable(const NString *p) { return p && p->valid >= 1; }

// A line that opens a section: at least 3 characters, "[" first, a "]" in it.
bool IsSectionStart(const char *line, size_t len, const char *szTag, size_t tagLen)
{
    if (len < 3 || line[0] != '[')
        return false;
    const char *rb = std::strrchr(line, ']');
    if (!rb)
        return false;
    // The name runs to the last "]" of the line, and what follows it is not looked at: "[Tag] x"
    // opens section "Tag" as well.
    size_t nameLen = static_cast<size_t>(rb - line - 1);
    return nameLen == tagLen && std::memcmp(line + 1, szTag, tagLen) == 0;
}

// Inside the wanted section a header line ends it when nothing but the line
// end follows its last "]" (a "\r\n" end counts as the line end too).
bool IsSectionEnd(const char *line, size_t len)
{
    if (len < 3 || line[0] != '[')
        return false;
    const char *rb = std::strrchr(line, ']');
    if (!rb)
        return false;
    const char *rest = rb + 1;
    // "[Next]\n" leaves 1 character and ends the section. "[Next] more\n" leaves 6 and is read on
    // as a line of the section, so a body may hold bracketed text.
    size_t restLen = len - static_cast<size_t>(rest - line);
    return restLen <= 1 || std::strcmp(rest, "\r\n") == 0;
}

// len must be the exact length of prefix: it limits the comparison and is also the offset at which
// the value starts.
struct KeyLine {
    const char *prefix;
    size_t len;
    char *NString::*field;
};

// Tested in this order; the prefix is compared without regard to case.
const KeyLine kKeyLines[] = {
    {"Id:", 3, &NString::id},           {"AppId:", 6, &NString::appId},
    {"Level:", 6, &NString::level},     {"Category:", 9, &NString::category},
    {"Title:", 6, &NString::title},     {"Desktop:", 8, &NString::desktop},
    {"Subject:", 8, &NString::subject},
};

const KeyLine *MatchKeyLine(const char *line)
{
    for (const auto &k : kKeyLines)
        if (strncasecmp(line, k.prefix, k.len) == 0)
            return &k;
    return nullptr;
}

void SetKeyValue(NString *rec, const KeyLine &key, char *line)
{
    char *copy = strdup(BLIBCStrTrimSpace(line + key.len));
    if (!copy)
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
    // When a key is repeated the later line wins, and the earlier value is freed here. If the copy
    // failed, the field becomes null.
    std::free(rec->*key.field);
    rec->*key.field = copy;
}

bool IsTrailingBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Appends a body line; false when memory ran out (the parse stops there).
bool AppendBody(NString *rec, char *line, size_t len)
{
    if (len == 0)
        return true;
    // A line that still has its "\n" is kept whole, blanks before it included. The trim concerns a
    // line that came without one, such as the last line of a file.
    if (IsTrailingBlank(line[len - 1])) {
        while (len > 0 && IsTrailingBlank(line[len - 1]))
            --len;
        line[len] = '\0';
    }
    if (BLIBCStrCat(&rec->content, line) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat faield. %d", BLIBCErrGet());
        return false;
    }
    return true;
}

void FinishParse(NString *rec)
{
    // Drops one leading newline, such as a blank line between the subject and the body. For "\nHi"
    // strlen is 3, so the move takes "Hi" and its terminator.
    if (rec->content && rec->content[0] == '\n')
        std::memmove(rec->content, rec->content + 1, std::strlen(rec->content));
    // The table is asked only when the section had no "Id:" line; the file's own value takes
    // precedence.
    if (!rec->id && rec->tag) {
        const char *id = NotifyTagIdLookup(rec->tag);
        if (id)
            rec->id = strdup(id);
    }
}

// Returns 0 when the section was found, even an empty one, and 1 otherwise. The record is cleared
// before the search, so after a miss its former texts are gone. szTag must not be the record's own
// tag, which that clearing frees before the copy is made.
int StringGetByFp(FILE *pfIn, const char *szTag, NString *pNString)
{
    if (!pfIn) {
        BRAX_LOG(LOG_ERR, "%s:%d pfIn is null.");
        return 1;
    }
    if (!szTag) {
        BRAX_LOG(LOG_ERR, "%s:%d szTag is null.");
        return 1;
    }
    if (!Usable(pNString)) {
        BRAX_LOG(LOG_ERR, "%s:%d use BRAXNOtifyStringNew to create pNString.");
        return 1;
    }
    NotifyStringClear(pNString);
    pNString->tag = strdup(szTag);
    pNString->valid = 1;
    // Lets a caller look up several tags through one open file, in any order.
    std::rewind(pfIn);

    const size_t tagLen = std::strlen(szTag);
    char line[kLineBuffer];
    bool inSection = false;
    bool seenSubject = false;
    while (std::fgets(line, sizeof(line), pfIn)) {
        if (!inSection) {
            if (line[0] == '[' && IsSectionStart(line, std::strlen(line), szTag, tagLen))
                inSection = true;
            continue;
        }
        size_t len = std::strlen(line);
        // Stops at the next header, so the first section of that name is the one used if there are
        // several.
        if (IsSectionEnd(line, len))
            break;
        // Key lines are recognised anywhere in the section: a line after the subject that begins
        // with "Title:" sets the title and does not enter the body.
        if (const KeyLine *key = MatchKeyLine(line)) {
            SetKeyValue(pNString, *key, line);
            seenSubject = seenSubject || key->field == &NString::subject;
            continue;
        }
        // Lines before the subject that match no key are dropped; the body starts only after
        // "Subject:". When memory runs out, what was gathered so far is kept and the result is
        // still that of a found section.
        if (seenSubject && !AppendBody(pNString, line, len))
            break;
    }
    FinishParse(pNString);
    return inSection ? 0 : 1;
}

// The cached file is preferred, and its presence is tested on each call, so it is picked up as
// soon as it exists.
std::string DefaultEnglishFile()
{
    return BLIBCFileExist(kCacheEnglish) ? kCacheEnglish : kBuiltinEnglish;
}

int StringGetByPath(const char *szPath, const char *szTag, NString *pNString, int logErrors)
{
    std::string file = szPath ? std::string(szPath, strnlen(szPath, kPathBuffer - 1))
                              : DefaultEnglishFile();
    UniqueFile fp(std::fopen(Path(file).c_str(), "re"));
    if (!fp) {
        if (logErrors == 1)
            BRAX_LOG(LOG_ERR, "%s:%d open file %s failed.", file.c_str());
        return -1;
    }
    if (StringGetByFp(fp.get(), szTag, pNString) != 0) {
        // BRAXNotifyIsI18N returns 0 for a tag that is a translation reference; such a tag is not
        // expected in this file, so its absence is not logged.
        if (logErrors == 1 && szTag && BRAXNotifyIsI18N(szTag) != 0)
            BRAX_LOG(LOG_ERR, "%s:%d get notification string by tag:%s failed", szTag);
        return -1;
    }
    return 0;
}

constexpr const char *kCustomizedLanguage = "notification";

// The language directory of a strings file path: the second-to-last
// component, or the third-to-last when the second-to-last is empty.
int LanguageFromPath(const char *szPath, std::string &lang)
{
    ListPtr parts = Split(szPath, "/", 16);
    if (!parts) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to alloc memory for hash.");
        return -1;
    }
    int n = parts->nItem;
    const char *candidate = nullptr;
    if (n >= 2) {
        // "texts/enu/mails" has three parts, and index 1 is "enu". In "texts/enu//mails" the part
        // at index 2 is empty, so index 1 is taken instead.
        candidate = BLIBCSzListGet(parts.get(), n - 2);
        if (candidate && !*candidate)
            candidate = n >= 3 ? BLIBCSzListGet(parts.get(), n - 3) : nullptr;
    }
    if (!candidate || (std::strlen(candidate) != 3 && std::strcmp(candidate, kCustomizedLanguage) != 0)) {
        BRAX_LOG(LOG_DEBUG, "%s:%d can't find language in file path %s", szPath);
        return -1;
    }
    // Copied, because the candidate points into the list that is released on return.
    lang = candidate;
    return 0;
}

int RawStringGet(const char *szPath, const char *szTag, NString *pNString, char *szLangOut, int cbLangOut)
{
    if (!szPath || !szTag) {
        BRAX_LOG(LOG_ERR, "%s:%d parameter error.");
        return -1;
    }
    if (!Usable(pNString)) {
        BRAX_LOG(LOG_ERR, "%s:%d use BRAXNOtifyStringNew to create pNString.");
        return -1;
    }
    std::string lang;
    if (LanguageFromPath(szPath, lang) != 0)
        return -1;
    // Written before the lookup, so the caller learns the language even if the tag is then not
    // found.
    if (szLangOut && cbLangOut > 0)
        std::snprintf(szLangOut, static_cast<size_t>(cbLangOut), "%s", lang.c_str());

    bool customized = lang == kCustomizedLanguage;
    // In the "notification" directory a missing tag is not logged here; the -1 still tells the
    // caller to look elsewhere or give up.
    if (StringGetByPath(szPath, szTag, pNString, customized ? 0 : 1) != 0) {
        if (!customized)
            BRAX_LOG(LOG_ERR, "%s:%d get notify string by path error");
        return -1;
    }
    if (pNString->subject)
        BRAXNotifyHAConcatTitle(szTag, &pNString->subject);
    return 0;
}

constexpr size_t kPackageChars = 127;
constexpr int kI18NBuffer = 128;

// Returns 0 for a tag that is a translation reference and -1 otherwise, so it must not be tested
// like a bool. The text is looked up in the default language alone.
int IsI18N(const char *szTag)
{
    if (!szTag)
        return -1;
    ListPtr parts = Split(szTag, ":", 4);
    if (!parts) {
        BRAX_LOG(LOG_ERR, "%s:%d alloc memory failed. %m");
        return -1;
    }
    const SzList *raw = parts.get();
    int n = raw->nItem;
    std::string package = "hxm";
    int first = 0;
    // "pkg:section:key" names its package; "section:key" belongs to "hxm". Any other number of
    // parts is no reference.
    if (n == 3) {
        package.assign(BLIBCSzListGet(raw, 0), 0, kPackageChars);
        first = 1;
    } else if (n != 2) {
        return -1;
    }
    char text[kI18NBuffer];
    // Only -1 counts as not found, so a reference whose text is empty is still one. The text
    // itself is discarded.
    return BRAXNotifyParamI18NConvert(brax::kDefaultLang, package.c_str(), BLIBCSzListGet(raw, first),
                                      BLIBCSzListGet(raw, first + 1), text, sizeof(text)) == -1
               ? -1
               : 0;
}

// Returns 1 or 0, the reverse sense of the lookups it calls. It reads the default English file,
// and a translation reference without a section there gives 0, just without the second message.
int IsNotifyString(const char *szTag)
{
    brax::NStringPtr rec(BRAXNotifyStringNew());
    if (!rec) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return 0;
    }
    int rc = StringGetByPath(nullptr, szTag, rec.get(), 1);
    if (rc != 0 && szTag && BRAXNotifyIsI18N(szTag) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d get notify string by path error");
    return rc == 0 ? 1 : 0;
}

// Holds the longest accepted language, "notification", which needs 13 bytes with its terminator.
constexpr int kLangBuffer = 16;
constexpr int kHashCapacity = 512;

// A hash passed by the caller is changed: it keeps the added system values and the translated
// ones. With ppParams null a private hash is used and freed on return, while a pointer to a null
// hash is refused.
int StringGet(const char *szPath, const char *szTag, SzHash **ppParams, NString *pNString)
{
    char lang[kLangBuffer] = "";
    if (RawStringGet(szPath, szTag, pNString, lang, sizeof(lang)) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Get tag raw string: %s failed", szTag ? szTag : "");
        return -1;
    }
    SzHash *own = nullptr;
    auto freeOwn = OnScopeExit([&] { BLIBCSzHashFree(own); });
    if (!ppParams) {
        own = BLIBCSzHashAlloc(kHashCapacity);
        if (!own) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to alloc memory for hash.");
            return -1;
        }
        // The calls below work on own through its address, and freeOwn reads own at the end, so
        // the pointer current at that time is freed.
        ppParams = &own;
    } else if (!*ppParams) {
        BRAX_LOG(LOG_ERR, "%s:%d parameter error.");
        return -1;
    }
    if (BRAXNotifyHAGetDefaultConcatPrefix(szTag, ppParams) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d ha parameter error.");
        return -1;
    }
    if (BRAXNotifyParamGetReplacePattens(ppParams) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d GetReplacePattens failed.");
        return -1;
    }
    // Must come after the patterns are gathered and before the replacement; otherwise references
    // would reach the texts untranslated. The result is ignored, as a value that could not be
    // translated just stays as it was.
    BRAXNotifyParamL10NString(ppParams, lang);
    return BRAXNotifyParamReplace(pNString, *ppParams);
}

}  // namespace
}  // namespace brax::text

using namespace brax::text;

extern "C" {

NString *BRAXNotifyStringNew(void)
{
    return brax::Edge(static_cast<NString *>(nullptr), BRAX_HERE, __func__, [] {
        // calloc leaves all text fields null, which the parser and the clearing rely on.
        auto *rec = static_cast<NString *>(std::calloc(1, sizeof(NString)));
        if (!rec) {
            BRAX_LOG(LOG_ERR, "%s:%d out of memory. %m");
            return rec;
        }
        rec->valid = 1;
        return rec;
    });
}

void BRAXNotifyStringFree(NString *pNString)
{
    if (!pNString)
        return;
    NotifyStringClear(pNString);
    std::free(pNString);
}

int BRAXNotifyStringGetByFp(FILE *pfIn, const char *szTag, NString *pNString)
{
    // The first argument is 1, not -1 as elsewhere, because this function reports failure as 1.
    return brax::Edge(1, BRAX_HERE, __func__, [&] { return StringGetByFp(pfIn, szTag, pNString); });
}

int BRAXNotifyStringGetByPath(const char *szPath, const char *szTag, NString *pNString, int logErrors)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return StringGetByPath(szPath, szTag, pNString, logErrors); });
}

int BRAXNotifyRawStringGet(const char *szPath, const char *szTag, NString *pNString, char *szLangOut,
                           int cbLangOut)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return RawStringGet(szPath, szTag, pNString, szLangOut, cbLangOut); });
}

int BRAXNotifyIsI18N(const char *szTag)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return IsI18N(szTag); });
}

int BRAXNotifyTextsFileGet(const char *szLang, char *szFile, int cbFile, char *szDir, int cbDir)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        const std::string lang = szLang ? szLang : brax::MailLang();
        std::string file, dir;
        if (!brax::TextsFile(nullptr, lang.c_str(), file, dir))
            return -1;
        // A null buffer means that the value is not wanted and counts as success. A value that
        // does not fit gives an empty string, since a cut path would name another file: 10
        // characters need cbOut of at least 11.
        auto put = [](const std::string &value, char *out, int cbOut) {
            if (!out)
                return true;
            const bool fits = cbOut > 0 && value.size() < static_cast<size_t>(cbOut);
            if (cbOut > 0)
                std::snprintf(out, static_cast<size_t>(cbOut), "%s", fits ? value.c_str() : "");
            return fits;
        };
        // Both are evaluated before the test, so the directory is written even when the file path
        // did not fit.
        const bool fileFits = put(file, szFile, cbFile);
        const bool dirFits = put(dir, szDir, cbDir);
        return fileFits && dirFits ? 0 : -1;
    });
}

int BRAXIsNotifyString(const char *szTag)
{
    return brax::Edge(0, BRAX_HERE, __func__, [&] { return IsNotifyString(szTag); });
}

int BRAXNotifyStringGet(const char *szPath, const char *szTag, SzHash **ppParams, NString *pNString)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return StringGet(szPath, szTag, ppParams, pNString); });
}

}  // extern "C"
