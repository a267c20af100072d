// BRAXMailGet: the SMTP settings file into a BRAXMAIL record.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/secrets.h"
#include "mail_internal.h"

namespace {

using namespace brax::mail;

// Reads the mail settings key by key into a BRAXMAIL whose strings are heap copies. MailGet zeroes
// the record and Fill reads in a fixed order; the first failure ends the read and frees what was
// stored, while a missing sender name or address only becomes empty. The password is decrypted on
// the way, either from the settings file or, for OAuth, from a token file read after a refresh
// program has run. The recipients are split into the record's list, with the first two also kept
// as strings.
constexpr const char *kRefreshTool = "/usr/brax/bin/notification_refresh_token";
constexpr const char *kTokenFile = "/tmp/braxsmtpoauth.conf";
constexpr const char *kKeyToken = "smtp_access_token";
constexpr int kClearSize = 4097;
constexpr int kSplitListSize = 4096;

// Does not free the old value, so the field must own nothing yet. This holds because MailGet
// zeroes the record and Fill stores each field once.
bool Store(char *&field, const std::string &value)
{
    field = strdup(value.c_str());
    if (!field)
        BRAX_LOG(LOG_ERR, "%s:%d alloc memory failed. %m");
    return field != nullptr;
}

int ParsePort(const std::string &v)
{
    char *end = nullptr;
    // strtol sets errno only on failure; a value left from earlier would make a good port look
    // like an overflow.
    errno = 0;
    long port = std::strtol(v.c_str(), &end, 10);
    // "587" gives 587, while "", "0" and "25x" give kDefaultPort. The INT32 limits keep the cast
    // to int from changing the value.
    if (v.empty() || *end || errno || port == 0 || port < INT32_MIN || port > INT32_MAX)
        return kDefaultPort;
    return static_cast<int>(port);
}

// Case does not matter, and an unknown value means no authentication.
int ParseAuth(const std::string &v)
{
    if (strcasecmp(v.c_str(), "yes") == 0)
        return BRAX_MAIL_AUTH_PASSWORD;
    if (strcasecmp(v.c_str(), "google_oauth") == 0)
        return BRAX_MAIL_AUTH_OAUTH;
    return BRAX_MAIL_AUTH_NONE;
}

void EnsureConfFile()
{
    // Must run before Fill reads its first key, so that a system without a settings file starts
    // from the defaults.
    if (BLIBCFileExist(BRAX_MAIL_CONF_FILE))
        return;
    brax::CopyFile(BRAX_MAIL_DEFAULT_CONF_FILE, BRAX_MAIL_CONF_FILE);
}

// The token file sits in the world-writable /tmp: only a regular file of
// this user or root that nobody else can change is read, never a planted
// link (the sticky /tmp keeps such a file from being swapped afterwards).
bool TokenFileTrusted()
{
    struct stat st;
    if (lstat(brax::Path(kTokenFile).c_str(), &st) != 0)
        return false;
    // A link count of 1 also refuses a second hard link to some other file.
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The encrypted OAuth access token; "" when it cannot be had.
std::string ReadAccessToken()
{
    // When the refresh fails, a token file left from earlier is not used.
    if (BLIBCExec(kRefreshTool, static_cast<char *>(nullptr)) != 0) {
        BLIBCLog(LOG_ERR, "Failed to exec update access token command.");
        return std::string();
    }
    std::string token;
    if (!TokenFileTrusted() || !ReadKey(kTokenFile, kKeyToken, token)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get access token.");
        return std::string();
    }
    return token;
}

// The stored recipients, at most kMailsSize - 1 characters. A longer value
// is cut before the address that does not fit whole, so that no truncated
// address is taken for a recipient.
bool ReadMails(std::string &out)
{
    // The size leaves room for one character beyond max, so a value that is too long can be told
    // from one that just fits.
    if (!ReadKey(BRAX_MAIL_CONF_FILE, kKeyMails, out, kMailsSize + 1))
        return false;
    const size_t max = kMailsSize - 1;
    if (out.size() > max) {
        // With ';' as separator and max 7, "a@b;c@d;" is cut right at a separator and keeps both
        // addresses, while "a@b;c@dd" falls back to "a@b". A single address that is too long
        // leaves nothing.
        bool cutAtSeparator = out[max] == kMailSeparator;
        out.resize(max);
        if (!cutAtSeparator) {
            size_t sep = out.rfind(kMailSeparator);
            out.resize(sep == std::string::npos ? 0 : sep);
        }
    }
    return true;
}

bool FillPassword(BRAXMAIL &m)
{
    std::string cipher;
    if (m.authType == BRAX_MAIL_AUTH_OAUTH) {
        cipher = ReadAccessToken();
    } else if (!ReadKey(BRAX_MAIL_CONF_FILE, kKeyPassword, cipher)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP auth pass.");
        return false;
    }
    std::vector<char> clear(kClearSize, '\0');
    auto wipe = brax::OnScopeExit([&] { explicit_bzero(clear.data(), clear.size()); });
    if (!BLIBCCryptSzDecrypt(cipher.c_str(), clear.data(), kClearSize)) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCCryptSzDecrypt failed");
        return false;
    }
    brax::NoteMailAccount(m.szUser ? m.szUser : "", clear.data());
    return Store(m.szPassword, clear.data());
}

bool FillMailList(BRAXMAIL &m)
{
    std::string mails;
    if (!ReadMails(mails)) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get SMTP mails.");
        return false;
    }
    brax::ListPtr pieces(BLIBCSzListAlloc(kSplitListSize));
    if (!pieces) {
        BRAX_LOG(LOG_ERR, "%s:%d alloc memory failed. %m");
        return false;
    }
    // No recipients is a valid setting: pMailList, szMail1 and szMail2 stay null.
    if (mails.empty())
        return true;
    // BLIBCStrSep takes the address of the list pointer and so can change it. The smart pointer
    // gives the list up for the call and then owns whatever comes back.
    SzList *raw = pieces.release();
    int n = BLIBCStrSep(mails.c_str(), ";", &raw);
    pieces.reset(raw);
    n = n > 0 ? n : 0;
    // The extra null ends the array and keeps data() from being null when n is 0, which
    // SetMailList would refuse. The items point into pieces, which must outlive them.
    std::vector<const char *> items(static_cast<size_t>(n) + 1, nullptr);
    for (int i = 0; i < n; ++i)
        items[static_cast<size_t>(i)] = BLIBCSzListGet(pieces.get(), i);
    // The result is ignored, so one bad or repeated address does not fail the whole read. The two
    // strings come from the raw pieces: "a@b;a@b" gives one list entry, but both szMail1 and
    // szMail2 are set.
    BRAXMailSetMailList(&m, items.data(), n);
    return Store(m.szMail1, n > 0 ? items[0] : "") && Store(m.szMail2, n > 1 ? items[1] : "");
}

bool Fill(BRAXMAIL &m)
{
    EnsureConfFile();
    const char *file = BRAX_MAIL_CONF_FILE;
    std::string v;
    if (!ReadKey(file, kKeyServer, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP server setting.");
        return false;
    }
    if (!Store(m.szServer, v))
        return false;
    if (!ReadKey(file, kKeyPort, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP port setting.");
        return false;
    }
    m.port = ParsePort(v);
    if (!ReadKey(file, kKeyAuth, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP auth setting.");
        return false;
    }
    m.authType = ParseAuth(v);
    if (!ReadKey(file, kKeyUser, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP auth user.");
        return false;
    }
    // FillPassword chooses its source by authType, so it must follow ParseAuth. It runs with
    // authentication off as well, and a missing password key then still fails the read.
    if (!Store(m.szUser, v) || !FillPassword(m))
        return false;
    if (!ReadKey(file, kKeySSL, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get SMTP SSL setting.");
        return false;
    }
    m.useSSL = strcasecmp(v.c_str(), "yes") == 0;
    if (!FillMailList(m))
        return false;
    if (!ReadKey(file, kKeySubjectPrefix, v)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to get notification mail subject prefix.");
        return false;
    }
    if (!Store(m.szSubjectPrefix, v))
        return false;
    // ReadKey leaves v alone on failure, so without the clear the subject prefix would become the
    // sender name.
    if (!ReadKey(file, kKeyFromName, v))
        v.clear();
    if (!Store(m.szFromName, v))
        return false;
    if (!ReadKey(file, kKeyFromMail, v))
        v.clear();
    return Store(m.szFromMail, v);
}

int MailGet(BRAXMAIL *pMail)
{
    if (!pMail) {
        BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
        return -1;
    }
    // Needed before anything can fail, since BRAXMailFree would otherwise free stray pointers.
    // Strings the record already held are not released here; the caller must have freed them.
    std::memset(pMail, 0, sizeof(*pMail));
    if (Fill(*pMail))
        return 0;
    BRAXMailFree(pMail);
    return -1;
}

}  // namespace

// False leaves out untouched, and a key with an empty value is a success. size counts the
// terminating null.
bool brax::mail::ReadKey(const char *szFile, const char *szKey, std::string &out, int size)
{
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    int rc = BLIBCFileGetKeyValue(szFile, szKey, buf.data(), size);
    if (rc < 0)
        return false;
    out = rc > 0 ? buf.data() : "";
    return true;
}

extern "C" int BRAXMailGet(BRAXMAIL *pMail)
{
    int rc = brax::Edge(-1, BRAX_HERE, __func__, [&] { return MailGet(pMail); });
    // An exception out of Fill skips the cleanup in MailGet, so it is done here too. After an
    // ordinary failure this second call finds only null pointers.
    if (rc != 0 && pMail)
        BRAXMailFree(pMail);
    return rc;
}
