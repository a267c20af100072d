/*
 * Resolves an appliance path through the platform's root lookup, first into a stack buffer and, if
 * that reports failure, once more into a larger heap buffer.
 */
#include "path.h"

#include <vector>

#include "braxplatform.h"

namespace brax {

std::string Path(const char *appliancePath)
{
    if (!appliancePath)
        return std::string();
    char small[512];
    int n = BLIBCRootPath(appliancePath, small, sizeof(small));
    if (n >= 0)
        return std::string(small, static_cast<size_t>(n));
    // Scales with the path itself; the 4096 bytes are headroom for the root prefix.
    std::vector<char> big(4096 + std::char_traits<char>::length(appliancePath));
    n = BLIBCRootPath(appliancePath, big.data(), big.size());
    return n >= 0 ? std::string(big.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace brax
