// File-system steps the library does itself where the appliance ran
// /bin/mkdir or /bin/cp: same effect, no fork, and the paths stay under the
// sandbox root.
#ifndef BRAX_COMMON_FS_H
#define BRAX_COMMON_FS_H

#include <string>

#include <sys/types.h>

namespace brax {

// "mkdir -p" of an appliance path: creates every missing directory with mode
// 0755 whatever the umask (existing ones keep theirs). True when the
// directory exists afterwards as a directory of its own name: false when
// that name is a link (links above it are followed).
bool MakeDirs(const std::string &appliancePath);

// "cp -af" of one regular file between appliance paths: content, mode,
// owner (where permitted) and times. The copy is written to a temporary file
// beside the target and renamed over it, so no half-written target is left.
bool CopyFile(const std::string &fromAppliancePath, const std::string &toAppliancePath);

}  // namespace brax

#endif
