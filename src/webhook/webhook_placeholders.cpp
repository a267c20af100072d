// Filling the notification's fields and level tables into a template.
#include "webhook_placeholders.h"

#include <cctype>

#include "common/log.h"

namespace brax::webhook {
namespace {

constexpr const char kTableOpen[] = "@@LEVEL:";
// The terminating zero is not counted, which leaves 8.
constexpr size_t kTableOpenLen = sizeof(kTableOpen) - 1;

// Must name the same keys as NotificationValues: a template whose only placeholder is missing here
// is not sent through FillOnce and keeps that placeholder as text.
const char *const kFieldKeys[] = {"@@TITLE@@",    "@@LEVEL@@", "@@LEVEL_LOWER@@", "@@CATEGORY@@", "@@TAG@@",
                                  "@@DESKTOP@@", "@@HOSTNAME@@", "@@TIME@@",      "@@SENDID@@"};

std::string Lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Values NotificationValues(const Notification &n, const std::function<std::string(const std::string &)> &form)
{
    return {{"@@TITLE@@", form(n.title)},
            {"@@LEVEL@@", form(n.level)},
            {"@@LEVEL_LOWER@@", form(Lower(n.level))},
            {"@@CATEGORY@@", form(n.category)},
            {"@@TAG@@", form(n.tag)},
            {"@@DESKTOP@@", form(n.desktop)},
            {"@@HOSTNAME@@", form(n.host)},
            {"@@TIME@@", form(n.time)},
            {"@@SENDID@@", form(n.sendId)}};
}

bool UsesNotificationPlaceholders(const std::string &tmpl)
{
    // The opening alone is enough, even when no closing "@@" follows.
    if (tmpl.find(kTableOpen) != std::string::npos)
        return true;
    for (const char *key : kFieldKeys)
        if (tmpl.find(key) != std::string::npos)
            return true;
    return false;
}

// With "Info=3,*=5", the level "INFO" gives "3" and "Debug" gives "5". The first of several equal
// names wins.
bool LevelFromTable(const std::string &table, const std::string &level, std::string &out)
{
    const std::string wanted = Lower(level);
    bool found = false, haveDefault = false;
    std::string fallback;
    size_t from = 0;
    for (;;) {
        const size_t comma = table.find(',', from);
        const std::string entry = table.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const size_t eq = entry.find('=');
        // An empty table, a trailing comma or an entry such as "=3" ends here. The loop runs on
        // after a match to check the later entries too, so out may already be set when false is
        // returned; FillOnce ignores it then.
        if (eq == std::string::npos || eq == 0)
            return false;
        // Split at the first "=", so "a=b=c" has the value "b=c", and "Info=" maps to an empty
        // text.
        const std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!found && Lower(name) == wanted) {
            out = value;
            found = true;
        } else if (name == "*" && !haveDefault) {
            fallback = value;
            haveDefault = true;
        }
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (!found)
        out = haveDefault ? fallback : level;
    return true;
}

std::string FillOnce(const std::string &tmpl, const Values &values, const std::string &level,
                     const std::function<std::string(const std::string &)> &form)
{
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
        const size_t at = tmpl.find("@@", i);
        if (at == std::string::npos) {
            out.append(tmpl, i, std::string::npos);
            break;
        }
        out.append(tmpl, i, at - i);
        i = at;
        // Tested before the keys of values. In "p=@@LEVEL:Info=3@@!" at is 2, the table starts at
        // 10, close is 16 and the scan resumes at 18, on the "!".
        if (tmpl.compare(at, kTableOpenLen, kTableOpen) == 0) {
            const size_t close = tmpl.find("@@", at + kTableOpenLen);
            std::string mapped;
            if (close != std::string::npos &&
                LevelFromTable(tmpl.substr(at + kTableOpenLen, close - at - kTableOpenLen), level, mapped)) {
                out += form(mapped);
                i = close + 2;
                continue;
            }
            if (close != std::string::npos)
                BRAX_LOG(LOG_WARNING, "%s:%d A level table of a template is no list of NAME=VALUE; left as written");
        }
        bool replaced = false;
        // What is appended goes to out and i moves past the key in tmpl, so a title containing
        // "@@TEXT@@" stays as it is.
        for (const auto &kv : values) {
            if (tmpl.compare(at, kv.first.size(), kv.first) == 0) {
                out += kv.second;
                i = at + kv.first.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            // Moves on by one character only, as a key may start at the second "@": "@@@TITLE@@"
            // gives "@" and then the title. An unclosed or malformed table also comes through here
            // and is copied as text.
            out += '@';
            ++i;
        }
    }
    return out;
}

}  // namespace brax::webhook
