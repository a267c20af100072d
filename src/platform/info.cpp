// The appliance settings store, /etc/braxinfo.conf: a key/value file that
// readers read directly. It starts as a copy of the defaults file
// /etc.defaults/braxinfo.conf: the first write to a store that does not
// exist yet seeds it from there (or starts it empty when there are no
// defaults). After that the defaults file is never consulted.
//
// Changes through these calls are serialized across processes with an flock
// on the store's directory, so two processes changing different keys at once
// both keep their change.
#include "kvfile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>

#include "svcconf.h"

namespace {

// Creates the store from the defaults when it is missing. False (0x0900)
// when it cannot be created.
bool SeedStore()
{
    if (BLIBCFileExist(BLIBC_INFO_FILE))
        return true;
    std::string defaults;
    if (!blibc::ReadWholeFile(blibc::Rooted(BLIBC_INFO_DEFAULTS_FILE), defaults) && errno != ENOENT) {
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    if (!blibc::WriteFileAtomic(blibc::Rooted(BLIBC_INFO_FILE), defaults)) {
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    return true;
}

// Holds the store's directory locked; without the directory there is
// nothing to serialize and the change fails on its own.
class StoreLock {
public:
    StoreLock()
    {
        std::string store = blibc::Rooted(BLIBC_INFO_FILE);
        fd_.reset(::open(store.substr(0, store.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd_.ok())
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }

private:
    blibc::UniqueFd fd_;
};

}  // namespace

extern "C" {

int BLIBCINFOSetKeyValue(const char *szKey, const char *szValue)
{
    BRAX_CHECK_ARG(brax::kv::ValidName(szKey) && szValue, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        StoreLock lock;
        if (!SeedStore())
            return -1;
        return BLIBCFileSetKeyValue(BLIBC_INFO_FILE, szKey, szValue, BLIBC_KV_LINE_FORMAT) > 0 ? 0 : -1;
    });
}

int BLIBCINFORemoveKey(const char *szKey)
{
    BRAX_CHECK_ARG(szKey && *szKey, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        StoreLock lock;
        if (!SeedStore())
            return -1;
        return BLIBCFileRemoveKey(BLIBC_INFO_FILE, szKey);
    });
}

}  // extern "C"
