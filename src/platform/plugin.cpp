// Plug-in framework: a handle collects named arguments; each action is
// recorded as one line of /var/log/brax/plugin_report: application, plug-in
// name, action number, then "NAME=value" for every argument in the order first
// set. "enabled" set to "no" in /usr/brax/etc/platform/plugin.conf makes the
// framework unavailable (BLIBPluginSDKInit fails).
#include "braxplatform.h"

#include "svcconf.h"

struct BLIBPLUGIN {
    std::string app;
    std::string name;
    brax::svc::Pairs args;
};

namespace {

const char kReportFile[] = "/var/log/brax/plugin_report";

int Init(const char *szApp, const char *szName, BLIBPLUGIN **ppHandle)
{
    BRAX_CHECK_ARG(szApp != nullptr && szName != nullptr && ppHandle != nullptr, -1);
    *ppHandle = nullptr;
    std::string enabled;
    if (brax::svc::ConfValue("plugin.conf", "enabled", enabled) && enabled == "no") {
        BRAX_LOG(LOG_ERR, "%s:%d The plug-in framework is disabled");
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    *ppHandle = new BLIBPLUGIN{szApp, szName, {}};
    return 0;
}

int SetArg(BLIBPLUGIN *pHandle, const char *szName, const char *szValue)
{
    BRAX_CHECK_ARG(pHandle != nullptr && szName != nullptr, -1);
    std::string value = szValue ? szValue : "";
    for (auto &arg : pHandle->args) {
        if (arg.first == szName) {
            arg.second = value;
            return 0;
        }
    }
    pHandle->args.emplace_back(szName, value);
    return 0;
}

int Action(int action, BLIBPLUGIN *pHandle)
{
    BRAX_CHECK_ARG(pHandle != nullptr, -1);
    std::vector<std::string> fields{pHandle->app, pHandle->name, std::to_string(action)};
    for (const auto &arg : pHandle->args)
        fields.push_back(arg.first + "=" + arg.second);
    return brax::svc::AppendRecord(kReportFile, fields) ? 0 : -1;
}

}  // namespace

extern "C" {

int BLIBPluginSDKInit(const char *szApp, const char *szName, BLIBPLUGIN **ppHandle)
{
    return brax::svc::Guard(-1, __func__, [&] { return Init(szApp, szName, ppHandle); });
}

int BLIBPluginSetArg(BLIBPLUGIN *pHandle, const char *szName, const char *szValue)
{
    return brax::svc::Guard(-1, __func__, [&] { return SetArg(pHandle, szName, szValue); });
}

int BLIBPluginAction(int action, BLIBPLUGIN *pHandle)
{
    return brax::svc::Guard(-1, __func__, [&] { return Action(action, pHandle); });
}

void BLIBPluginExit(BLIBPLUGIN *pHandle) { delete pHandle; }

}  // extern "C"
