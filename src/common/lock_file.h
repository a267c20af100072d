// Lock files a privileged process can trust, and the settings lock built on
// them.
//
// A lock file is a regular file of the process's own (effective user), no
// access for group and others, with one link, opened without following a link. Anything else at its
// name (a link, another user's file, a fifo, a directory) is removed and a
// file of our own made in its place, so nobody else can open it, let alone
// hold it. Every wait for a lock is bounded.
//
//   brax::SettingsLock lock(BRAX_MAIL_CONF_FILE);   // waits for other writers
//   if (!lock.ok()) return -1;                        // logged
//   ... read, change and write the whole file ...
#ifndef BRAX_COMMON_LOCK_FILE_H
#define BRAX_COMMON_LOCK_FILE_H

#include <string>

#include "raii.h"

namespace brax {

// Opens the lock file (appliance path) for reading and writing, making it
// when missing; *created (may be null) tells whether this call made it. An
// invalid descriptor (errno set) when no file of our own can be had there.
// A replaced file is logged as "PATH is not a NOUN of our own".
UniqueFd OpenOwnLockFile(const char *appliancePath, bool *created = nullptr, const char *noun = "lock file");

// flock(fd, LOCK_EX | LOCK_NB) retried every 10 ms for at most waitMs
// milliseconds (0: one try). False (errno EWOULDBLOCK on a time-out) when it
// is not had.
bool LockExclusiveWithin(int fd, long waitMs);

// The lock every writer of a settings file (appliance path) holds while it
// reads, changes and replaces the file: ".NAME.lock" beside it, there only
// while it is held (its holder removes it as it lets go). A writer
// waits for it at most kSettingsLockWaitMs, so another process cannot hold a
// setter forever. Taken again by the thread that holds it (a setter called
// by a caller that holds the file's lock across its read and write), it is
// held already and does not wait. A directory that does not exist yet has
// nothing to protect: where no lock file can be made the lock counts as held,
// and the write itself fails (or makes the directory).
class SettingsLock {
public:
    static constexpr long kSettingsLockWaitMs = 10000;

    explicit SettingsLock(const char *applianceFile, long waitMs = kSettingsLockWaitMs);
    ~SettingsLock();
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;

    // False when the lock could not be taken (logged with the file's name).
    bool ok() const { return ok_; }

private:
    std::string key_;
    std::string real_;
    UniqueFd fd_;
    bool ok_ = false;
    bool counted_ = false;
};

}  // namespace brax

#endif
