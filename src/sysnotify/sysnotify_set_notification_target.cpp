// The channels of a tag: one key per tag in the filter file, whose value
// names the channels by the words "mail", "sms", "mobile" and "cms".
#include <cstring>
#include <string>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "sysnotify/sysnotify_content.h"

namespace brax::sysnotify {
namespace {

// Looks up a tag's value in a filter file to tell whether it names a channel, and stores such
// values in the standard filter file. When the standard file is missing, both paths first run an
// outside program to build it. Failures return 0, so a check reports an unreadable entry just like
// a channel that is off.
constexpr const char *kSyncProgram = "/usr/brax/bin/notification_utils";
constexpr int kValueSize = 4096;

// Builds the standard filter file from the system's notification settings.
int SyncFilterFile() { return BLIBCExec(kSyncProgram, "--sync_setting", nullptr); }

int CheckTarget(const char *szTag, const char *szTarget, const char *szFilterFile)
{
    if (!szTag || !szTarget || !szFilterFile)
        return 0;
    // Only the standard file is built on demand; the run's result can be ignored, since a file
    // still missing makes the read below return 0.
    if (std::strcmp(szFilterFile, kFilterFile) == 0 && !BLIBCFileExist(kFilterFile))
        SyncFilterFile();
    char value[kValueSize] = "";
    if (BLIBCFileGetKeyValue(szFilterFile, szTag, value, sizeof(value)) <= 0)
        return 0;
    // A case-sensitive substring match: "mail,sms" with target "sms" gives 1, whatever the
    // separator.
    return std::strstr(value, szTarget) ? 1 : 0;
}

int SetTarget(const char *szTag, const char *szValue)
{
    if (!szTag || !szValue)
        return 0;
    brax::SettingsLock lock(kFilterFile);
    if (!lock.ok())
        return 0;
    // Stop if the build fails: a file holding this tag alone would exist from then on, so it would
    // not be built later and other tags would read as off.
    if (!BLIBCFileExist(kFilterFile) && SyncFilterFile() != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to execute notification_utils --sync_setting");
        return 0;
    }
    if (BLIBCFileSetKeyValue(kFilterFile, szTag, szValue, "%s=\"%s\"\n") < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to save %s in %s", szTag, kFilterFile);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace brax::sysnotify

int BRAXSysNotifyCheckNotificationTargetCustomized(const char *szTag, const char *szTarget, const char *szFilterFile)
{
    return brax::Edge(0, BRAX_HERE, __func__,
                      [&] { return brax::sysnotify::CheckTarget(szTag, szTarget, szFilterFile); });
}

int BRAXSysNotifyCheckNotificatonTarget(const char *szTag, const char *szTarget)
{
    return brax::Edge(0, BRAX_HERE, __func__, [&] {
        return brax::sysnotify::CheckTarget(szTag, szTarget, brax::sysnotify::kFilterFile);
    });
}

int BRAXSysNotifySetNotificatonTarget(const char *szTag, const char *szValue)
{
    return brax::Edge(0, BRAX_HERE, __func__, [&] { return brax::sysnotify::SetTarget(szTag, szValue); });
}
