// Listing the SMS providers: the defaults file's, then the settings file's own.
#include <cstring>

#include "common/edge.h"
#include "common/log.h"
#include "sms_internal.h"

namespace brax::sms {
namespace {

// Appends the section names of szFile to *ppList; false when there are none (logged).
bool EnumSections(const char *szFile, ListPtr &list)
{
    // Ownership is lent to the call and taken back before the result is tested, so the list is
    // still freed when the caller gives up.
    SzList *raw = list.release();
    int n = BLIBCFileEnumSection(szFile, &raw);
    list.reset(raw);
    // A file without a single section is treated as a failure too.
    if (n < 1) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCFileEnumSection() failed!! szFile=[%s], braxerr=[0x%04X]", szFile,
                 BLIBCErrGet());
        return false;
    }
    return true;
}

// The caller owns the returned list. A failure at any step gives NULL rather than a partial list.
SzList *ProviderEnum()
{
    ListPtr providers(BLIBCSzListAlloc(512));
    ListPtr own(BLIBCSzListAlloc(512));
    if (!providers || !own) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return nullptr;
    }
    if (!EnumSections(kDefaultsFile, providers))
        return nullptr;
    int idx = BLIBCSzListFind(providers.get(), SMS_CONF_SEC_NAME);
    if (idx < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d SMS_CONF_SEC_NAME not found!! szFile=[%s], braxerr=[0x%04X]", kDefaultsFile,
                 BLIBCErrGet());
        return nullptr;
    }
    // The settings section is no provider, so it must not show up among the names.
    if (BLIBCSzListRemove(providers.get(), idx) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d File format may be wrong!! szFile=[%s], braxerr=[0x%04X]", kDefaultsFile,
                 BLIBCErrGet());
        return nullptr;
    }

    if (!EnsureConfFile(BRAX_HERE) || !EnumSections(kConfFile, own))
        return nullptr;
    // With A and B in the defaults file and B and C in the settings file, the result is A, B, C.
    // The search also covers names pushed earlier in this loop, so a repeated section is listed
    // once.
    for (int i = 0; i < own->nItem; ++i) {
        const char *name = BLIBCSzListGet(own.get(), i);
        if (!name || std::strcmp(name, SMS_CONF_SEC_NAME) == 0 || BLIBCSzListFind(providers.get(), name) >= 0)
            continue;
        SzList *raw = providers.release();
        int ret = BLIBCSzListPush(&raw, name);
        providers.reset(raw);
        if (ret < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCSzListPush() failed!! braxerr=[0x%04X]", BLIBCErrGet());
            return nullptr;
        }
    }
    return providers.release();
}

}  // namespace
}  // namespace brax::sms

extern "C" SzList *BRAXSmsProviderEnum(void)
{
    return brax::Edge<SzList *>(nullptr, BRAX_HERE, __func__, [] { return brax::sms::ProviderEnum(); });
}
