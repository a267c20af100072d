// The settings lock of a file, for callers that read, change and write back
// a settings record.
#include <memory>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"

// Ties the settings lock to the life of a heap handle: BRAXSettingsLock creates the handle and
// BRAXSettingsUnlock deletes it.
struct BRAXSETTINGSLOCK {
    explicit BRAXSETTINGSLOCK(const char *szFile, long waitMs) : lock(szFile, waitMs) {}
    brax::SettingsLock lock;
};

BRAXSETTINGSLOCK *BRAXSettingsLock(const char *szFile, int nTimeoutSec)
{
    return brax::Edge(static_cast<BRAXSETTINGSLOCK *>(nullptr), BRAX_HERE, __func__, [&]() -> BRAXSETTINGSLOCK * {
        BRAX_CHECK_ARG(szFile && *szFile, nullptr);
        // Zero or less takes the default wait; longer waits are capped at 3600 seconds, so 5000
        // gives 3600000 ms.
        const long waitMs = nTimeoutSec <= 0 ? brax::SettingsLock::kSettingsLockWaitMs
                                             : (nTimeoutSec > 3600 ? 3600 : nTimeoutSec) * 1000L;
        auto held = std::make_unique<BRAXSETTINGSLOCK>(szFile, waitMs);
        // Without the lock, the unique_ptr frees the handle and the caller gets null.
        return held->lock.ok() ? held.release() : nullptr;
    });
}

void BRAXSettingsUnlock(BRAXSETTINGSLOCK *pLock)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { delete pLock; });
}
