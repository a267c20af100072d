// Appliance paths as this process opens them (under the sandbox root).
#ifndef BRAX_COMMON_PATH_H
#define BRAX_COMMON_PATH_H

#include <string>

namespace brax {

// The path to open for an appliance path: absolute paths go under the root
// ($BRAX_ROOT at this moment, "/" by default); relative paths stay as given.
// Messages and results keep the appliance path, never this one.
std::string Path(const char *appliancePath);
inline std::string Path(const std::string &appliancePath) { return Path(appliancePath.c_str()); }

// The CA bundle every TLS client of the library names itself (libcurl as
// Debian builds it ignores SSL_CERT_FILE), resolved under the root like any
// other appliance path, so a test root can trust its own test CA.
inline constexpr const char *kCaBundleFile = "/etc/ssl/certs/ca-certificates.crt";
inline std::string CaBundlePath() { return Path(kCaBundleFile); }

}  // namespace brax

#endif
