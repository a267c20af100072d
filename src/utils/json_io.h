// Reading, writing and parsing JSON with jsoncpp: the file reader, writer and
// strict text parser of the library's JSON settings files, spool entries and
// resend texts.
#ifndef BRAX_UTILS_JSON_IO_H
#define BRAX_UTILS_JSON_IO_H

#include <string>

#include <json/json.h>

namespace brax::json {

// Parses a whole JSON text (no comments, nothing after the value). False,
// with errno EINVAL, when it is not valid JSON or nested too deeply; `out`
// is then unchanged.
bool Parse(const std::string &text, Json::Value &out);
// Reads and parses a file (real path). False when it cannot be read (errno
// from the system) or is not valid JSON (errno EINVAL).
bool FromFile(const std::string &realPath, Json::Value &out);
// Writes the value to a file (real path) atomically: a temporary file in the
// same directory, renamed over the old one. String bytes are written as they
// are, also when they are not valid UTF-8. A new file gets mode 0600, an
// existing one keeps its mode and (when allowed) its owner. False on failure
// (errno set), with the old file untouched.
bool ToFile(const std::string &realPath, const Json::Value &value);

}  // namespace brax::json

#endif
