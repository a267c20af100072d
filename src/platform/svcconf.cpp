// Settings and record files of the further platform services.
#include "svcconf.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace brax::svc {

namespace {

// Reads small KEY=VALUE settings files and appends tab-separated records to others. Callers pass
// appliance paths, and ReadLines and AppendRecord put them under the sandbox root just before
// opening, so a path must not be rooted beforehand. A lookup runs from ConfValue through ReadPairs
// to ReadLines and reads the file again each time, so edits take effect at the next call.
const char kConfDir[] = "/usr/brax/etc/platform/";

std::string Escape(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        switch (c) {
        // The backslash is escaped as well, so that a real tab and a backslash followed by the
        // letter t stay distinct in the record.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// mkdir -p of the parent directories of a rooted path.
void MakeParents(const std::string &rootedPath)
{
    // Starting at 1 skips the leading slash, and the last component is not created: "/usr/a/b"
    // makes "/usr" and "/usr/a". Results are ignored because mkdir fails for a directory that
    // exists; a real failure shows when the file is opened.
    for (size_t pos = rootedPath.find('/', 1); pos != std::string::npos;
         pos = rootedPath.find('/', pos + 1))
        ::mkdir(rootedPath.substr(0, pos).c_str(), 0755);
}

}  // namespace

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string ConfPath(const char *name) { return std::string(kConfDir) + name; }

bool ReadLines(const std::string &appliancePath, std::vector<std::string> &lines)
{
    UniqueFile f(std::fopen(Rooted(appliancePath).c_str(), "re"));
    if (!f)
        return false;
    lines.clear();
    std::string line;
    int c;
    // Reading by character keeps NUL bytes in the line, so they cannot hide the line feed after
    // them; the cut at the NUL comes later.
    while ((c = std::fgetc(f.get())) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    // A last line without a line feed still counts.
    if (!line.empty())
        lines.push_back(line);
    for (std::string &l : lines) {
        l.resize(std::strlen(l.c_str()));
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
    }
    return !std::ferror(f.get());
}

bool ReadPairs(const std::string &appliancePath, Pairs &pairs)
{
    std::vector<std::string> lines;
    if (!ReadLines(appliancePath, lines))
        return false;
    pairs.clear();
    for (const std::string &raw : lines) {
        std::string line = Trim(raw);
        // Only the first '=' separates, so a value may contain more of them.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string value = Trim(line.substr(eq + 1));
        // The size check keeps a lone quote as it is. Trimming came first, so blanks inside the
        // quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        pairs.emplace_back(Trim(line.substr(0, eq)), value);
    }
    return true;
}

const std::string *Find(const Pairs &pairs, const std::string &key)
{
    for (const auto &p : pairs)
        if (p.first == key)
            return &p.second;
    return nullptr;
}

bool ConfValue(const char *name, const char *key, std::string &value)
{
    Pairs pairs;
    if (!ReadPairs(ConfPath(name), pairs))
        return false;
    const std::string *v = Find(pairs, key);
    if (!v)
        return false;
    // Copied because v points into the local pairs; value is untouched on failure.
    value = *v;
    return true;
}

std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

bool AppendRecord(const std::string &appliancePath, const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        line += Escape(fields[i]);
    }
    line += '\n';
    std::string path = Rooted(appliancePath);
    MakeParents(path);
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s. %m", appliancePath.c_str());
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    // One write keeps the record whole beside concurrent writers (O_APPEND).
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    // A short write counts as failure too, though the bytes already written stay in the file.
    if (n != static_cast<ssize_t>(line.size())) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to write %s. %m", appliancePath.c_str());
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    return true;
}

bool CopyOut(const std::string &text, char *szBuf, int cbBuf)
{
    if (!szBuf || cbBuf <= 0)
        return false;
    size_t n = std::min(text.size(), static_cast<size_t>(cbBuf) - 1);
    std::memcpy(szBuf, text.data(), n);
    szBuf[n] = '\0';
    return true;
}

}  // namespace brax::svc
