// Which notifications a user of the web interface may receive and wants,
// and which web interface module defines a class.
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"

namespace brax::sysnotify {
namespace {

constexpr const char *kCategoryFile = "/var/cache/texts/enu/notification_category";
constexpr const char *kUserSettings = "usersettings";
constexpr const char *kAppSettings = "BRAX.BHX.HXMNotify.Setting.Application";
constexpr const char *kModuleRoots[] = {"/usr/brax/braxman/webman/webman", "/usr/brax/braxman/webman/3rdparty"};
constexpr int kPreferenceDirSize = 1024;

// Parses a regular file into out. False when it cannot be read or is not
// JSON (too deep a nesting included); never blocks on a pipe or device.
bool ReadJson(const std::string &appliancePath, Json::Value &out)
{
    UniqueFd fd(::open(Path(appliancePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (n < 0)
        return false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const Json::Exception &) {
        return false;
    }
}

bool ReadJsonObject(const std::string &appliancePath, Json::Value &out)
{
    return ReadJson(appliancePath, out) && out.isObject();
}

// The member's text; "" when it is absent or not a string.
std::string Text(const Json::Value &object, const char *key)
{
    const Json::Value &v = object[key];
    return v.isString() ? v.asString() : std::string();
}

// The first entry of the category file's "All" named by the tag, or null.
const Json::Value *FindCategoryEntry(const Json::Value &categories, const char *szTag)
{
    const Json::Value &all = categories["All"];
    if (!all.isArray())
        return nullptr;
    for (const Json::Value &entry : all)
        if (entry.isObject() && entry["name"].isString() && entry["name"].asString() == szTag)
            return &entry;
    return nullptr;
}

// A tag with ":" names a text of the translation files, not a notification.
bool IsTextReference(const char *szTag) { return std::strchr(szTag, ':') != nullptr; }

int KnownTag(const char *szTag) { return BRAXIsNotifyString(szTag) == 1 ? 1 : 0; }

int AllowToWrite(const char *szUser, const char *szTag)
{
    if (!szUser || !szTag)
        return 0;
    if (IsTextReference(szTag))
        return 1;
    if (BLIBGroupIsAdminGroupMem(szUser, 0))
        return KnownTag(szTag);
    Json::Value categories;
    if (!ReadJsonObject(kCategoryFile, categories))
        return KnownTag(szTag);
    const Json::Value *entry = FindCategoryEntry(categories, szTag);
    if (!entry)
        return 0;
    const Json::Value &appid = (*entry)["appid"];
    if (appid.isNull() || (appid.isString() && appid.asString().empty()))
        return KnownTag(szTag);
    // An application named by anything but a text cannot be checked.
    if (!appid.isString())
        return 0;
    return BLIBAppPrivUserHas(szUser, appid.asCString(), "ignore") == 1 ? KnownTag(szTag) : 0;
}

// False only when the user's settings switch the group's desktop
// notifications off; missing or malformed settings leave them on.
bool UserWantsGroup(const char *szUser, const std::string &group)
{
    char dir[kPreferenceDirSize] = "";
    if (BRAXUserPreferenceDirGet(szUser, dir, sizeof(dir)) < 0)
        return true;
    Json::Value settings;
    if (!ReadJsonObject(std::string(dir) + "/" + kUserSettings, settings))
        return true;
    const Json::Value &app = settings[kAppSettings];
    if (!app.isObject() || !app["notifcationSettings"].isArray())
        return true;
    for (const Json::Value &entry : app["notifcationSettings"])
        if (entry.isObject() && Text(entry, "category_enu") == group && Text(entry, "hxmnotify") == "off")
            return false;
    return true;
}

int Allow(const char *szUser, const char *szTag)
{
    if (!szUser || !szTag)
        return 0;
    if (IsTextReference(szTag))
        return 1;
    if (!AllowToWrite(szUser, szTag))
        return 0;
    Json::Value categories;
    if (!ReadJsonObject(kCategoryFile, categories))
        return 1;
    const Json::Value *entry = FindCategoryEntry(categories, szTag);
    std::string group = entry ? Text(*entry, "group") : std::string();
    if (group.empty())
        return 1;
    return UserWantsGroup(szUser, group) ? 1 : 0;
}

bool IsDirOrLink(const std::string &appliancePath, const struct dirent *de)
{
    if (de->d_type == DT_DIR || de->d_type == DT_LNK)
        return true;
    if (de->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return ::lstat(Path(appliancePath).c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
}

struct DirCloser {
    void operator()(DIR *d) const { ::closedir(d); }
};

// Looks for fn in the modules under one root; the last module examined in
// directory order that defines it wins.
void FindClassUnder(const char *root, const std::string &fn, Json::Value &result)
{
    std::unique_ptr<DIR, DirCloser> dir(::opendir(Path(root).c_str()));
    if (!dir)
        return;
    while (const struct dirent *de = ::readdir(dir.get())) {
        std::string name = de->d_name;
        std::string module = std::string(root) + "/" + name;
        if (name == "." || name == ".." || !IsDirOrLink(module, de))
            continue;
        Json::Value config;
        if (!ReadJsonObject(module + "/config", config))
            continue;
        for (const std::string &script : config.getMemberNames()) {
            const Json::Value &classes = config[script];
            if (classes.isObject() && classes.isMember(fn)) {
                result["config"] = classes[fn];
                result["jsFile"] = module + "/" + script;
                break;
            }
        }
    }
}

Json::Value FindClass(const std::string &fn)
{
    Json::Value result(Json::objectValue);
    for (const char *root : kModuleRoots) {
        FindClassUnder(root, fn, result);
        if (!result.empty())
            break;
    }
    return result;
}

}  // namespace
}  // namespace brax::sysnotify

int BRAXSysNotifyIsAllowToWrite(const char *szUser, const char *szTag)
{
    return brax::Edge(0, BRAX_HERE, __func__, [&] { return brax::sysnotify::AllowToWrite(szUser, szTag); });
}

int BRAXSysNotifyIsAllow(const char *szUser, const char *szTag)
{
    return brax::Edge(0, BRAX_HERE, __func__, [&] { return brax::sysnotify::Allow(szUser, szTag); });
}

Json::Value GetJSConfigByFn(const std::string &fn)
{
    return brax::Edge(Json::Value(Json::objectValue), BRAX_HERE, __func__,
                      [&] { return brax::sysnotify::FindClass(fn); });
}
