// The plug-in report of a delivered notification: id, tag, the package that
// owns the tag with its version, and the parameters as JSON text.
#include "sysnotify/sysnotify_sdk_plugin.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>

#include <json-c/json.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"

namespace brax::sysnotify {
namespace {

constexpr const char *kPackageMap = "/usr/local/share/notification/config";
constexpr const char *kPackageMapLock = "/tmp/notify.config.lock";
constexpr const char *kVersionFile = "/etc.defaults/VERSION";
constexpr const char *kSystemPackage = "hxm";
constexpr const char *kApp = "notification";
constexpr int kReportAction = 5;
// Longer package names are cut to this many bytes, not refused; kVersionMax does the same for a
// package's version.
constexpr size_t kPackageMax = 255;
constexpr size_t kVersionMax = 31;
// Size of a buffer, so it counts the ending NUL: 32 bytes hold 31 characters, the same limit as
// kVersionMax.
constexpr int kVersionSize = 32;

// Loaded once for each read of the package map, so a new value applies from the next lock attempt
// and not to a wait already begun.
std::atomic<int> lockTimeoutSec{15};

// Drops one reference. Only the root from the parser is held this way; objects reached through it
// are borrowed and die with it.
struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct LockRelease {
    void operator()(BLIBCFILELOCK *l) const { BLIBCFileUnlockByFile(l); }
};
using LockPtr = std::unique_ptr<BLIBCFILELOCK, LockRelease>;

struct PluginExit {
    void operator()(BLIBPLUGIN *h) const { BLIBPluginExit(h); }
};
using PluginPtr = std::unique_ptr<BLIBPLUGIN, PluginExit>;

// The package map, read and parsed under its lock; nullptr without the lock
// or the file, or when it is no JSON.
JsonPtr ReadPackageMap()
{
    BLIBCFILELOCK *raw = nullptr;
    if (BLIBCFileLockTimeByFile(kPackageMapLock, 1, lockTimeoutSec.load(), &raw) != 1)
        return nullptr;
    // Declared before the descriptor and the text, so it is destroyed after them: the lock still
    // holds while the file is read and parsed.
    LockPtr lock(raw);
    if (!BLIBCFileExist(kPackageMap))
        return nullptr;
    UniqueFd fd(::open(brax::Path(kPackageMap).c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.ok() || !ReadAll(fd.get(), text))
        return nullptr;
    return JsonPtr(json_tokener_parse(text.c_str()));
}

// The comparison is exact and case-sensitive. A package without a "keyArray" array owns no tag,
// and array entries that are not strings are skipped.
bool OwnsTag(json_object *package, const char *szTag)
{
    json_object *keys = nullptr;
    if (!json_object_object_get_ex(package, "keyArray", &keys) || !json_object_is_type(keys, json_type_array))
        return false;
    for (size_t i = 0, n = json_object_array_length(keys); i < n; ++i) {
        json_object *key = json_object_array_get_idx(keys, i);
        if (json_object_is_type(key, json_type_string) && std::strcmp(json_object_get_string(key), szTag) == 0)
            return true;
    }
    return false;
}

// The first package of the map that lists the tag, with its version.
bool FindPackage(const char *szTag, std::string &package, std::string &version)
{
    if (!szTag)
        return false;
    JsonPtr map = ReadPackageMap();
    if (!map || !json_object_is_type(map.get(), json_type_object))
        return false;
    // json-c walks the members in the order they were added, so when two packages list the tag,
    // the one earlier in the file wins.
    json_object_object_foreach(map.get(), name, value)
    {
        if (!OwnsTag(value, szTag))
            continue;
        package = std::string(name).substr(0, kPackageMax);
        // The version is optional: without a text here the package still counts as found and is
        // reported with an empty version, not the system's.
        json_object *v = nullptr;
        if (json_object_object_get_ex(value, "version", &v) && json_object_is_type(v, json_type_string))
            version = std::string(json_object_get_string(v)).substr(0, kVersionMax);
        return true;
    }
    return false;
}

// "productversion-buildnumber-smallfixnumber", or "" when a key is missing.
std::string SystemVersion()
{
    const char *const keys[] = {"productversion", "buildnumber", "smallfixnumber"};
    char parts[3][kVersionSize] = {};
    for (int i = 0; i < 3; ++i) {
        if (BLIBCFileGetKeyValue(kVersionFile, keys[i], parts[i], kVersionSize) <= 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Fail to get key (%s)[0x%04X %s:%d]", keys[i], BLIBCErrGet(),
                     BLIBCErrorGetFile(), BLIBCErrorGetLine());
            return "";
        }
    }
    std::string version = std::string(parts[0]) + "-" + parts[1] + "-" + parts[2];
    // Values "1.2", "345" and "6" give "1.2-345-6". Three parts of 31 characters would make 95
    // with the hyphens, hence the cut to 31.
    return version.substr(0, kVersionSize - 1);
}

void Report(const NString *pNString, const char *szParamsJson)
{
    BLIBPLUGIN *raw = nullptr;
    int rc = BLIBPluginSDKInit(kApp, kApp, &raw);
    // Takes ownership before the result is checked, so a handle that was set is released on the
    // early return too.
    PluginPtr plugin(raw);
    if (rc < 0 || !plugin) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBPluginSDKInit() failed.");
        return;
    }
    const char *tag = pNString ? pNString->tag : nullptr;
    std::string package, version;
    // Also false for a null tag and when the map cannot be locked, read or parsed, so such reports
    // name the system package as well.
    if (!FindPackage(tag, package, version)) {
        package = kSystemPackage;
        version = SystemVersion();
    }
    // Absent values are passed as empty strings, so the action gets all five arguments whatever
    // the record lacks.
    BLIBPluginSetArg(plugin.get(), "ID", pNString && pNString->id ? pNString->id : "");
    BLIBPluginSetArg(plugin.get(), "KEY", tag ? tag : "");
    BLIBPluginSetArg(plugin.get(), "PACKAGE", package.c_str());
    BLIBPluginSetArg(plugin.get(), "VERSION", version.c_str());
    BLIBPluginSetArg(plugin.get(), "PARAMETERS", szParamsJson ? szParamsJson : "");
    BLIBPluginAction(kReportAction, plugin.get());
}

}  // namespace

void SetPackageMapLockTimeoutForTest(int seconds) { lockTimeoutSec.store(seconds); }

}  // namespace brax::sysnotify

void BRAXSysNotifySDKHook(NString *pNString, const char *szParamsJson)
{
    // Nothing is returned, so a caller cannot tell a delivered report from one given up because
    // the plug-in did not initialise.
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { brax::sysnotify::Report(pNString, szParamsJson); });
}
