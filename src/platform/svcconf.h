// Files of the further platform services (HA, identity, network, groups,
// plug-ins, event log): small settings files under /usr/brax/etc/platform/
// that tests and administrators fill in, and record files the services append to.
#ifndef BRAXPLATFORM_SVCCONF_H
#define BRAXPLATFORM_SVCCONF_H

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform_internal.h"

namespace brax::svc {

// Appliance path of a settings file of the services.
std::string ConfPath(const char *name);

// The lines of a file (appliance path), each cut at its first NUL byte, the
// line end (LF or CR LF) removed. False when the file cannot be read.
bool ReadLines(const std::string &appliancePath, std::vector<std::string> &lines);

// The pairs of a settings file in file order: lines KEY=VALUE or KEY="VALUE",
// blank lines and lines starting with '#' skipped, lines without '=' ignored.
using Pairs = std::vector<std::pair<std::string, std::string>>;
bool ReadPairs(const std::string &appliancePath, Pairs &pairs);
// The first value of the key; nullptr when absent.
const std::string *Find(const Pairs &pairs, const std::string &key);
// The value of the key in the settings file `name`; false when the file or the key is missing.
bool ConfValue(const char *name, const char *key, std::string &value);

// The text without leading and trailing blanks (spaces and tabs).
std::string Trim(const std::string &s);
// Splits at runs of blanks.
std::vector<std::string> Words(const std::string &line);

// Appends one record (fields joined by tabs; backslash, tab, CR and LF in a
// field written as \\, \t, \r, \n) as one line to the file (appliance path),
// creating the file and its directories. A planted link is not followed.
bool AppendRecord(const std::string &appliancePath, const std::vector<std::string> &fields);

// Copies text into a caller buffer, cut to its size. False for a bad buffer.
bool CopyOut(const std::string &text, char *szBuf, int cbBuf);

// Runs f(); an escaping exception (allocation failure) is logged and fail returned.
template <class R, class F>
R Guard(R fail, const char *fn, F &&f) noexcept
{
    try {
        return f();
    } catch (const std::exception &e) {
        BRAX_LOG(LOG_ERR, "%s:%d %s: %s", fn, e.what());
    } catch (...) {
        BRAX_LOG(LOG_ERR, "%s:%d %s: unknown exception", fn);
    }
    BRAX_ERR_SET(BLIBC_ERR_FAILURE);
    return fail;
}

}  // namespace brax::svc

#endif
