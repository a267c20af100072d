// Key/value files: one pair KEY="VALUE" a line.
//
// Reading: the first line of a key wins; a line ends at its line feed, and
// a CR before it, anything from a NUL byte on and blanks around key and value
// are ignored. Values are unescaped (\\, \", \r, \n; any other backslash is
// kept); a value without its closing quote runs to the end of the line, an
// unquoted value is taken as it stands. Lines of any length are read whole.
// Writing rewrites the whole file atomically and keeps every other line byte
// for byte.
#include "kvfile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "svcconf.h"

namespace brax::kv {

namespace {

const char kBlanks[] = " \t";

std::string TrimBlanks(const std::string &s)
{
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// The quoted value starting after the opening quote at text[pos].
std::string Unquote(const std::string &text, size_t pos)
{
    std::string out;
    for (size_t i = pos; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"')
            return out;
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[i + 1];
            const char *decoded = n == '\\' ? "\\" : n == '"' ? "\"" : n == 'n' ? "\n" : n == 'r' ? "\r" : nullptr;
            if (decoded) {
                out += decoded;
                ++i;
                continue;
            }
        }
        out += c;
    }
    // No closing quote: the rest of the line, without trailing blanks.
    return out.substr(0, out.find_last_not_of(kBlanks) + 1);
}

bool IsBlank(const Line &line) { return TrimBlanks(line.raw).empty(); }

}  // namespace

Line ParseLine(std::string raw)
{
    Line line;
    line.raw = std::move(raw);
    std::string text = line.raw.substr(0, line.raw.find('\0'));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    text = TrimBlanks(text);
    if (text.empty() || text[0] == '#')
        return line;
    if (text[0] == '[' && text.back() == ']' && text.size() > 2) {
        line.kind = Line::Section;
        line.key = text.substr(1, text.size() - 2);
        return line;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        return line;
    std::string key = TrimBlanks(text.substr(0, eq));
    if (key.empty())
        return line;
    std::string rest = TrimBlanks(text.substr(eq + 1));
    line.kind = Line::Pair;
    line.key = std::move(key);
    line.value = !rest.empty() && rest[0] == '"' ? Unquote(rest, 1) : rest;
    return line;
}

std::string Escape(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool ValidFormat(const char *szFormat)
{
    if (!szFormat)
        return false;
    int nStr = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p == '\n' && p[1] != '\0')
            return false;
        if (*p != '%')
            continue;
        ++p;
        if (*p == 's')
            ++nStr;
        else if (*p != '%')
            return false;
    }
    return nStr == 2;
}

Line FormatPair(const char *szFormat, const std::string &key, const std::string &value)
{
    const std::string escaped = Escape(value);
    const std::string *args[] = {&key, &escaped};
    int next = 0;
    std::string raw;
    for (const char *p = szFormat; *p; ++p) {
        if (*p == '%') {
            ++p;
            if (*p == 's')
                raw += *args[next++];
            else
                raw += '%';
        } else if (*p != '\n') {
            raw += *p;
        }
    }
    return ParseLine(std::move(raw));
}

bool ValidName(const char *szName)
{
    return szName && *szName && *szName != '#' && *szName != '[' && !std::strpbrk(szName, "=]\r\n") &&
           TrimBlanks(szName) == szName;
}

namespace {

void SplitLines(const std::string &data, Lines &lines)
{
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        if (nl == std::string::npos)
            nl = data.size();
        lines.push_back(ParseLine(data.substr(start, nl - start)));
        start = nl + 1;
    }
}

bool InStickyDir(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISVTX);
}

}  // namespace

bool Load(const char *szFile, Lines &lines, bool missingOk)
{
    lines.clear();
    std::string data;
    if (!ReadWholeFile(Rooted(szFile), data)) {
        if (missingOk && errno == ENOENT)
            return true;
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    SplitLines(data, lines);
    return true;
}

// In a sticky directory (/tmp) a link or another user's file at the name may
// have been planted to have a privileged writer copy what it can read into a
// file of mode 0644: only a regular file of the caller's own with no other
// name is carried over, opened without following a link; anything else is
// replaced as if absent.
bool LoadForRewrite(const char *szFile, Lines &lines)
{
    const std::string path = Rooted(szFile);
    if (!InStickyDir(path))
        return Load(szFile, lines, true);
    lines.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT || errno == ELOOP || errno == EACCES)
            return true;
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return true;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    SplitLines(data, lines);
    return true;
}

bool Store(const char *szFile, const Lines &lines)
{
    std::string data;
    for (const Line &line : lines) {
        data += line.raw;
        data += '\n';
    }
    if (!WriteFileAtomic(Rooted(szFile), data)) {
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    return true;
}

bool PairsOf(const SzHash *pHash, Pairs &pairs)
{
    ListPtr keys(BLIBCSzListAlloc(BLIBCSzHashCount(pHash) + 1));
    SzList *raw = keys.release();
    int n = raw ? BLIBCSzHashEnumKey(pHash, &raw) : -1;
    keys.reset(raw);
    if (n < 0) {
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return false;
    }
    pairs.clear();
    for (int i = 0; i < n; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        if (!ValidName(key)) {
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return false;
        }
        const char *value = BLIBCSzHashGetValue(pHash, key);
        pairs.emplace_back(key, value ? value : "");
    }
    return true;
}

long FindPair(const Lines &lines, const std::string &key, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < lines.size(); ++i)
        if (lines[i].kind == Line::Pair && lines[i].key == key)
            return static_cast<long>(i);
    return -1;
}

size_t PutPair(Lines &lines, Line pair, size_t from, size_t to)
{
    long found = FindPair(lines, pair.key, from, to);
    if (found < 0) {
        size_t at = to;
        while (at > from && IsBlank(lines[at - 1]))
            --at;
        lines.insert(lines.begin() + static_cast<long>(at), std::move(pair));
        return to + 1;
    }
    const std::string key = pair.key;
    lines[static_cast<size_t>(found)] = std::move(pair);
    for (long dup; (dup = FindPair(lines, key, static_cast<size_t>(found) + 1, to)) >= 0; --to)
        lines.erase(lines.begin() + dup);
    return to;
}

}  // namespace brax::kv

using brax::kv::Line;
using brax::kv::Lines;

namespace {

int GetValue(const char *szFile, const char *szKey, std::string &value)
{
    Lines lines;
    if (!brax::kv::Load(szFile, lines))
        return -1;
    long at = brax::kv::FindPair(lines, szKey, 0, lines.size());
    if (at < 0) {
        BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
        return 0;
    }
    value = lines[static_cast<size_t>(at)].value;
    return 1;
}

}  // namespace

extern "C" {

int BLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue)
{
    BRAX_CHECK_ARG(szFile && szKey && szValue && cbValue > 0, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        std::string value;
        int rc = GetValue(szFile, szKey, value);
        if (rc <= 0)
            return rc;
        brax::svc::CopyOut(value, szValue, cbValue);
        return static_cast<int>(value.size()) + 1;
    });
}

int BLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue)
{
    BRAX_CHECK_ARG(szFile && szKey && szValue, 0);
    return brax::svc::Guard(0, __func__, [&] {
        std::string value;
        return GetValue(szFile, szKey, value) > 0 && value == szValue ? 1 : 0;
    });
}

int BLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat)
{
    if (!szFormat)
        szFormat = BLIBC_KV_LINE_FORMAT;
    BRAX_CHECK_ARG(szFile && brax::kv::ValidName(szKey) && szValue && brax::kv::ValidFormat(szFormat), -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        Line pair = brax::kv::FormatPair(szFormat, szKey, szValue);
        if (pair.kind != Line::Pair || pair.key != szKey || pair.value != szValue) {
            // The caller's format makes a line that would not read back.
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return -1;
        }
        brax::kv::PutPair(lines, std::move(pair), 0, lines.size());
        return brax::kv::Store(szFile, lines) ? 1 : -1;
    });
}

int BLIBCFileSetPair(const char *szFile, const SzHash *pHash)
{
    BRAX_CHECK_ARG(szFile && pHash, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        brax::kv::Pairs pairs;
        Lines lines;
        if (!brax::kv::PairsOf(pHash, pairs) || !brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        for (const auto &p : pairs)
            brax::kv::PutPair(lines, brax::kv::FormatPair(BLIBC_KV_LINE_FORMAT, p.first, p.second), 0,
                              lines.size());
        return brax::kv::Store(szFile, lines) ? 0 : -1;
    });
}

int BLIBCFileRemoveKey(const char *szFile, const char *szKey)
{
    BRAX_CHECK_ARG(szFile && szKey && *szKey, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        Lines lines;
        if (!brax::kv::LoadForRewrite(szFile, lines))
            return -1;
        size_t before = lines.size();
        for (long at; (at = brax::kv::FindPair(lines, szKey, 0, lines.size())) >= 0;)
            lines.erase(lines.begin() + at);
        if (lines.size() == before)
            return 0;
        return brax::kv::Store(szFile, lines) ? 0 : -1;
    });
}

int BLIBCFileExist(const char *szPath)
{
    if (!szPath)
        return 0;
    return brax::svc::Guard(0, __func__, [&] {
        struct stat st;
        return ::stat(brax::Rooted(szPath).c_str(), &st) == 0 ? 1 : 0;
    });
}

int BLIBCFileTouch(const char *szPath)
{
    BRAX_CHECK_ARG(szPath && *szPath, -1);
    return brax::svc::Guard(-1, __func__, [&] {
        std::string path = brax::Rooted(szPath);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            return 0;
        // O_EXCL: a link planted at the path is not followed.
        brax::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.ok() && errno != EEXIST) {
            BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
