// What a program or a detached child of the library starts with: a fixed
// environment, no descriptor of its caller, and ids that the user who
// invoked a privileged caller cannot signal.
#ifndef BRAX_COMMON_CHILD_H
#define BRAX_COMMON_CHILD_H

#include <string>
#include <vector>

namespace brax {

// The environment of every program the library starts, as "NAME=value":
// PATH, the caller's LANG and LC_ALL when they are plain locale names, and
// BRAX_ROOT and BRAX_LOG_FILE only where the caller may set them (a build
// that honours a root, and a caller that is not set-user-ID). Nothing else
// of the caller's (no proxy, loader or locale-path variable).
std::vector<std::string> ChildEnvironment();

// Real, effective and saved user and group ids made one: the effective ids,
// or root where the caller holds root only as its saved id. Groups first.
// False (logged) when they cannot be; a caller whose ids are one already
// changes nothing.
bool TakeOneIdentity();

// In a detached child just after the fork, before any work: ids made one,
// descriptors 0-2 on /dev/null (1 and 2 kept when keepOutput), every other
// descriptor closed but the library's own store files under
// /usr/brax/etc/notification/ (the journal connection the child carries on),
// the environment replaced by ChildEnvironment(). False when the ids cannot
// be made one: the child must not go on.
bool StartCleanChild(bool keepOutput);

// True when this program shows the requests of its sends as they are made
// (the braxnotify command with -v): a detached child then keeps its output.
bool ObservingDelivery();

}  // namespace brax

#endif
