// High availability: whether a cluster runs, its host name, the hand-over of
// a notification to the partner and the HA parameters of notification texts.
// Settings in /usr/brax/etc/platform/ha.conf; hand-overs are recorded in
// /var/log/brax/ha_notify.
#include "braxplatform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "svcconf.h"

namespace {

const char kConf[] = "ha.conf";
const char kNotifyRecord[] = "/var/log/brax/ha_notify";
const char kPrefixKey[] = "%HA_NOTIFY_PREFIX%";

bool IsPattern(const std::string &key)
{
    return key.size() > 2 && key.front() == '%' && key.back() == '%';
}

// Every pair of the map in insertion order, as "key=value" fields.
bool MapFields(const SzHash *pHash, std::vector<std::string> &fields)
{
    if (!pHash)
        return true;
    SzList *raw = BLIBCSzListAlloc(64);
    if (!raw)
        return false;
    int n = BLIBCSzHashEnumKey(pHash, &raw);  // may move the list
    blibc::ListPtr keys(raw);
    if (n < 0)
        return false;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *value = BLIBCSzHashGetValue(pHash, keys->ppItem[i]);
        fields.push_back(std::string(keys->ppItem[i]) + "=" + (value ? value : ""));
    }
    return true;
}

int SendToRemote(const char *szTag, SzHash **ppParams, int blocking)
{
    BRAX_CHECK_ARG(szTag != nullptr, -1);
    std::vector<std::string> fields{szTag, std::to_string(blocking)};
    if (!MapFields(ppParams ? *ppParams : nullptr, fields)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to list the parameters of %s", szTag);
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return -1;
    }
    if (!brax::svc::AppendRecord(kNotifyRecord, fields))
        return -1;
    std::string answer;
    if (!brax::svc::ConfValue(kConf, "remote_result", answer))
        return 1;
    char *end = nullptr;
    errno = 0;
    long result = std::strtol(answer.c_str(), &end, 10);
    if (answer.empty() || *end != '\0' || errno || result < INT_MIN || result > INT_MAX) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad partner answer [%s]", answer.c_str());
        BRAX_ERR_SET(BLIBC_ERR_PARSE);
        return -1;
    }
    return static_cast<int>(result);
}

int NotifyParams(SzHash **ppParams, int flags)
{
    BRAX_CHECK_ARG(ppParams != nullptr && *ppParams != nullptr, -1);
    brax::svc::Pairs conf;
    brax::svc::ReadPairs(brax::svc::ConfPath(kConf), conf);
    brax::svc::Pairs params;
    for (const auto &p : conf)
        if (IsPattern(p.first) && !brax::svc::Find(params, p.first))
            params.push_back(p);
    if (!brax::svc::Find(params, kPrefixKey)) {
        const std::string *haName = brax::svc::Find(conf, "ha_hostname");
        char host[256];
        if (haName && !haName->empty())
            params.emplace_back(kPrefixKey, *haName);
        else if (BRAXLnxGetHostname(host, sizeof(host)) == 0)
            params.emplace_back(kPrefixKey, host);
        else
            return -1;
    }
    for (const auto &p : params) {
        if ((flags & BRAXHA_PARAM_KEEP) && BLIBCSzHashGetValue(*ppParams, p.first.c_str()))
            continue;
        if (BLIBCSzHashSetValue(ppParams, p.first.c_str(), p.second.c_str()) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set %s", p.first.c_str());
            BRAX_ERR_SET(BLIBC_ERR_NOMEM);
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int BRAXHAIsRunning(void)
{
    return brax::svc::Guard(-1, __func__, [] {
        std::string running;
        return brax::svc::ConfValue(kConf, "running", running) && running == "yes" ? 1 : 0;
    });
}

int BRAXHASendNotifyDataToRemote(const char *szTag, SzHash **ppParams, int blocking)
{
    return brax::svc::Guard(-1, __func__, [&] { return SendToRemote(szTag, ppParams, blocking); });
}

int BRAXHAGetHAHostname(char *szBuf, int cbBuf)
{
    return brax::svc::Guard(-1, __func__, [&] {
        BRAX_CHECK_ARG(szBuf != nullptr && cbBuf > 0, -1);
        std::string name;
        if (!brax::svc::ConfValue(kConf, "ha_hostname", name) || name.empty()) {
            BRAX_LOG(LOG_ERR, "%s:%d No ha_hostname in %s", brax::svc::ConfPath(kConf).c_str());
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            return -1;
        }
        brax::svc::CopyOut(name, szBuf, cbBuf);
        return 0;
    });
}

int BRAXHAGetNotifyParams(const char *szTag, SzHash **ppParams, int flags)
{
    (void)szTag;
    return brax::svc::Guard(-1, __func__, [&] { return NotifyParams(ppParams, flags); });
}

}  // extern "C"
