// Starting a program that outlives its caller without a fork of the caller.
//
// A fork copies the caller's page tables, which costs a large caller
// milliseconds. Here a short-lived intermediate that shares the caller's
// memory (clone with CLONE_VM | CLONE_VFORK, on a small stack of its own)
// only starts the program with posix_spawn and exits; the caller reaps it at
// once and the program, re-parented, is never a zombie of the caller.
#ifndef BRAX_COMMON_SPAWN_H
#define BRAX_COMMON_SPAWN_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace brax {

// Runs the program (a real path) with the arguments after it, the descriptor
// inFd as its standard input, output and error on /dev/null, in a session of
// its own, with the default signal mask and dispositions, the environment
// of ChildEnvironment() (child.h) and no other descriptor of the caller (so
// none of the caller's file locks).
// 0 with *pid set, or the errno value of the failure (ENOENT: no program).
int SpawnDetached(const std::string &path, const std::vector<std::string> &args, int inFd, pid_t *pid);

}  // namespace brax

#endif
