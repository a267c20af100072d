// braxnotify desktop list: the desktop notifications stored for the web
// interface, oldest first.
#include <cstdio>
#include <string>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

int RunDesktop(const std::vector<std::string> &args);

const brax::cli::Command kDesktop{"desktop", "desktop list",
                                  "List the stored desktop notifications (entry id, user id, message)", RunDesktop};
brax::cli::Registrar reg{kDesktop};

constexpr const char *kDesktopDb = "/usr/brax/etc/hxmnotify.db";

int PrintRow(void *, int n, char **values, char **)
{
    if (n == 3)
        std::printf("%s\t%s\t%s\n", values[0] ? values[0] : "", values[1] ? values[1] : "",
                    brax::cli::MaskSecrets(values[2] ? values[2] : "").c_str());
    return 0;
}

int RunDesktop(const std::vector<std::string> &args)
{
    if (args.size() != 1 || args[0] != "list")
        return brax::cli::UsageError(kDesktop, "expected: desktop list");
    if (!BLIBCFileExist(kDesktopDb))
        return 0;
    sqlite3 *db = nullptr;
    int rc = hxmnotifyDbOpen(&db);
    if (rc == 0)
        rc = hxmnotifyDbRunSql(db,
                               "SELECT h._id, h.uid, m.message_content FROM 'hxmnotify' h JOIN 'message' m "
                               "ON h.message_id = m.message_id ORDER BY h._id;",
                               PrintRow, nullptr);
    hxmnotifyDbClose(db);
    return rc == 0 ? 0 : brax::cli::Fail("cannot read the desktop database");
}

}  // namespace
