// The fixture of the content, target and permission tests: a root with an
// English strings file holding a few system tags, groups, application
// privileges and a category file.
#ifndef BRAX_TESTS_SYSNOTIFY_SETTINGS_FIXTURE_H
#define BRAX_TESTS_SYSNOTIFY_SETTINGS_FIXTURE_H

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"

namespace brax::test {

inline constexpr const char *kContent = "/usr/brax/etc/notification/mails";
inline constexpr const char *kFilter = "/usr/brax/etc/notification/notification_filter.settings";
inline constexpr const char *kEnuCached = "/var/cache/texts/enu/mails";
inline constexpr const char *kEnuBuiltin = "/usr/brax/braxman/webman/texts/enu/mails";
inline constexpr const char *kCategory = "/var/cache/texts/enu/notification_category";

// "admin" is an administrator, "bob" may use PhotoApp, "alice" is a plain user.
inline constexpr const char *kCategories = R"({"All": [
    {"name": "DiskStatusWarning", "group": "Disk", "appid": ""},
    {"name": "UPSOnBattery", "group": "Power", "appid": "PhotoApp"},
    {"name": "UPSOnBattery", "group": "Other", "appid": ""},
    {"name": "NoText", "group": "Disk"}
]})";

inline std::string EnglishMails()
{
    return "[TestMail]\nSubject: Test mail\nThis is a test.\n"
           "[DiskStatusWarning]\nSubject: Disk warning\nDisk %DISKNAME% is failing.\n"
           "[UPSOnBattery]\nSubject: On battery\nThe UPS runs on battery.\n";
}

class SysNotifySettingsTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        WriteFile(kEnuCached, EnglishMails());
        MakeDir("/usr/brax/etc/notification");
        WriteFile("/usr/brax/etc/platform/groups", "administrators=\"admin\"\n");
        WriteFile("/usr/brax/etc/platform/app_privileges", "bob PhotoApp\n");
        WriteFile(kCategory, kCategories);
    }
    void UserSettings(const std::string &user, const std::string &json)
    {
        WriteFile("/usr/brax/var/preference/" + user + "/usersettings", json);
    }
    // User settings that switch the categories "Other" and the given one to value.
    static std::string CategoryOff(const std::string &category, const std::string &value = "off")
    {
        return R"({"BRAX.BHX.HXMNotify.Setting.Application": {"notifcationSettings": [)"
               R"({"category_enu": "Other", "hxmnotify": "off"}, {"category_enu": ")" +
               category + R"(", "hxmnotify": ")" + value + R"("}]}})";
    }
    void Module(const std::string &root, const std::string &name, const std::string &config)
    {
        WriteFile(root + "/" + name + "/config", config);
    }
    // A block as the content file holds it.
    static std::string Block(const std::string &tag, const std::string &subject, const std::string &body)
    {
        return "[" + tag + "]\nSubject: " + subject + "\n" + body + "\n";
    }
};

}  // namespace brax::test

#endif
