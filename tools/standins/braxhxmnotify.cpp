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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pwd.h>
#include <sqlite3.h>

#include <json/json.h>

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

}  // namespace

int main(int argc, char **argv)
{
    Json::Value message(Json::objectValue);
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *member = arg == "-e" ? "htmlEncode" : arg == "-p" ? "mailType" : arg == "-c" ? "className"
                                                      : arg == "--fn" ? "fn" : nullptr;
        if (member) {
            if (++i >= argc)
                return Usage();
            if (arg == "-e")
                message[member] = std::strcmp(argv[i], "false") != 0;
            else
                message[member] = argv[i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        return Usage();
    message["target"] = positional[0];
    message["tag"] = positional[1];
    Json::Value params;
    Json::CharReaderBuilder rb;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    const std::string &text = positional[2];
    if (reader->parse(text.data(), text.data() + text.size(), &params, &errs))
        message["params"] = params;
    else
        message["params"] = text;
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    const std::string content = Json::writeString(wb, message);

    char dir[4096];
    if (BLIBCRootPath(kDbDir, dir, sizeof(dir)) < 0)
        return 1;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);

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

    sqlite3 *db = nullptr;
    if (hxmnotifyDbOpen(&db) != 0) {
        std::fprintf(stderr, "braxhxmnotify: cannot open the desktop database\n");
        hxmnotifyDbClose(db);
        return 1;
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
    hxmnotifyDbClose(db);
    return stored ? 0 : 1;
}
