#include "utils/json_io.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"

namespace brax::json {

bool Parse(const std::string &text, Json::Value &out)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const Json::Exception &) {
        // Thrown for nesting deeper than the reader's stack limit: a text
        // that is not read, like any other invalid JSON.
    }
    if (!parsed) {
        errno = EINVAL;
        return false;
    }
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
    // Strings are written byte for byte: bytes that are not valid UTF-8 (a
    // Latin-1 name) would otherwise come back changed.
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, value) + "\n";

    // A new file gets 0600: its templates may hold API keys.
    return WriteFileAtomic(realPath, text, 0600);
}

}  // namespace brax::json
