/*
 * Reads JSON files into Json::Value and writes them so that a reader finds either the old content
 * or the new. FromFile loads the whole text and hands it to Parse; ToFile fills a temporary file
 * beside the target and renames it over the target. Failure is a false return, with errno kept or
 * set so that the caller can log the cause.
 */
#include "json_io.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/raii.h"

namespace brax::json {

namespace {

bool ReadAll(int fd, std::string &out)
{
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives the temporary file the mode and owner of the file it replaces.
void TakeOverAttributes(int fd, const std::string &realPath)
{
    struct stat st;
    // With no file to replace, the mode 0600 that mkostemp gives stays.
    if (::stat(realPath.c_str(), &st) != 0)
        return;
    ::fchmod(fd, st.st_mode & 07777);
    // Only a privileged caller can keep another owner; others keep their own.
    (void)!::fchown(fd, st.st_uid, st.st_gid);
}

}  // namespace

bool Parse(const std::string &text, Json::Value &out)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    // Text after the first value is an error: "{} x" is refused, not read as {}.
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        errno = EINVAL;
        return false;
    }
    // Reached only after a complete parse, so out is unchanged on failure.
    out.swap(value);
    return true;
}

bool FromFile(const std::string &realPath, Json::Value &out)
{
    UniqueFd fd(::open(realPath.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.ok() || !ReadAll(fd.get(), text))
        return false;
    return Parse(text, out);
}

bool ToFile(const std::string &realPath, const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "    ";
    std::string text = Json::writeString(builder, value) + "\n";

    std::string tmp = realPath + ".XXXXXX";
    UniqueFd fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!fd.ok())
        return false;
    TakeOverAttributes(fd.get(), realPath);
    // fsync comes before rename, so that after a crash the name does not stand for data that was
    // not yet on disk. release() hands the descriptor to close(), whose result counts here, and
    // keeps UniqueFd from closing it a second time.
    if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(tmp.c_str(), realPath.c_str()) != 0) {
        // unlink may overwrite the errno of the step that failed.
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace brax::json
