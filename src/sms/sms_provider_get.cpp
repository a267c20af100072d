// Reading one SMS provider section: from the settings file, else from the
// defaults file.
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include <string.h>

#include "common/secrets.h"
#include "common/edge.h"
#include "common/log.h"
#include "sms_internal.h"

namespace brax::sms {

// Looks in the two files in turn and stops at the first that has the section; the two are not
// merged. *fileUsed is set only for Found::Yes, so callers that log the name give it a value
// beforehand.
Found ReadProviderSection(const char *szName, HashPtr &out, const char **fileUsed, const char *src,
                          int line)
{
    // A mere read can therefore create the settings file, and take its lock to do so.
    if (!EnsureConfFile(src, line))
        return Found::Error;
    for (const char *file : {kConfFile, kDefaultsFile}) {
        SzHash *raw = out.release();
        int ret = BLIBCFileGetSection(file, szName, &raw);
        out.reset(raw);
        // An error in the settings file ends the search: falling through to the defaults would
        // pass off default values as the user's own.
        if (ret < 0) {
            BLIBCLog(LOG_ERR, "%s:%d BLIBCFileGetSection() failed!! szFile=[%s], braxerr=[0x%04X]", src, line,
                     file, BLIBCErrGet());
            return Found::Error;
        }
        // A result of 0 means the section is not there, and the loop goes on to the next file.
        if (ret > 0) {
            *fileUsed = file;
            return Found::Yes;
        }
    }
    return Found::No;
}

bool DecryptApiKey(const char *szStored, std::string &key)
{
    // Cleared before szStored is read, so szStored must not point into key. It also leaves key
    // empty on failure.
    key.clear();
    if (!*szStored)
        return true;
    // The clear text is given as much room as the cipher text, plus a terminator.
    std::vector<char> clear(std::strlen(szStored) + 1, '\0');
    // Runs on every way out, also when the assignment below throws. explicit_bzero is used because
    // a plain memset on memory about to be freed may be optimised away.
    auto wipe = OnScopeExit([&] { explicit_bzero(clear.data(), clear.size()); });
    if (!BLIBCCryptSzDecrypt(szStored, clear.data(), static_cast<int>(clear.size())))
        return false;
    key.assign(clear.data());
    return true;
}

namespace {

// Logs a missing key with the error just recorded.
void LogMissingKey(int level, const char *szKey, const char *szFile, int line)
{
    // The error code and position come from the last recorded error, so BRAX_ERR_SET has to run
    // before this call. The line is passed in so that the entry points at the caller.
    BLIBCLog(level, "%s:%d Fail to get key [%s] from %s [0x%04X %s:%d]", BRAX_SRC, line, szKey, szFile,
             BLIBCErrGet(), BLIBCErrorGetFile(), BLIBCErrorGetLine());
}

}  // namespace

// Fills prov from one section. The five keys of version 1 are required, the version-2 keys have
// fallbacks. On false prov may be partly filled; with v2 false the version-2 fields are not
// touched.
bool ReadProvider(const char *szName, Provider &prov, bool v2)
{
    if (!szName) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return false;
    }
    HashPtr hash(BLIBCSzHashAlloc(512));
    if (!hash) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return false;
    }
    const char *file = kConfFile;
    switch (ReadProviderSection(szName, hash, &file, BRAX_HERE)) {
    case Found::Error:
        return false;
    case Found::No:
        BRAX_ERR_SET(BLIBC_ERR_SECTION_MISSING);
        return false;
    case Found::Yes:
        break;
    }

    prov.name = szName;
    const char *keys[] = {"port", "url", "template", "sepchar", "needssl"};
    const char *values[5];
    // The values are picked by index below, so the order of keys and the assignments must change
    // together.
    for (int i = 0; i < 5; ++i) {
        values[i] = BLIBCSzHashGetValue(hash.get(), keys[i]);
        if (!values[i]) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            LogMissingKey(LOG_ERR, keys[i], file, __LINE__);
            return false;
        }
    }
    prov.port = ParseDecimal(values[0]);
    prov.url = values[1];
    prov.tmpl = values[2];
    prov.sepChar = values[3];
    // Only the exact text "yes", as WriteProvider stores it, turns SSL on; "Yes" or "1" counts as
    // no.
    prov.needSSL = std::strcmp(values[4], "yes") == 0;
    // Templates are named query forms whose other values (an account id)
    // are no secrets: only the values under secret-looking names are.
    brax::NoteNamedSecrets(prov.url);
    brax::NoteNamedSecrets(prov.tmpl);
    if (!v2)
        return true;

    struct Optional {
        const char *key;
        const char *fallback;
        std::string *field;
    } optional[] = {{"req_method", "get", &prov.reqMethod},
                    {"req_header", "", &prov.reqHeader},
                    {"req_param", "", &prov.reqParam},
                    {"api_key", "", &prov.apiKey}};
    // A section written by the version-1 setter may lack all four keys; its method then reads as
    // "get" and the rest as empty. A missing key still records an error code although the read
    // goes on, so callers must judge by the return value, not by the code.
    for (const auto &o : optional) {
        const char *v = BLIBCSzHashGetValue(hash.get(), o.key);
        if (!v) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            LogMissingKey(LOG_DEBUG, o.key, file, __LINE__);
        }
        *o.field = v ? v : o.fallback;
    }
    // A key that does not decrypt (the unit's key changed, settings restored
    // on another unit, a key stored in clear) must not go to the provider
    // as its cipher text.
    std::string stored;
    // Moves the cipher text out, which leaves prov.apiKey empty. DecryptApiKey clears its output
    // first, so passing the same string as input and output would destroy the value before it is
    // read.
    stored.swap(prov.apiKey);
    if (!DecryptApiKey(stored.c_str(), prov.apiKey)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to decrypt the API key of provider [%s] in %s", szName, file);
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    brax::NoteSecret(prov.apiKey);
    brax::NoteNamedSecrets(prov.reqHeader);
    brax::NoteNamedSecrets(prov.reqParam);
    return true;
}

namespace {

// Also frees a half-built record: the fields start as NULL from calloc, and free accepts NULL.
template <class R>
void FreeProviderRecord(R *r)
{
    if (!r)
        return;
    std::free(r->szName);
    std::free(r->szSepChar);
    std::free(r->szUrl);
    std::free(r->szTemplate);
    // The version-1 record lacks these fields; if constexpr keeps the branch from being compiled
    // for it.
    if constexpr (std::is_same_v<R, BRAXSMSPROVIDER_V2>) {
        std::free(r->szReqMethod);
        std::free(r->szReqHeader);
        std::free(r->szReqParam);
        // The key is in clear here, so it is wiped before its memory goes back to the heap. strlen
        // needs the NULL check.
        if (r->szApiKey)
            explicit_bzero(r->szApiKey, std::strlen(r->szApiKey));
        std::free(r->szApiKey);
    }
    std::free(r);
}

template <class R>
R *NewProviderRecord(const Provider &p)
{
    R *r = static_cast<R *>(std::calloc(1, sizeof(R)));
    if (!r)
        return nullptr;
    r->port = p.port;
    r->needSSL = p.needSSL ? 1 : 0;
    r->szName = strdup(p.name.c_str());
    r->szSepChar = strdup(p.sepChar.c_str());
    r->szUrl = strdup(p.url.c_str());
    r->szTemplate = strdup(p.tmpl.c_str());
    // The copies are checked together at the end, so one call to FreeProviderRecord cleans up
    // whichever of them failed.
    bool ok = r->szName && r->szSepChar && r->szUrl && r->szTemplate;
    if constexpr (std::is_same_v<R, BRAXSMSPROVIDER_V2>) {
        r->szReqMethod = strdup(p.reqMethod.c_str());
        r->szReqHeader = strdup(p.reqHeader.c_str());
        r->szReqParam = strdup(p.reqParam.c_str());
        r->szApiKey = strdup(p.apiKey.c_str());
        ok = ok && r->szReqMethod && r->szReqHeader && r->szReqParam && r->szApiKey;
    }
    if (!ok) {
        FreeProviderRecord(r);
        return nullptr;
    }
    return r;
}

// R and v2 must agree: with the version-2 record and v2 false, its extra fields would come out as
// empty strings without any error.
template <class R>
R *ProviderGet(const char *szName, bool v2)
{
    Provider prov;
    if (!ReadProvider(szName, prov, v2))
        return nullptr;
    R *r = NewProviderRecord<R>(prov);
    if (!r) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
    }
    return r;
}

}  // namespace
}  // namespace brax::sms

using namespace brax::sms;

extern "C" {

BRAXSMSPROVIDER *BRAXSmsProviderGet(const char *szName)
{
    return brax::Edge<BRAXSMSPROVIDER *>(nullptr, BRAX_HERE, __func__,
                                         [&] { return ProviderGet<BRAXSMSPROVIDER>(szName, false); });
}

// The caller owns the record, which holds the API key in clear, and returns it through
// BRAXSmsProviderFree_v2.
BRAXSMSPROVIDER_V2 *BRAXSmsProviderGet_v2(const char *szName)
{
    return brax::Edge<BRAXSMSPROVIDER_V2 *>(nullptr, BRAX_HERE, __func__,
                                            [&] { return ProviderGet<BRAXSMSPROVIDER_V2>(szName, true); });
}

// Only for version-1 records: a version-2 record freed here would leak its four extra strings and
// leave the key unwiped.
void BRAXSmsProviderFree(BRAXSMSPROVIDER *pProvider) { FreeProviderRecord(pProvider); }

void BRAXSmsProviderFree_v2(BRAXSMSPROVIDER_V2 *pProvider) { FreeProviderRecord(pProvider); }

}  // extern "C"
