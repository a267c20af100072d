// Where the library's own files lie: the directory of the object this code
// is linked into, where the SMTP library and the private programs are
// installed beside libbraxsysnotify.so.
#ifndef BRAX_COMMON_LIBRARY_DIR_H
#define BRAX_COMMON_LIBRARY_DIR_H

#include <string>

namespace brax {

// The directory with a trailing slash, "" when it cannot be found. A program
// that links the library's code itself names the library's directory with
// SetLibraryDir instead.
std::string LibraryDir();
void SetLibraryDir(const std::string &dir);

}  // namespace brax

#endif
