// Writing SMS provider sections: whole providers, the API key, and the
// api_id value built into a provider's URL templates.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "sms_internal.h"

namespace brax::sms {

// cipher is changed only on success. An empty key is encrypted too, so what gets stored for it is
// whatever the platform makes of an empty string.
bool EncryptApiKey(const char *szApiKey, std::string &cipher)
{
    // The platform's cipher text is printable and at most a few times the
    // clear text plus a fixed overhead.
    std::vector<char> buf(4 * std::strlen(szApiKey) + 256, '\0');
    if (!BLIBCCryptSzEncrypt(szApiKey, buf.data(), static_cast<int>(buf.size()))) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCCryptSzEncrypt failed");
        return false;
    }
    cipher.assign(buf.data());
    return true;
}

namespace {

// Puts every pair of `from` into *ppTo (the later value wins). -1 on failure.
int MergeInto(SzHash **ppTo, const SzHash *from)
{
    ListPtr keys(BLIBCSzListAlloc(512));
    if (!keys)
        return -1;
    // The list is handed over by pointer and taken back before n is looked at, so it is freed on
    // failure as well.
    SzList *raw = keys.release();
    int n = BLIBCSzHashEnumKey(from, &raw);
    keys.reset(raw);
    // With a negative n the loop does not run and the last line returns -1.
    for (int i = 0; i < n; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(from, key) : nullptr;
        // Stops at the first failure with the earlier pairs already in the target; ReplaceSection
        // then discards the whole map.
        if (!value || BLIBCSzHashSetValue(ppTo, key, value) < 0)
            return -1;
    }
    return n < 0 ? -1 : 0;
}

// Writes the map as section szNewName over the section szOldName of the
// file. A renamed section keeps the keys the map does not set, as
// an update under the same name does, and the old name is removed.
int ReplaceSection(const char *szFile, const char *szOldName, const char *szNewName, const SzHash *pHash)
{
    // Under an unchanged name the section is updated in place, so a version-1 write keeps the
    // stored api_key and request keys.
    if (std::strcmp(szOldName, szNewName) == 0)
        return BLIBCFileSetSection(szFile, szNewName, pHash);
    HashPtr merged(BLIBCSzHashAlloc(512));
    if (!merged)
        return -1;
    // raw stays out of the owner's hands across both calls, since either may change the pointer,
    // and goes back before any return.
    SzHash *raw = merged.release();
    int ret = BLIBCFileGetSection(szFile, szOldName, &raw);
    // The new pairs go in after the old ones, so they win where both have a key. If the old
    // section is missing, the result is just the new pairs.
    if (ret >= 0)
        ret = MergeInto(&raw, pHash);
    merged.reset(raw);
    // The new section is written before the old one is removed. A failure in between leaves the
    // provider under its old name, where the other order could lose it.
    if (ret < 0 || BLIBCFileSetSection(szFile, szNewName, merged.get()) < 0)
        return -1;
    // If the removal fails, the caller sees a failure although the new section is already written.
    return BLIBCFileRemoveSection(szFile, szOldName);
}

}  // namespace

// Builds the pairs first, then writes them under the lock. A NULL szOldName adds a section;
// otherwise the section of that name is updated, or renamed when p.szName differs from it.
int WriteProvider(const BRAXSMSPROVIDER_V2 &p, const char *szOldName, bool v2, const char *szFile)
{
    if (!p.szName) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    HashPtr hash(BLIBCSzHashAlloc(512));
    if (!hash) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    std::string apiKey;
    // Version 1 does not write api_key, so nothing is encrypted for it. In version 2 a NULL key is
    // stored as an encrypted empty key and so replaces an earlier one.
    if (v2 && !EncryptApiKey(p.szApiKey ? p.szApiKey : "", apiKey))
        return -1;
    // Room for seven characters and the terminator; the highest port, 65535, needs five.
    char szPort[8];
    std::snprintf(szPort, sizeof(szPort), "%d", p.port);
    // The five version-1 keys must stay in front, because the count below cuts the table after
    // them. A NULL method becomes "get", the same fallback ReadProvider uses.
    const char *pairs[][2] = {{"sepchar", p.szSepChar},
                              {"url", p.szUrl},
                              {"template", p.szTemplate},
                              {"port", szPort},
                              {"needssl", p.needSSL ? "yes" : "no"},
                              {"req_method", p.szReqMethod ? p.szReqMethod : "get"},
                              {"req_header", p.szReqHeader},
                              {"req_param", p.szReqParam},
                              {"api_key", apiKey.c_str()}};
    // Nine pairs for version 2, five otherwise.
    size_t n = v2 ? sizeof(pairs) / sizeof(pairs[0]) : 5;
    for (size_t i = 0; i < n; ++i) {
        SzHash *raw = hash.release();
        int ret = BLIBCSzHashSetValue(&raw, pairs[i][0], pairs[i][1] ? pairs[i][1] : "");
        hash.reset(raw);
        if (ret < 0)
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashSetValue error");
    }

    // The settings file's lock, also while its first version is written
    // beside it.
    brax::SettingsLock lock(kConfFile);
    // During creation DefConfCreate already holds this lock, so here too it is taken a second time
    // in the same call chain.
    if (!lock.ok())
        return -1;
    if (szOldName) {
        if (ReplaceSection(szFile, szOldName, p.szName, hash.get()) < 0) {
            BRAX_LOG(LOG_ERR,
                     "%s:%d Fail to update sms provider configuration!! szFile=[%s], szOldServer=[%s], "
                     "szNewServer=[%s], braxerr=[0x%04X]",
                     szFile, szOldName, p.szName, BLIBCErrGet());
            return -1;
        }
    } else if (BLIBCFileAddSection(szFile, p.szName, hash.get()) < 0) {
        BRAX_LOG(LOG_ERR,
                 "%s:%d Fail to add a new sms provider configuration!! szFile=[%s], szNewServer=[%s], "
                 "braxerr=[0x%04X]",
                 szFile, p.szName, BLIBCErrGet());
        return -1;
    }
    return 0;
}

namespace {

// Reads the whole section, changes api_key in it and writes everything back, so the other keys
// keep their values.
int SetApiKey(const char *szProvider, const char *szApiKey)
{
    if (!szProvider || !szApiKey) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    HashPtr hash(BLIBCSzHashAlloc(512));
    if (!hash) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    // Taken before the read, so that no other holder of the lock can change the section between
    // reading and writing it back.
    brax::SettingsLock lock(kConfFile);
    if (!lock.ok())
        return -1;
    const char *file = kConfFile;
    // The section may come from the defaults file. As it is then written to the settings file as a
    // whole, the provider gets its url and template there along with the key.
    switch (ReadProviderSection(szProvider, hash, &file, BRAX_HERE)) {
    case Found::Error:
        return -1;
    case Found::No:
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCFileGetSection() failed!! szFile=[%s], braxerr=[0x%04X]", kDefaultsFile,
                 BLIBC_ERR_SECTION_MISSING);
        BRAX_ERR_SET(BLIBC_ERR_SECTION_MISSING);
        return -1;
    case Found::Yes:
        break;
    }
    std::string cipher;
    // Nothing has been written yet, so a failed encryption leaves the stored key as it was.
    if (!EncryptApiKey(szApiKey, cipher))
        return -1;
    SzHash *raw = hash.release();
    int ret = BLIBCSzHashSetValue(&raw, "api_key", cipher.c_str());
    hash.reset(raw);
    if (ret < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to set API Key to hash");
        return -1;
    }
    // The target is kConfFile whatever file the section was read from; the defaults file is not
    // written.
    if (BLIBCFileSetSection(kConfFile, szProvider, hash.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to set API Key to provider %s", szProvider);
        return -1;
    }
    return 0;
}

// The value after "api_id=" in the first "&"-separated piece of szUrl that
// holds it (at most 255 characters). False when there is none (logged).
bool CurrentApiId(const std::string &url, const char *szApiId, std::string &id)
{
    // Splits the URL at each "&" and searches the pieces in order. From
    // "user=TestUser&api_id=5907761&to=1" the second piece matches and id becomes "5907761".
    // szApiId, the new value, serves only the log message.
    ListPtr pieces(BLIBCSzListAlloc(512));
    bool found = false;
    if (!pieces) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
    } else {
        SzList *raw = pieces.release();
        int n = BLIBCStrSep(url.c_str(), "&", &raw);
        pieces.reset(raw);
        if (n < 0)
            BRAX_LOG(LOG_ERR, "%s:%d Failed to perform BLIBCStrSep[0x%04X %s:%d]", BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
        for (int i = 0; i < n && !found; ++i) {
            const char *piece = BLIBCSzListGet(pieces.get(), i);
            // Searched for anywhere in the piece, because the first parameter shares its piece
            // with the address and the "?".
            const char *at = piece ? std::strstr(piece, "api_id=") : nullptr;
            if (at) {
                id.assign(at + std::strlen("api_id="));
                id.resize(std::min<size_t>(id.size(), 255));
                found = true;
            }
        }
        // Set only when the split itself worked; after a failed split the platform's own error
        // stays in place for the log entry below.
        if (n >= 0 && !found)
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
    }
    if (!found)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to Get Api_id: [%s][0x%04X %s:%d]", szApiId, BLIBCErrGet(),
                 BLIBCErrorGetFile(), BLIBCErrorGetLine());
    return found;
}

// Replaces the first occurrence of szFrom in text by szTo in place, in a
// buffer with room for the one replacement. <0 when the platform refuses.
int ReplaceOnce(std::string &text, const std::string &from, const char *szTo)
{
    size_t toLen = std::strlen(szTo);
    // Grows only when the new text is longer, as the unsigned subtraction would otherwise wrap
    // around. Replacing "5907761" by a ten-character id adds 3 bytes; a shorter one adds none.
    size_t grow = toLen > from.size() ? toLen - from.size() : 0;
    std::vector<char> buf(text.size() + grow + 1, '\0');
    // Copies no terminator; the zero-filled buffer, one byte longer than the text, provides it.
    std::memcpy(buf.data(), text.data(), text.size());
    int ret = BLIBCStrReplace(buf.data(), from.c_str(), szTo, 1, static_cast<int>(buf.size()));
    // On refusal the text keeps its old value.
    if (ret >= 0)
        text.assign(buf.data());
    return ret;
}

// Reads the provider, finds its present api_id in the url, puts the new one into url and template,
// and writes the section back under the same name.
int TemplateReplaceApiId(const char *szProvider, const char *szApiId, bool v2)
{
    BRAX_CHECK_ARG(((void *)0) != szProvider, -1);
    BRAX_CHECK_ARG(NULL != szApiId, -1);
    Provider prov;
    if (!ReadProvider(szProvider, prov, v2)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get sms provider [%s] configuration!! braxerr=[0x%04X]", szProvider,
                 BLIBCErrGet());
        return -1;
    }
    std::string current;
    // The value found in the url is also the one searched for in the template, so both must carry
    // the same id, as the built-in clickatell entry does. A provider without "api_id=" in its url,
    // such as clickatell-2017, fails here.
    if (!CurrentApiId(prov.url, szApiId, current))
        return -1;
    if (ReplaceOnce(prov.url, current, szApiId) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace [%s] URL.[0x%04X %s:%d]", szProvider, BLIBCErrGet(),
                 BLIBCErrorGetFile(), BLIBCErrorGetLine());
        return -1;
    }
    // Both texts are changed in memory before anything is written, so a failure here leaves the
    // stored url and template matching.
    if (ReplaceOnce(prov.tmpl, current, szApiId) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to replace [%s] template.[0x%04X %s:%d]", szProvider, BLIBCErrGet(),
                 BLIBCErrorGetFile(), BLIBCErrorGetLine());
        return -1;
    }
    // The record only borrows the strings of prov, which must outlive the call. The casts serve
    // the non-const fields; WriteProvider just reads them. In version 2 apiKey is in clear here
    // and is encrypted again on writing.
    BRAXSMSPROVIDER_V2 rec{prov.port,
                           prov.needSSL ? 1 : 0,
                           const_cast<char *>(prov.name.c_str()),
                           const_cast<char *>(prov.sepChar.c_str()),
                           const_cast<char *>(prov.url.c_str()),
                           const_cast<char *>(prov.tmpl.c_str()),
                           const_cast<char *>(prov.reqMethod.c_str()),
                           const_cast<char *>(prov.reqHeader.c_str()),
                           const_cast<char *>(prov.reqParam.c_str()),
                           const_cast<char *>(prov.apiKey.c_str())};
    // Passing the current name as the old one selects the update path instead of adding a second
    // section.
    if (WriteProvider(rec, prov.name.c_str(), v2) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to add provider configuration!! szProvider=[%s] braxerr=[0x%04X]",
                 szProvider, BLIBCErrGet());
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace brax::sms

using namespace brax::sms;

extern "C" {

int BRAXSmsProviderSet(const BRAXSMSPROVIDER *pProvider, const char *szOldName)
{
    if (!pProvider) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        // The four NULL fields belong to version 2 and are not written, as v2 is false; on an
        // update or rename their stored values stay.
        BRAXSMSPROVIDER_V2 p{pProvider->port,      pProvider->needSSL,    pProvider->szName,
                             pProvider->szSepChar, pProvider->szUrl,      pProvider->szTemplate,
                             nullptr,              nullptr,               nullptr,
                             nullptr};
        // The file must exist with its defaults first: if WriteProvider were to start the file, it
        // would hold this one provider and no settings section.
        return EnsureConfFile(BRAX_HERE) ? WriteProvider(p, szOldName, false) : -1;
    });
}

// Unlike the version-1 setter this writes all nine keys, so a NULL header, parameter or API key
// replaces the stored value with an empty one.
int BRAXSmsProviderSet_v2(const BRAXSMSPROVIDER_V2 *pProvider, const char *szOldName)
{
    if (!pProvider) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return EnsureConfFile(BRAX_HERE) ? WriteProvider(*pProvider, szOldName, true) : -1; });
}

int BRAXSmsProviderSetApiKey(const char *szProvider, const char *szApiKey)
{
    // Needs no EnsureConfFile of its own, because ReadProviderSection calls it; SetApiKey checks
    // the arguments.
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SetApiKey(szProvider, szApiKey); });
}

int BRAXSmsTemplateReplaceApiId(const char *szProvider, const char *szApiId)
{
    // Without version 2 the API key is neither read nor written, so this works even if the stored
    // key cannot be decrypted.
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return TemplateReplaceApiId(szProvider, szApiId, false); });
}

int BRAXSmsTemplateReplaceApiId_v2(const char *szProvider, const char *szApiId)
{
    // Here the API key is decrypted and encrypted again on the way, so a stored key that does not
    // decrypt makes the call fail before anything is written.
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return TemplateReplaceApiId(szProvider, szApiId, true); });
}

}  // extern "C"
