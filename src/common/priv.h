// The privileged section: effective group and user id 0 for the duration of
// a scope, restored afterwards. Messages carry the caller's file and line.
//
//   { brax::PrivilegedSection priv(BRAX_HERE); ...write the root-owned file... }
//
// It changes the whole process's ids, so it is not safe against other
// threads of the caller.
#ifndef BRAX_COMMON_PRIV_H
#define BRAX_COMMON_PRIV_H

#include <sys/types.h>

namespace brax {

class PrivilegedSection {
public:
    PrivilegedSection(const char *src, int line);
    ~PrivilegedSection();
    PrivilegedSection(const PrivilegedSection &) = delete;
    PrivilegedSection &operator=(const PrivilegedSection &) = delete;

private:
    const char *src_;
    int line_;
    uid_t savedUid_;
    gid_t savedGid_;
};

}  // namespace brax

#endif
