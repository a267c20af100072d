// Writing the SMS settings section; the password is stored only encrypted.
#include <cstdio>

#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "sms_internal.h"

namespace brax::sms {

namespace {

// Encrypts the new password, or takes the stored cipher text as it stands
// when szPasswd is NULL. False when neither works (logged).
bool CipherText(const char *szPasswd, const char *szFile, char *szOut, int cbOut)
{
    // An empty password is not NULL: it is encrypted like any other and replaces the stored one.
    // The default settings depend on this, since a file that is still being made has no stored
    // password to read.
    if (szPasswd) {
        if (!BLIBCCryptSzEncrypt(szPasswd, szOut, cbOut)) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCCryptSzEncrypt failed");
            return false;
        }
        return true;
    }
    if (BLIBCFileGetSectionValue(szFile, SMS_CONF_SEC_NAME, "passwd", szOut, cbOut) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to get sms password!! braxerr=[0x%04X]", BLIBCErrGet());
        return false;
    }
    return true;
}

}  // namespace

bool ConfPairs(const BRAXSMSCONF_V2 &conf, bool v2, const char *szFile, HashPtr &hash)
{
    // The caller's map is dropped first, so the pairs below start from an empty one.
    hash.reset(BLIBCSzHashAlloc(512));
    if (!hash) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return false;
    }
    // Room for a stored cipher text read back as it stands.
    char szCipher[577] = {0};
    // A new password gets only 193 bytes of the buffer for its cipher text, a stored one all 577.
    if (!CipherText(conf.szPasswd, szFile, szCipher, conf.szPasswd ? 193 : static_cast<int>(sizeof(szCipher))))
        return false;

    // The longest 32-bit value, -2147483648, takes 11 characters and the terminator, so nothing is
    // cut.
    char szInterval[16];
    std::snprintf(szInterval, sizeof(szInterval), "%d", conf.interval);
    // "sender" has to stay last, because the count below leaves it out by dropping the final
    // entry.
    const char *pairs[][2] = {{"passwd", szCipher},
                              {"sms_enable", conf.enabled ? "yes" : "no"},
                              {"phone1code", conf.szPhone1Code},
                              {"phone1num", conf.szPhone1Num},
                              {"phone2code", conf.szPhone2Code},
                              {"phone2num", conf.szPhone2Num},
                              {"server", conf.szServer},
                              {"user", conf.szUser},
                              {"interval", szInterval},
                              {"sender", v2 ? conf.szSender : nullptr}};
    // Ten pairs for version 2, nine otherwise.
    size_t n = sizeof(pairs) / sizeof(pairs[0]) - (v2 ? 0 : 1);
    for (size_t i = 0; i < n; ++i) {
        // The setter gets the address of the pointer and may change it, so the owner lets go
        // before the call and takes back whatever pointer comes out, also after a failure.
        SzHash *raw = hash.release();
        // A NULL field is written as an empty value, not skipped, so it clears what was stored.
        int ret = BLIBCSzHashSetValue(&raw, pairs[i][0], pairs[i][1] ? pairs[i][1] : "");
        hash.reset(raw);
        if (ret < 0)
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzHashSetValue failed [0x%04X %s:%d]", BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
    }
    return true;
}

int WriteConf(const BRAXSMSCONF_V2 &conf, bool v2, const char *szFile)
{
    HashPtr hash;
    if (!ConfPairs(conf, v2, szFile, hash))
        return -1;
    // The settings file's lock, also while its first version is written
    // beside it.
    brax::SettingsLock lock(kConfFile);
    // DefConfCreate already holds this lock when it comes here through WriteDefaults, so the code
    // depends on the lock being obtainable twice in one call chain.
    if (!lock.ok())
        return -1;

    // The choice goes by the file, not by the section. An update leaves keys outside the map
    // alone, so a version-1 write keeps a stored sender.
    if (BLIBCFileExist(szFile)) {
        if (BLIBCFileSetSection(szFile, SMS_CONF_SEC_NAME, hash.get()) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Fail to update sms configuration!! szFile=[%s], braxerr=[0x%04X]",
                     szFile, BLIBCErrGet());
            return -1;
        }
    } else if (BLIBCFileAddSection(szFile, SMS_CONF_SEC_NAME, hash.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Fail to add sms configuration!! szFile=[%s], braxerr=[0x%04X]", szFile,
                 BLIBCErrGet());
        return -1;
    }
    return 0;
}

}  // namespace brax::sms

extern "C" {

int BRAXSmsConfSet(const BRAXSMSCONF *pConf)
{
    if (!pConf) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        // The values are matched by position, so their order must follow the fields of
        // BRAXSMSCONF_V2. The NULL at the end is the sender, which is not written here.
        BRAXSMSCONF_V2 conf{pConf->enabled,      pConf->interval,    pConf->szServer,
                            pConf->szUser,       pConf->szPasswd,    pConf->szPhone1Code,
                            pConf->szPhone1Num,  pConf->szPhone2Code, pConf->szPhone2Num,
                            nullptr};
        // This comes before the write because a NULL password is read back from the stored
        // section.
        if (!brax::sms::EnsureConfFile(BRAX_HERE))
            return -1;
        return brax::sms::WriteConf(conf, false);
    });
}

int BRAXSmsConfSet_v2(const BRAXSMSCONF_V2 *pConf)
{
    if (!pConf) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        if (!brax::sms::EnsureConfFile(BRAX_HERE))
            return -1;
        return brax::sms::WriteConf(*pConf, true);
    });
}

}  // extern "C"
