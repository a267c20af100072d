// Reading the SMS settings section, and the merged record of settings and
// chosen provider that the senders use.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <string.h>

#include "common/secrets.h"
#include "common/edge.h"
#include "common/log.h"
#include "sms_internal.h"

namespace brax::sms {

// Loads the SMS settings section into a Conf and turns it into C records whose strings the caller
// owns. ReadConf feeds every getter: ConfGet copies its result into a new heap record, while
// SmsGet also looks up the provider named by the server setting and fills a record the caller
// supplies. Templates serve both record layouts, the v2 ones carrying extra strings, and the
// extern "C" functions at the end pick the layout and the matching v2 flag. Records go back
// through the free function of the same layout.
int ParseDecimal(const char *sz)
{
    if (!sz)
        return 0;
    // Parsing stops at the first non-digit, so "12abc" gives 12 and "abc" gives 0. Where long is
    // 64 bits, "3000000000" is clamped to 2147483647 instead of wrapping in the cast.
    long v = std::strtol(sz, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

bool ReadConf(Conf &conf, bool v2)
{
    HashPtr hash(BLIBCSzHashAlloc(512));
    if (!hash) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return false;
    }
    if (!EnsureConfFile(BRAX_HERE))
        return false;

    SzHash *raw = hash.release();
    int ret = BLIBCFileGetSection(kConfFile, SMS_CONF_SEC_NAME, &raw);
    hash.reset(raw);
    if (ret < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to get sms configuration. szFile=[%s], braxerr=[0x%04X]", kConfFile,
                 BLIBCErrGet());
        return false;
    }
    if (ret == 0) {
        BRAX_ERR_SET(BLIBC_ERR_SECTION_MISSING);
        return false;
    }

    const char *keys[] = {"sms_enable", "server",    "user",      "passwd",  "phone1code",
                          "phone1num",  "phone2code", "phone2num", "interval"};
    const char *values[sizeof(keys) / sizeof(keys[0])];
    char szPasswd[193] = {0};
    auto wipe = OnScopeExit([&] { explicit_bzero(szPasswd, sizeof(szPasswd)); });
    for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) {
        values[i] = BLIBCSzHashGetValue(hash.get(), keys[i]);
        if (!values[i]) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            BRAX_LOG(LOG_ERR, "%s:%d Fail to get key [%s] from %s", keys[i], kConfFile);
            return false;
        }
        if (i == 3 && !BLIBCCryptSzDecrypt(values[i], szPasswd, sizeof(szPasswd))) {
            BRAX_LOG(LOG_DEBUG, "%s:%d BLIBCCryptSzDecrypt failed");
            return false;
        }
    }

    conf.enabled = std::strcmp(values[0], "yes") == 0;
    conf.server = values[1];
    conf.user = values[2];
    conf.passwd = szPasswd;
    conf.phone1Code = values[4];
    conf.phone1Num = values[5];
    conf.phone2Code = values[6];
    conf.phone2Num = values[7];
    conf.interval = ParseDecimal(values[8]);
    if (v2) {
        const char *sender = BLIBCSzHashGetValue(hash.get(), "sender");
        if (!sender) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            BRAX_LOG(LOG_DEBUG, "%s:%d Fail to get key [%s] from %s, rollback to v1", "sender", kConfFile);
        }
        conf.sender = sender ? sender : "";
    }
    brax::NoteSecret(conf.passwd);
    return true;
}

namespace {

// Frees the strings and the record itself. Null members are fine, which lets NewConfRecord pass in
// a half-built record.
template <class R>
void FreeConfRecord(R *r)
{
    if (!r)
        return;
    std::free(r->szServer);
    std::free(r->szUser);
    // The password is overwritten before its memory returns to the heap; strlen needs the null
    // check.
    if (r->szPasswd)
        explicit_bzero(r->szPasswd, std::strlen(r->szPasswd));
    std::free(r->szPasswd);
    std::free(r->szPhone1Code);
    std::free(r->szPhone1Num);
    std::free(r->szPhone2Code);
    std::free(r->szPhone2Num);
    if constexpr (std::is_same_v<R, BRAXSMSCONF_V2>)
        std::free(r->szSender);
    std::free(r);
}

// Frees the strings but not the record, which belongs to the caller. Each pointer is reset to
// null, so a second call finds nothing to free.
template <class R>
void FreeSmsStrings(R *r)
{
    if (!r)
        return;
    if (r->szPasswd)
        explicit_bzero(r->szPasswd, std::strlen(r->szPasswd));
    for (char **f : {&r->szProvider, &r->szTemplate, &r->szSepChar, &r->szUser, &r->szPasswd,
                     &r->szPhone1, &r->szPhone2, &r->szTextDir}) {
        std::free(*f);
        *f = nullptr;
    }
    if constexpr (std::is_same_v<R, BRAXSMS_V2>) {
        for (char **f : {&r->szReqMethod, &r->szReqHeader, &r->szReqParam, &r->szApiKey, &r->szSender}) {
            std::free(*f);
            *f = nullptr;
        }
    }
}

// Copies before freeing, so a failed strdup keeps the old directory, and passing the record's own
// szTextDir works too.
template <class R>
int SetTextDir(R *pSms, const char *szTextDir)
{
    if (!pSms || !szTextDir)
        return -1;
    char *copy = strdup(szTextDir);
    if (!copy)
        return -1;
    std::free(pSms->szTextDir);
    pSms->szTextDir = copy;
    return 0;
}

// A new record with copies of the section's values; NULL when memory runs out.
template <class R>
R *NewConfRecord(const Conf &c)
{
    // Zeroed memory keeps members not yet assigned null, as FreeConfRecord needs if a later copy
    // fails.
    R *r = static_cast<R *>(std::calloc(1, sizeof(R)));
    if (!r)
        return nullptr;
    r->enabled = c.enabled ? 1 : 0;
    r->interval = c.interval;
    r->szServer = strdup(c.server.c_str());
    r->szUser = strdup(c.user.c_str());
    r->szPasswd = strdup(c.passwd.c_str());
    r->szPhone1Code = strdup(c.phone1Code.c_str());
    r->szPhone1Num = strdup(c.phone1Num.c_str());
    r->szPhone2Code = strdup(c.phone2Code.c_str());
    r->szPhone2Num = strdup(c.phone2Num.c_str());
    bool ok = r->szServer && r->szUser && r->szPasswd && r->szPhone1Code && r->szPhone1Num &&
              r->szPhone2Code && r->szPhone2Num;
    if constexpr (std::is_same_v<R, BRAXSMSCONF_V2>) {
        r->szSender = strdup(c.sender.c_str());
        ok = ok && r->szSender;
    }
    if (!ok) {
        FreeConfRecord(r);
        return nullptr;
    }
    return r;
}

// Null means either that the settings could not be read or that memory ran out; the error code
// tells them apart.
template <class R>
R *ConfGet(bool v2)
{
    Conf conf;
    if (!ReadConf(conf, v2))
        return nullptr;
    R *r = NewConfRecord<R>(conf);
    if (!r) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
    }
    return r;
}

// Fills *pSms from the settings and the chosen provider; the old content is
// overwritten, not freed.
template <class R>
int SmsGet(R *pSms, bool v2)
{
    if (!pSms) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad parameter.");
        return -1;
    }
    Conf conf;
    if (!ReadConf(conf, v2)) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXSmsConfGet() failed!! braxerr=[0x%04X]", BLIBCErrGet());
        return -1;
    }
    Provider prov;
    if (!ReadProvider(conf.server.c_str(), prov, v2)) {
        BRAX_LOG(LOG_ERR, "%s:%d BRAXSmsProviderGet() failed!! braxerr=[0x%04X]", BLIBCErrGet());
        return -1;
    }
    // Built in a local record and assigned to *pSms only when every copy succeeded, so on failure
    // the caller's record is unchanged. The final assignment copies pointers, which hands the
    // strings to the caller.
    R sms{};
    sms.szProvider = strdup(conf.server.c_str());
    sms.szTemplate = strdup(prov.tmpl.c_str());
    sms.szSepChar = strdup(prov.sepChar.c_str());
    sms.szUser = strdup(conf.user.c_str());
    sms.szPasswd = strdup(conf.passwd.c_str());
    // Country code and number are joined, "886" and "912345678" giving "886912345678", then cut to
    // 63 characters from the end.
    sms.szPhone1 = strdup((conf.phone1Code + conf.phone1Num).substr(0, 63).c_str());
    sms.szPhone2 = strdup((conf.phone2Code + conf.phone2Num).substr(0, 63).c_str());
    sms.port = prov.port;
    sms.needSSL = prov.needSSL ? 1 : 0;
    sms.interval = conf.interval;
    // A zero or negative interval, including one that was not a number, switches the limit off.
    sms.intervalEnabled = conf.interval > 0 ? 1 : 0;
    // Stays null until SetTextDir is called on the filled record.
    sms.szTextDir = nullptr;
    bool ok = sms.szProvider && sms.szTemplate && sms.szSepChar && sms.szUser && sms.szPasswd &&
              sms.szPhone1 && sms.szPhone2;
    if constexpr (std::is_same_v<R, BRAXSMS_V2>) {
        sms.szReqMethod = strdup(prov.reqMethod.c_str());
        sms.szReqHeader = strdup(prov.reqHeader.c_str());
        sms.szReqParam = strdup(prov.reqParam.c_str());
        sms.szApiKey = strdup(prov.apiKey.c_str());
        sms.szSender = strdup(conf.sender.c_str());
        ok = ok && sms.szReqMethod && sms.szReqHeader && sms.szReqParam && sms.szApiKey && sms.szSender;
    }
    if (!ok) {
        FreeSmsStrings(&sms);
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    *pSms = sms;
    return 0;
}

}  // namespace
}  // namespace brax::sms

using namespace brax::sms;

extern "C" {

BRAXSMSCONF *BRAXSmsConfGet(void)
{
    return brax::Edge<BRAXSMSCONF *>(nullptr, BRAX_HERE, __func__,
                                     [] { return ConfGet<BRAXSMSCONF>(false); });
}

BRAXSMSCONF_V2 *BRAXSmsConfGet_v2(void)
{
    return brax::Edge<BRAXSMSCONF_V2 *>(nullptr, BRAX_HERE, __func__,
                                        [] { return ConfGet<BRAXSMSCONF_V2>(true); });
}

void BRAXSmsConfFree(BRAXSMSCONF *pConf) { FreeConfRecord(pConf); }

// A v2 record must come here: only this instantiation frees szSender.
void BRAXSmsConfFree_v2(BRAXSMSCONF_V2 *pConf) { FreeConfRecord(pConf); }

// Since old content is not freed, a record being refilled should go through BRAXSmsFree first, or
// its strings leak.
int BRAXSmsGet(BRAXSMS *pSms)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SmsGet(pSms, false); });
}

int BRAXSmsGet_v2(BRAXSMS_V2 *pSms)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SmsGet(pSms, true); });
}

void BRAXSmsFree(BRAXSMS *pSms) { FreeSmsStrings(pSms); }

// Needed for v2 records, as the other variant would leave the request, API key and sender strings
// allocated.
void BRAXSmsFree_v2(BRAXSMS_V2 *pSms) { FreeSmsStrings(pSms); }

int BRAXSmsSetTextDir(BRAXSMS *pSms, const char *szTextDir) { return SetTextDir(pSms, szTextDir); }

int BRAXSmsSetTextDir_v2(BRAXSMS_V2 *pSms, const char *szTextDir) { return SetTextDir(pSms, szTextDir); }

// Returns 0 both when SMS is off and when the settings cannot be read. As ReadConf needs every
// key, a password that fails to decrypt gives 0 even with sms_enable set to "yes".
int BRAXSmsIsEnabled(void)
{
    return brax::Edge(0, BRAX_HERE, __func__, [] {
        Conf conf;
        if (!ReadConf(conf, false)) {
            BRAX_LOG(LOG_ERR, "%s:%d Fail to get sms configuration!! braxerr=[0x%04X]", BLIBCErrGet());
            return 0;
        }
        return conf.enabled ? 1 : 0;
    });
}

}  // extern "C"
