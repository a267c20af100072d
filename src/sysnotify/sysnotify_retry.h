// The retry runner, beside the dispatcher: the part of the library that
// sends again through every channel. One runs at a time (journal::RunnerLock);
// it writes the rows that wait for the journal, finishes the deliveries of
// processes that died and sends each spooled delivery again when its time
// comes, and exits when nothing waits.
//
// A runner is started by every send that leaves something waiting: the
// delivery program and the detached child of a send stay on as the runner
// when anything waits at their end, and a process that spools a retry or a
// row starts one (journal::StartRunner). `braxnotify retry` runs one in the
// foreground.
//
// A delivery the runner sends again stays in the spool while it is sent,
// marked started: a runner that dies meanwhile leaves it for the next one,
// which sends it once more; one started twice is recorded "gave up". So a
// request that a peer accepted is sent again only when its outcome was never
// recorded, and then at most once more.
#ifndef BRAX_SYSNOTIFY_SYSNOTIFY_RETRY_H
#define BRAX_SYSNOTIFY_SYSNOTIFY_RETRY_H

#include <string>

#include "journal/journal.h"

namespace brax::sysnotify {

// The delivery program's argument that makes it the runner.
inline constexpr const char *kRunnerArgument = "--retry";

// Puts /dev/null on descriptors 0 to 2: a process that stays on as the
// runner keeps no terminal or pipe of its starter open.
void ReleaseOutput();

// Runs the runner in this process until nothing is pending. 0 when it ran,
// 1 when another runner holds the lock, -1 on failure.
int RunRetries();

// Replaces the resender of a channel (nullptr restores the built-in one);
// gives the previous replacement.
journal::Resender SetResender(const std::string &channel, journal::Resender fn);

}  // namespace brax::sysnotify

#endif
