// BRAXNotifyMaskSecrets: the masker for programs outside the library.
#include <cstring>
#include <string_view>
#include <vector>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/secrets.h"

char *BRAXNotifyMaskSecrets(const char *szText, const char *const *pszSecrets, int count)
{
    return brax::Edge<char *>(nullptr, BRAX_HERE, __func__, [&]() -> char * {
        if (!szText)
            return nullptr;
        std::vector<std::string_view> secrets;
        // A null array counts as no secrets whatever count says, and null entries are skipped
        // because a string_view cannot be built from a null pointer.
        for (int i = 0; pszSecrets && i < count; ++i)
            if (pszSecrets[i])
                secrets.emplace_back(pszSecrets[i]);
        // The caller owns this strdup copy and releases it with free.
        return strdup(brax::MaskSecretsOf(szText, secrets).c_str());
    });
}
