// The customized content file and the filter file, shared by the content and
// target operations of this folder.
#ifndef BRAX_SYSNOTIFY_CONTENT_H
#define BRAX_SYSNOTIFY_CONTENT_H

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/names.h"

namespace brax::sysnotify {

inline constexpr const char *kNotificationDir = brax::kCustomContentDir;
inline constexpr const char *kContentFile = brax::kCustomContentFile;
inline constexpr const char *kFilterFile = "/usr/brax/etc/notification/notification_filter.settings";

// False when the text holds a newline, which would end its line of the
// content file early and start a line of its own.
inline bool OneLine(const char *sz) { return std::strchr(sz, '\n') == nullptr; }

// Reads one line of any length, newline included; false at the end of the file.
bool ReadLine(FILE *in, std::string &line);

// A section line of the strings file grammar: at least 3 characters, begins
// with "[" and holds a "]". Its name (between "[" and the last "]") goes to *name.
bool HeaderName(const std::string &line, std::string *name);

// Writes a block at the end of the rewritten content file; false after a
// failed write it has logged.
using BlockWriter = std::function<bool(int fd)>;

// Rewrites the content file without the tag's block and, when appendBlock
// is set, with the block it writes at the end. The new file is made beside
// the old one and renamed over it, so a reader sees the old or the new file.
// Without appendBlock a missing content file gives 0. 0 or -1 (logged).
int RewriteContent(const std::string &tag, const BlockWriter &appendBlock);

}  // namespace brax::sysnotify

#endif
