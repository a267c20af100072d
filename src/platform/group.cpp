// Groups, application privileges and user preference directories.
//
// /usr/brax/etc/platform/groups lists groups as name="member,member,...";
// a group found there (name compared without regard to case) is taken from
// the file, any other from the system's group database. The administrators
// group is "administrators".
// /usr/brax/etc/platform/app_privileges grants application privileges, one a
// line: "user appid [priv]" (no priv or "*": every privilege).
// A user's preference directory is /usr/brax/var/preference/<user> when it exists.
#include "braxplatform.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>

#include "svcconf.h"

namespace {

const char kGroupsFile[] = "groups";
const char kAppPrivFile[] = "app_privileges";
const char kAdminGroup[] = "administrators";
// Ends in a slash because the user name is appended directly.
const char kPreferenceRoot[] = "/usr/brax/var/preference/";

struct Group {
    std::string name;
    std::vector<std::string> members;
    // Tells IsAdmin whether the member list is final or the system database may add to it.
    bool fromFile = false;
};

// Blank items are dropped: "ann, ,bob," gives ann and bob.
std::vector<std::string> SplitMembers(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = brax::svc::Trim(item);
        if (!item.empty())
            out.push_back(item);
    }
    return out;
}

bool FileGroup(const std::string &name, Group &group)
{
    brax::svc::Pairs pairs;
    if (!brax::svc::ReadPairs(brax::svc::ConfPath(kGroupsFile), pairs))
        return false;
    // The first matching entry wins. A group listed with no members still counts as found, which
    // keeps LookupGroup from turning to the system group of that name.
    for (const auto &p : pairs) {
        if (strcasecmp(p.first.c_str(), name.c_str()) != 0)
            continue;
        group.name = p.first;
        group.members = SplitMembers(p.second);
        group.fromFile = true;
        return true;
    }
    return false;
}

// Fills gid only on success and only if the caller passed a pointer.
bool SystemGroup(const std::string &name, Group &group, gid_t *gid)
{
    std::vector<char> buf(4096);
    struct group gr {}, *found = nullptr;
    int rc;
    // ERANGE means the buffer is too small for the entry, so it doubles from 4096 bytes until it
    // reaches 16 MiB, which bounds the retries.
    while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found)
        return false;
    // gr points into buf, so name and members are copied out before buf goes away.
    group.name = gr.gr_name;
    group.members.clear();
    for (char **m = gr.gr_mem; m && *m; ++m)
        group.members.push_back(*m);
    if (gid)
        *gid = gr.gr_gid;
    return true;
}

// "@name" and "name" both name the group.
bool LookupGroup(const char *szGroup, Group &group, gid_t *gid = nullptr)
{
    // Just one "@" is removed, and "@" alone names no group. szGroup must not be null; callers
    // check that first.
    std::string name = szGroup[0] == '@' ? szGroup + 1 : szGroup;
    if (name.empty())
        return false;
    // The file is asked first and hides a system group of the same name. A file group leaves gid
    // untouched.
    return FileGroup(name, group) || SystemGroup(name, group, gid);
}

bool Contains(const std::vector<std::string> &list, const std::string &item)
{
    for (const std::string &s : list)
        if (s == item)
            return true;
    return false;
}

// Membership through the system database: supplementary and primary groups.
bool SystemMember(const char *szUser, gid_t gid)
{
    std::vector<char> buf(4096);
    struct passwd pw {}, *found = nullptr;
    int rc;
    while ((rc = ::getpwnam_r(szUser, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 24))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found)
        return false;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(szUser, pw.pw_gid, groups.data(), &n) < 0) {
        // When the array is too small, getgrouplist puts the needed count in n: with 100 groups, n
        // becomes 100 and the retry has room. If n did not grow, the failure has another cause and
        // retrying would loop forever.
        if (n <= static_cast<int>(groups.size()))
            return false;
        groups.resize(static_cast<size_t>(n));
    }
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

int IsAdmin(const char *szUser)
{
    if (!szUser || !*szUser)
        return 0;
    Group admins;
    gid_t gid = 0;
    if (!LookupGroup(kAdminGroup, admins, &gid))
        return 0;
    // User names are compared exactly, unlike group names from the file.
    if (Contains(admins.members, szUser))
        return 1;
    // A system group's member list omits users who have it only as their primary group, hence the
    // second check. For a file group gid is still 0, so without the fromFile test members of group
    // 0 would pass as administrators.
    return !admins.fromFile && SystemMember(szUser, gid) ? 1 : 0;
}

int AppPrivHas(const char *szUser, const char *szAppId, const char *szPriv)
{
    BRAX_CHECK_ARG(szUser != nullptr && szAppId != nullptr, -1);
    std::vector<std::string> lines;
    // If the file can't be read, no privilege is granted.
    if (!brax::svc::ReadLines(brax::svc::ConfPath(kAppPrivFile), lines))
        return 0;
    for (const std::string &line : lines) {
        std::vector<std::string> w = brax::svc::Words(line);
        if (w.size() < 2 || w[0] != szUser || w[1] != szAppId)
            continue;
        // The size test must come first, as a two-word line has no w[2]. A null szPriv asks for
        // any grant: "bob app1 read" satisfies it, and also "read", but not "write".
        if (w.size() == 2 || w[2] == "*" || !szPriv || w[2] == szPriv)
            return 1;
    }
    return 0;
}

// Gives the name as its source spells it: "@Administrators" yields "administrators" if the file
// has it so.
int RealNameGet(const char *szGroup, char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szGroup != nullptr && szBuf != nullptr && cbBuf > 0, -1);
    Group group;
    if (!LookupGroup(szGroup, group)) {
        BRAX_LOG(LOG_ERR, "%s:%d No such group [%s]", szGroup);
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return -1;
    }
    // Equal sizes are refused too, since the NUL needs a byte.
    if (group.name.size() >= static_cast<size_t>(cbBuf)) {
        BRAX_LOG(LOG_ERR, "%s:%d Group name too long [%s]", group.name.c_str());
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    brax::svc::CopyOut(group.name, szBuf, cbBuf);
    return 0;
}

// Appends to a list the caller has already created. If a push fails, the members pushed before it
// stay in the list.
int ListMember(const char *szGroup, SzList **ppList)
{
    BRAX_CHECK_ARG(szGroup != nullptr && ppList != nullptr && *ppList != nullptr, -1);
    Group group;
    if (!LookupGroup(szGroup, group)) {
        BRAX_LOG(LOG_ERR, "%s:%d No such group [%s]", szGroup);
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return -1;
    }
    for (const std::string &m : group.members)
        if (BLIBCSzListPush(ppList, m.c_str()) < 0)
            return -1;
    // Counts the group's members, not the entries in the list, which may have held some before.
    // Users who have a system group only as their primary group are not included.
    return static_cast<int>(group.members.size());
}

// A user name is one path component: never empty, ".", ".." or with a slash.
bool PlainName(const char *szUser)
{
    // Keeps the path built from the name directly below the preference root; ".." would otherwise
    // lead to its parent.
    return *szUser && std::strchr(szUser, '/') == nullptr && std::strcmp(szUser, ".") != 0 &&
           std::strcmp(szUser, "..") != 0;
}

int PreferenceDirGet(const char *szUser, char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szUser != nullptr && szBuf != nullptr && cbBuf > 0, -1);
    if (!PlainName(szUser)) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad user name [%s]", szUser);
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    std::string dir = std::string(kPreferenceRoot) + szUser;
    struct stat st {};
    // The check uses the rooted path, while the caller receives the plain one. stat follows links,
    // so a link to a directory is accepted.
    if (::stat(blibc::Rooted(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        BRAX_LOG(LOG_DEBUG, "%s:%d No preference directory for [%s]", szUser);
        BRAX_ERR_SET(BLIBC_ERR_ROW_NOT_FOUND);
        return -1;
    }
    // For "bob" the path has 28 characters, so cbBuf must be at least 29.
    if (dir.size() >= static_cast<size_t>(cbBuf)) {
        BRAX_LOG(LOG_ERR, "%s:%d Preference directory too long [%s]", dir.c_str());
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    brax::svc::CopyOut(dir, szBuf, cbBuf);
    return 0;
}

}  // namespace

extern "C" {

// Null or empty names give 0 rather than an error, and flags doesn't affect the answer.
int BLIBGroupIsAdminGroupMem(const char *szUser, int flags)
{
    (void)flags;
    return brax::svc::Guard(0, __func__, [&] { return IsAdmin(szUser); });
}

// Returns 1 if granted, 0 if not and -1 for null arguments, so callers must compare with 1 rather
// than test for nonzero.
int BLIBAppPrivUserHas(const char *szUser, const char *szAppId, const char *szPriv)
{
    return brax::svc::Guard(-1, __func__, [&] { return AppPrivHas(szUser, szAppId, szPriv); });
}

int BLIBGroupRealNameGet(const char *szGroup, char *szBuf, int cbBuf)
{
    return brax::svc::Guard(-1, __func__, [&] { return RealNameGet(szGroup, szBuf, cbBuf); });
}

int BRAXGroupListMember(const char *szGroup, SzList **ppList)
{
    return brax::svc::Guard(-1, __func__, [&] { return ListMember(szGroup, ppList); });
}

int BRAXUserPreferenceDirGet(const char *szUser, char *szBuf, int cbBuf)
{
    return brax::svc::Guard(-1, __func__, [&] { return PreferenceDirGet(szUser, szBuf, cbBuf); });
}

}  // extern "C"
