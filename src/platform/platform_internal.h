// Helpers shared by the files of the platform stand-in (not exported).
#ifndef BRAXPLATFORM_INTERNAL_H
#define BRAXPLATFORM_INTERNAL_H

#include <string>

#include <syslog.h>
#include <unistd.h>

#include "braxplatform.h"
#include "../common/log.h"
#include "../common/raii.h"

namespace brax {

// The root directory in force for this call ("/" by default).
std::string RootDir();
// The path as this process must open it: absolute paths under the root.
std::string Rooted(const char *path);
inline std::string Rooted(const std::string &path) { return Rooted(path.c_str()); }

// Reads a whole file (path already rooted). False when it cannot be read.
bool ReadWholeFile(const std::string &rootedPath, std::string &out);
// Replaces the file's content atomically: a temporary file in the same
// directory, written, synced and renamed over the target. Keeps the old
// file's mode when it exists, else uses `mode`. False on failure, with the
// old file untouched.
bool WriteFileAtomic(const std::string &rootedPath, const std::string &data, unsigned mode = 0644);

}  // namespace brax

#endif
