// Stand-in for /usr/brax/bin/braxhxmnotify, which shows a notification on the
// desktop of the web interface:
//
//   braxhxmnotify [-e false] [-p TYPE] [-c CLASS] TARGET TAG [--fn FN] JSON
//
// It stores the notification in the desktop notification database
// (/usr/brax/etc/hxmnotify.db under $BRAX_ROOT) as one message, a JSON object
// {"tag", "target", "params" (the JSON text parsed, or the text itself when it
// is no JSON), and "htmlEncode", "mailType", "className", "fn" when given},
// with one entry for each user the target names: a user name, or "@group"
// for the group's members. A target that names no user with an id goes to
// uid 0, the appliance's first administrator. `braxnotify desktop list`
// shows the entries. Exit status 0 stored, 1 not stored, 2 usage error.
//
// The library runs it at each send and waits for it, so it is one static
// program that loads no shared library: the message is written with
// SQLite's own JSON functions, and users and groups are looked up in
// /etc/passwd and /etc/group themselves (static_libc.cpp: a static program
// cannot load the name service modules).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sqlite3.h>

#include "braxsysnotify.h"

namespace {

constexpr const char *kDbDir = "/usr/brax/etc";

int Usage()
{
    std::fprintf(stderr, "usage: braxhxmnotify [-e false] [-p TYPE] [-c CLASS] TARGET TAG [--fn FN] JSON\n");
    return 2;
}

std::set<unsigned> Uids(const std::string &target)
{
    std::vector<std::string> users;
    if (!target.empty() && target[0] == '@') {
        SzList *list = BLIBCSzListAlloc(16);
        if (list && BRAXGroupListMember(target.substr(1).c_str(), &list) > 0)
            for (int i = 0; i < list->nItem; ++i)
                users.push_back(list->ppItem[i]);
        BLIBCSzListFree(list);
    } else {
        users.push_back(target);
    }
    // The program is linked with the look-ups of static_libc.cpp: this
    // reads /etc/passwd.
    std::set<unsigned> uids;
    for (const auto &user : users) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (::getpwnam_r(user.c_str(), &pw, buf, sizeof(buf), &found) == 0 && found)
            uids.insert(found->pw_uid);
    }
    if (uids.empty())
        uids.insert(0);
    return uids;
}

struct Sql {
    char *text;
    explicit Sql(char *t) : text(t) {}
    ~Sql() { sqlite3_free(text); }
};

struct Db {
    sqlite3 *db = nullptr;
    ~Db() { hxmnotifyDbClose(db); }
};

struct Statement {
    sqlite3_stmt *stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// The end of the JSON value of minified, valid JSON text starting at AT,
// its object members in name order (the last of members of the same name),
// appended to OUT.
size_t Sorted(const std::string &text, size_t at, std::string &out);

// The end of the string token at AT.
size_t StringEnd(const std::string &text, size_t at)
{
    for (++at; at < text.size() && text[at] != '"'; ++at)
        if (text[at] == '\\')
            ++at;
    return std::min(at + 1, text.size());
}

size_t Sorted(const std::string &text, size_t at, std::string &out)
{
    if (at >= text.size())
        return at;
    const char open = text[at];
    if (open == '"') {
        const size_t end = StringEnd(text, at);
        out.append(text, at, end - at);
        return end;
    }
    if (open == '[' || open == '{') {
        const char close = open == '[' ? ']' : '}';
        std::map<std::string, std::string> members;
        std::string items;
        ++at;
        while (at < text.size() && text[at] != close) {
            if (open == '{') {
                const size_t keyEnd = StringEnd(text, at);
                std::string &value = members[text.substr(at, keyEnd - at)];
                value.clear();
                at = Sorted(text, keyEnd + 1, value);  // past the ':'
            } else {
                if (!items.empty())
                    items += ',';
                at = Sorted(text, at, items);
            }
            if (at < text.size() && text[at] == ',')
                ++at;
        }
        out += open;
        if (open == '{') {
            for (const auto &member : members) {
                if (out.back() != '{')
                    out += ',';
                out += member.first + ':' + member.second;
            }
        } else {
            out += items;
        }
        out += close;
        return std::min(at + 1, text.size());
    }
    const size_t end = text.find_first_of(",]}", at);
    const size_t stop = end == std::string::npos ? text.size() : end;
    out.append(text, at, stop - at);
    return stop;
}

// The stored message: a compact JSON object, its members (and those of the
// objects in "params") in name order, the options only when given; "params"
// is the parameters' JSON when they are valid JSON, else their text.
bool Message(sqlite3 *db, const std::vector<std::pair<const char *, const char *>> &options, const std::string &target,
             const std::string &tag, const std::string &params, std::string &content)
{
    bool isJson = false;
    std::string sortedParams;
    {
        Statement st;
        if (sqlite3_prepare_v2(db, "SELECT json(?1) WHERE json_valid(?1);", -1, &st.stmt, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(st.stmt, 1, params.c_str(), static_cast<int>(params.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_ROW && sqlite3_column_text(st.stmt, 0)) {
            const std::string minified(reinterpret_cast<const char *>(sqlite3_column_text(st.stmt, 0)),
                                       static_cast<size_t>(sqlite3_column_bytes(st.stmt, 0)));
            Sorted(minified, 0, sortedParams);
            isJson = true;
        } else if (rc != SQLITE_DONE) {
            return false;
        }
    }
    std::string sql = "SELECT json_object(";
    for (const auto &option : options)
        sql += std::strcmp(option.first, "htmlEncode") == 0
                   ? std::string("'htmlEncode', json(") + (std::strcmp(option.second, "false") != 0 ? "'true'" : "'false'") + "), "
                   : std::string("'") + option.first + "', ?, ";
    sql += isJson ? "'params', json(?), 'tag', ?, 'target', ?);" : "'params', ?, 'tag', ?, 'target', ?);";
    Statement st;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.stmt, nullptr) != SQLITE_OK)
        return false;
    int at = 0;
    for (const auto &option : options)
        if (std::strcmp(option.first, "htmlEncode") != 0)
            sqlite3_bind_text(st.stmt, ++at, option.second, -1, SQLITE_STATIC);
    const std::string &shown = isJson ? sortedParams : params;
    sqlite3_bind_text(st.stmt, ++at, shown.c_str(), static_cast<int>(shown.size()), SQLITE_STATIC);
    sqlite3_bind_text(st.stmt, ++at, tag.c_str(), static_cast<int>(tag.size()), SQLITE_STATIC);
    sqlite3_bind_text(st.stmt, ++at, target.c_str(), static_cast<int>(target.size()), SQLITE_STATIC);
    if (sqlite3_step(st.stmt) != SQLITE_ROW || !sqlite3_column_text(st.stmt, 0))
        return false;
    content.assign(reinterpret_cast<const char *>(sqlite3_column_text(st.stmt, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(st.stmt, 0)));
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // Options by member name, in name order as they are stored.
    std::vector<std::pair<const char *, const char *>> options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *member = arg == "-e" ? "htmlEncode" : arg == "-p" ? "mailType" : arg == "-c" ? "className"
                                                      : arg == "--fn" ? "fn" : nullptr;
        if (member) {
            if (++i >= argc)
                return Usage();
            options.erase(std::remove_if(options.begin(), options.end(),
                                         [&](const auto &o) { return std::strcmp(o.first, member) == 0; }),
                          options.end());
            options.emplace_back(member, argv[i]);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        return Usage();
    std::sort(options.begin(), options.end(),
              [](const auto &a, const auto &b) { return std::strcmp(a.first, b.first) < 0; });

    char dir[4096];
    if (BLIBCRootPath(kDbDir, dir, sizeof(dir)) < 0)
        return 1;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

    Db open;
    if (hxmnotifyDbOpen(&open.db) != 0) {
        std::fprintf(stderr, "braxhxmnotify: cannot open the desktop database\n");
        return 1;
    }
    sqlite3 *db = open.db;
    std::string content;
    if (!Message(db, options, positional[0], positional[1], positional[2], content)) {
        std::fprintf(stderr, "braxhxmnotify: %s\n", sqlite3_errmsg(db));
        return 1;
    }

    // One transaction, its write lock taken at the start, message and
    // entries together. Each statement is run (and retried while the
    // database is locked) on its own: a COMMIT refused for a reader leaves
    // the transaction open, and only that COMMIT is tried again. A statement
    // that fails for good rolls the whole transaction back.
    std::vector<std::string> statements;
    Sql add(sqlite3_mprintf("INSERT OR IGNORE INTO 'message' (message_content, message_counter) VALUES ('%q', 0);",
                            content.c_str()));
    if (!add.text)
        return 1;
    statements.emplace_back(add.text);
    for (unsigned uid : Uids(positional[0])) {
        Sql entry(sqlite3_mprintf("INSERT INTO 'hxmnotify' (uid, message_id) SELECT %u, message_id FROM 'message' "
                                  "WHERE message_content = '%q';",
                                  uid, content.c_str()));
        if (!entry.text)
            return 1;
        statements.emplace_back(entry.text);
    }

    // The entries are a display list: a power loss may cost the last ones,
    // so the write does not wait for the disk.
    sqlite3_exec(db, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    bool stored = hxmnotifyDbRunSql(db, "BEGIN IMMEDIATE;", nullptr, nullptr) == 0;
    if (stored) {
        for (const std::string &statement : statements)
            if (!(stored = hxmnotifyDbRunSql(db, statement.c_str(), nullptr, nullptr) == 0))
                break;
        if (stored)
            stored = hxmnotifyDbRunSql(db, "COMMIT;", nullptr, nullptr) == 0;
        if (!stored)
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return stored ? 0 : 1;
}
