// The host name notifications show and the rules that mark the
// notifications of a high-availability cluster.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/edge.h"
#include "common/log.h"
#include "text_internal.h"

namespace brax::text {
namespace {

constexpr const char *kPrefixPattern = "%HA_NOTIFY_PREFIX%";
constexpr const char *kTitlePrefix = "[%HA_NOTIFY_PREFIX%] ";

// Any nonzero cluster state, a negative one included, takes the name from the cluster's
// configuration; the two functions below act only on exactly 1.
int GetHostname(char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szBuf && cbBuf > 0, -1);
    if (BRAXHAIsRunning() != 0) {
        if (BRAXHAGetHAHostname(szBuf, cbBuf) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to get hostname from HA conf");
            return -1;
        }
        return 0;
    }
    if (BRAXLnxGetHostname(szBuf, cbBuf) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get hostname.(%X)", BLIBCErrGet());
        return -1;
    }
    return 0;
}

// The title must come from malloc, since it is freed and replaced here. On each early return the
// caller keeps the title it passed in.
void ConcatTitle(const char *szTag, char **pszTitle)
{
    if (BRAXHAIsRunning() != 1 || !pszTitle || !*pszTitle)
        return;
    // A title that already shows the host name, or a tag starting with "HA_", goes without the
    // prefix.
    if (std::strstr(*pszTitle, "%HOSTNAME%") || (szTag && std::strncmp(szTag, "HA_", 3) == 0))
        return;
    // The prefix has 21 characters and the terminator takes one more, hence 22. For "Disk" the
    // size is 26 and snprintf returns 25, which fits; a longer prefix needs a larger number here.
    size_t size = std::strlen(*pszTitle) + 22;
    char *title = static_cast<char *>(std::malloc(size));
    if (!title || std::snprintf(title, size, "%s%s", kTitlePrefix, *pszTitle) >= static_cast<int>(size)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get prefix for BRAXNotifyHAConcatTitle");
        std::free(title);
        return;
    }
    // The old title is given up only once the new one is complete, because it is also the source
    // of the copy.
    std::free(*pszTitle);
    *pszTitle = title;
}

int GetDefaultConcatPrefix(const char *szTag, SzHash **ppParams)
{
    if (BRAXHAIsRunning() != 1)
        return 0;
    // Checked after the cluster state, so outside a cluster even a null map gives 0.
    BRAX_CHECK_ARG(ppParams && *ppParams, -1);
    // A prefix the caller has put into the map stands, and the cluster is not asked for its
    // parameters.
    if (BLIBCSzHashGetValue(*ppParams, kPrefixPattern))
        return 0;
    return BRAXHAGetNotifyParams(szTag, ppParams, BRAXHA_PARAM_KEEP);
}

}  // namespace
}  // namespace brax::text

using namespace brax::text;

extern "C" {

int BRAXNotifyGetHostname(char *szBuf, int cbBuf)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetHostname(szBuf, cbBuf); });
}

void BRAXNotifyHAConcatTitle(const char *szTag, char **pszTitle)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { ConcatTitle(szTag, pszTitle); });
}

int BRAXNotifyHAGetDefaultConcatPrefix(const char *szTag, SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetDefaultConcatPrefix(szTag, ppParams); });
}

}  // extern "C"
