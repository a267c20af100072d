// The spool directory's files, for the journal's own code: retries
// (NAME.json), rows that wait for the journal (NAME.row), deliveries under
// way (NAME.delivery) and what was moved aside (NAME.rejected).
#ifndef BRAX_JOURNAL_SPOOL_FILES_H
#define BRAX_JOURNAL_SPOOL_FILES_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace brax::journal::spool {

// Makes the directory (mode) when it is missing, its parents as MakeDirs
// does; true when a directory, not a link, is at the name. Call it in a
// privileged section.
bool OwnDir(const char *appliancePath, mode_t mode);
// The spool directory, made and checked.
bool Dir();
// The rooted path of an entry.
std::string PathOf(const std::string &name);
// The entries whose names end with suffix (".json", ".row", ...), sorted.
std::vector<std::string> Names(const char *suffix);
// Reads a regular file (no link) of at most kMaxEntryBytes opened at fd;
// false with why.
bool ReadText(int fd, std::string &text, std::string &why);
// Creates the entry (0600, never over anything) with the text.
bool WriteNew(const std::string &name, const std::string &text);
// Renames the entry to NAME.rejected and logs why.
void SetAside(const std::string &name, const std::string &why);

}  // namespace brax::journal::spool

#endif
