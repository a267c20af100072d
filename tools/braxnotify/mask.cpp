// Masking of the secrets shown by any subcommand.
#include <cstdlib>
#include <string>
#include <vector>

#include "braxsysnotify.h"

#include "cli.h"

namespace brax::cli {
namespace {

const char kMasked[] = "********";

}  // namespace

std::string Mask(const std::string &secret) { return secret.empty() ? "" : kMasked; }

// The library's one masker: every secret of the settings this process read
// (and each of the request's own secrets) in all its forms, and every value
// under a secret-looking name.
std::string MaskSecrets(const std::string &input, const std::vector<std::string> &requestSecrets)
{
    std::vector<const char *> secrets;
    for (const std::string &s : requestSecrets)
        secrets.push_back(s.c_str());
    char *masked = BRAXNotifyMaskSecrets(input.c_str(), secrets.data(), static_cast<int>(secrets.size()));
    if (!masked)
        return input.empty() ? input : Mask(input);
    std::string out = masked;
    std::free(masked);
    return out;
}

std::string MaskAddress(const std::string &url)
{
    size_t scheme = url.find("://");
    // A text that is no address shows that it is none; what it holds may
    // still be the key, so none of it is shown.
    if (scheme == std::string::npos)
        return url.empty() ? "" : "not a URL";
    size_t hostBegin = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostBegin);
    std::string authority =
        url.substr(hostBegin, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostBegin);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string rest = hostEnd == std::string::npos ? "" : url.substr(hostEnd);
    return url.substr(0, hostBegin) + authority + (rest.empty() || rest == "/" ? rest : "/" + Mask(rest));
}

}  // namespace brax::cli
