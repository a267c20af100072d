// What every TLS client of the library verifies its peer against: the
// root's CA bundle, looked up by issuer in a hashed certificate directory
// made from it instead of parsed whole for each connection.
//
// The directory holds each certificate of the bundle as "<subject hash>.N"
// (OpenSSL's lookup by issuer name) and is named after the bundle's file
// identity (device, inode, size, modification and change times): a changed
// bundle has another name, so the next delivery makes its directory afresh
// and removes the old one. Only a process with effective uid 0 makes one;
// every process uses one only when it and its parent are directories (no
// link) owned by root that no one else may write. Where none can be had
// (no bundle, a bundle without certificates, a link or a foreign directory
// in the way, no privilege) the bundle file is named as before, so the same
// certificates are trusted either way.
#ifndef BRAX_COMMON_TRUST_STORE_H
#define BRAX_COMMON_TRUST_STORE_H

#include <string>

#include <curl/curl.h>

namespace brax {

// The directory (appliance path) that holds the hashed directories.
inline constexpr const char *kHashedCaParent = "/var/cache/braxnotify";

// Exactly one of the two is set (real paths under the root).
struct TrustStore {
    std::string caPath;  // the hashed certificate directory
    std::string caFile;  // the bundle, when there is no directory
};

// The trust store for a connection made now: the bundle's hashed
// directory, made or brought in step first when this process may.
TrustStore CurrentTrustStore();

// Names the current trust store on the handle (CURLOPT_CAPATH with no
// CURLOPT_CAINFO, or CURLOPT_CAINFO with no CURLOPT_CAPATH); verification
// itself is the caller's. False when libcurl refuses an option.
bool SetCurlTrust(CURL *handle);

}  // namespace brax

#endif
