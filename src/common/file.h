// Whole-descriptor reads and writes, and the atomic replacement of a file.
#ifndef BRAX_COMMON_FILE_H
#define BRAX_COMMON_FILE_H

#include <string>

#include <sys/types.h>

#include "raii.h"

namespace brax {

// Reads fd to its end, appending to out; false (errno set) on a read error.
bool ReadAll(int fd, std::string &out);
// Writes all of data; false (errno set) when a write fails.
bool WriteAll(int fd, const std::string &data);

// The new content of a file, written to a temporary file beside it (created
// exclusively under a random name, close-on-exec) and renamed over it by
// Commit(): readers see the old or the new file whole, and a failure leaves
// the old one in place. Dropped without Commit(), the temporary file goes.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();

    // realTarget is the rooted path to replace. The temporary file takes the
    // target's mode and (where permitted) owner, or newMode for a new file
    // and for anything else at the name: a link, a file that is not regular,
    // another user's file in a sticky directory.
    // False (errno set) when it cannot be made.
    bool Open(const std::string &realTarget, mode_t newMode);
    int fd() const { return fd_.get(); }
    // Syncs, closes and renames over the target; false (errno set) on failure.
    bool Commit();

private:
    UniqueFd fd_;
    std::string target_;
    std::string temp_;
};

// Replaces the file (rooted path) with data through an AtomicFile.
bool WriteFileAtomic(const std::string &realTarget, const std::string &data, mode_t newMode);

}  // namespace brax

#endif
