// Mail templates: the "mails" file of a language, a tag's subject and body,
// and the body's line breaks for HTML mails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/nstring.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "mail_internal.h"

namespace {

constexpr int kPathSize = 1024;

const char *OrNull(const char *sz) { return sz ? sz : "(null)"; }

void MailsPath(const char *szLang, const char *szTextDir, char *szPath, int cbPath)
{
    const char *lang = szLang ? szLang : brax::kDefaultLang;
    if (!szTextDir) {
        std::snprintf(szPath, static_cast<size_t>(cbPath), "%s%s/mails", brax::kCachedTextsDir, lang);
        return;
    }
    std::string dir = szTextDir;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    if (dir.find("/notification/") != std::string::npos)
        std::snprintf(szPath, static_cast<size_t>(cbPath), "%smails", dir.c_str());
    else
        std::snprintf(szPath, static_cast<size_t>(cbPath), "%s%s/mails", dir.c_str(), lang);
}

// Every LF becomes "<BR>" and every CR is dropped; a body without LF stays
// as it is. On failure *pszBody keeps the unconverted body.
int ConvertNewlineToBR(char **pszBody)
{
    const char *body = *pszBody;
    int lf = 0, cr = 0;
    for (const char *p = body; *p; ++p) {
        lf += *p == '\n';
        cr += *p == '\r';
    }
    if (lf == 0)
        return 0;
    // Each LF grows from one byte to four and each CR goes away. "a\r\nb" has 4 bytes, so 4 + 3 -
    // 1 + 1 = 7, which is "a<BR>b" and its terminator.
    int size = static_cast<int>(std::strlen(body)) + 3 * lf - cr + 1;
    // The zero fill supplies the terminator; the copy loop writes none.
    char *out = static_cast<char *>(std::calloc(static_cast<size_t>(size), 1));
    if (!out) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to allocate memory.");
        BRAX_LOG(LOG_ERR, "%s:%d Fail to ConvertNewlineToBR");
        return -1;
    }
    char *w = out;
    for (const char *p = body; *p; ++p) {
        if (*p == '\r')
            continue;
        if (*p == '\n') {
            std::memcpy(w, "<BR>", 4);
            w += 4;
        } else {
            *w++ = *p;
        }
    }
    // The old body is freed only once the new one is complete, so a failed allocation leaves the
    // caller a valid pointer. The body must come from the malloc family, as the strdup in
    // TakeTexts does.
    std::free(*pszBody);
    *pszBody = out;
    // The body may carry a filled-in secret (a one-time code, a reset link):
    // only its length is logged.
    size_t len = std::strlen(out);
    BRAX_LOG(LOG_DEBUG, "%s:%d Final: [%zu]", len);
    BRAX_LOG(LOG_DEBUG, "%s:%d CR:[%d], LF:[%d]", cr, lf);
    BRAX_LOG(LOG_DEBUG, "%s:%d strlen:[%zu], memorySize:[%d]", len, size);
    return 0;
}

// Hands out the record's subject and a heap copy of its body; a record
// without either counts as not found.
int TakeTexts(const NString &ns, const char *szTag, char *szSubject, int cbSubject, char **pszBody)
{
    if (!ns.subject || !ns.content) {
        BRAX_LOG(LOG_ERR, "%s:%d tag: %s, not found subject. [%s,%s]", szTag, OrNull(ns.content),
                 OrNull(ns.subject));
        return -1;
    }
    // The texts belong to the record, which the caller's NStringPtr frees on return, so the body
    // has to be copied.
    char *body = strdup(ns.content);
    if (!body) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return -1;
    }
    // Written after the copy has succeeded, so a failure here changes neither output. A null
    // buffer or a size of 0 skips the subject.
    if (szSubject && cbSubject > 0)
        std::snprintf(szSubject, static_cast<size_t>(cbSubject), "%s", ns.subject);
    *pszBody = body;
    return 0;
}

// Reads the record without a parameter map and leaves the line breaks alone, even for an HTML
// mail.
int ReadByTag(const char *szLang, const char *szTag, char *szSubject, int cbSubject, char **pszBody,
              const char *szTextDir)
{
    BRAX_CHECK_ARG(szTag && pszBody, -1);
    char path[kPathSize];
    MailsPath(szLang, szTextDir, path, sizeof(path));
    brax::NStringPtr ns(BRAXNotifyStringNew());
    if (!ns) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return -1;
    }
    // The "e" mode opens the file close-on-exec, so a program started meanwhile does not inherit
    // it.
    brax::UniqueFile fp(std::fopen(brax::Path(path).c_str(), "re"));
    if (!fp) {
        BRAX_LOG(LOG_ERR, "%s:%d open file %s failed.", path);
        return -1;
    }
    if (BRAXNotifyStringGetByFp(fp.get(), szTag, ns.get()) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d get notification string by tag:%s failed", szTag);
        return -1;
    }
    return TakeTexts(*ns, szTag, szSubject, cbSubject, pszBody);
}

bool WantsHtml(SzHash **ppParams)
{
    if (!ppParams || !*ppParams)
        return false;
    const char *type = BLIBCSzHashGetValue(*ppParams, brax::kMailTypeKey);
    return type && std::strcmp(type, "html") == 0;
}

int ReadByTagAndConvert(const char *szLang, const char *szTag, char *szSubject, int cbSubject, char **pszBody,
                        SzHash **ppParams, const char *szTextDir)
{
    BRAX_CHECK_ARG(szTag && pszBody, -1);
    char path[kPathSize];
    MailsPath(szLang, szTextDir, path, sizeof(path));
    brax::NStringPtr ns(BRAXNotifyStringNew());
    if (!ns) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return -1;
    }
    // Only a negative result is a failure here, while ReadByTag takes anything but 0 as one;
    // TakeTexts then checks that both texts are there.
    if (BRAXNotifyStringGet(path, szTag, ppParams, ns.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d get tag: %s failed", szTag);
        return -1;
    }
    if (TakeTexts(*ns, szTag, szSubject, cbSubject, pszBody) != 0)
        return -1;
    // A failed conversion returns -1 with *pszBody already set, so callers have to free the body
    // on failure too. The mail type is looked up after BRAXNotifyStringGet has been handed the
    // same map.
    return WantsHtml(ppParams) ? ConvertNewlineToBR(pszBody) : 0;
}

int ReadByTagAndConvertToBuffer(const char *szLang, const char *szTag, char *szSubject, int cbSubject,
                                char *szBody, int cbBody, SzHash **ppParams, const char *szTextDir)
{
    char *body = nullptr;
    // Covers the failed conversion, where body is allocated although rc is not 0.
    auto release = brax::OnScopeExit([&] { std::free(body); });
    int rc = ReadByTagAndConvert(szLang, szTag, szSubject, cbSubject, &body, ppParams, szTextDir);
    // On rc 0 TakeTexts has set body, so it is not null here. On failure szBody stays untouched,
    // though the subject may already be written.
    if (rc == 0 && szBody && cbBody > 0)
        std::snprintf(szBody, static_cast<size_t>(cbBody), "%s", body);
    return rc;
}

}  // namespace

extern "C" {

void GetMailsPath(const char *szLang, const char *szTextDir, char *szPath, int cbPath)
{
    // The size is cast to size_t further down, where a negative number would turn into a huge
    // buffer length.
    if (!szPath || cbPath <= 0)
        return;
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { MailsPath(szLang, szTextDir, szPath, cbPath); });
}

// The parameter map is accepted but ignored. On success the caller frees *pszBody with free().
int BRAXMailReadByTag(const char *szLang, const char *szTag, char *szSubject, int cbSubject, char **pszBody,
                      SzHash **, const char *szTextDir)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return ReadByTag(szLang, szTag, szSubject, cbSubject, pszBody, szTextDir); });
}

// Set *pszBody to null before the call: early failures leave it untouched, while a failed line
// break conversion returns -1 with a body that still has to be freed.
int BRAXMailReadByTagAndConvertRealEx(const char *szLang, const char *szTag, char *szSubject, int cbSubject,
                                      char **pszBody, SzHash **ppParams, const char *szTextDir)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return ReadByTagAndConvert(szLang, szTag, szSubject, cbSubject, pszBody, ppParams, szTextDir);
    });
}

int BRAXMailReadByTagAndConvertReal(const char *szLang, const char *szTag, char *szSubject, int cbSubject,
                                    char *szBody, int cbBody, SzHash **ppParams, const char *szTextDir)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return ReadByTagAndConvertToBuffer(szLang, szTag, szSubject, cbSubject, szBody, cbBody, ppParams,
                                           szTextDir);
    });
}

int BRAXMailConvertToL10NString(SzHash **ppParams, const char *szLang)
{
    return BRAXNotifyParamL10NString(ppParams, szLang);
}

int BRAXMailGetReplacePattens(SzHash **ppParams) { return BRAXNotifyParamGetReplacePattens(ppParams); }

}  // extern "C"
