// BRAXMailSet: a BRAXMAIL record into the SMTP settings file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/edge.h"
#include "common/log.h"
#include "common/raii.h"
#include "mail_internal.h"

namespace {

using namespace brax::mail;

// Encryption grows n bytes to 4 * ceil((n + 28) / 3) characters: 3041 password bytes give 4092,
// which fit with the terminator, while 3042 give 4096 and do not.
constexpr int kCipherSize = 4096;

bool Write(const char *szKey, const char *szValue)
{
    // Each call is its own atomic rewrite that adds or replaces one line. Success is 1, not 0, so
    // only a negative result counts as failure.
    return BLIBCFileSetKeyValue(BRAX_MAIL_CONF_FILE, szKey, szValue, BLIBC_KV_LINE_FORMAT) >= 0;
}

// A value other than the two named ones is stored as "yes", so an unknown type leaves
// authentication switched on.
const char *AuthWord(int authType)
{
    switch (authType) {
    case BRAX_MAIL_AUTH_NONE:
        return "no";
    case BRAX_MAIL_AUTH_OAUTH:
        return "google_oauth";
    default:
        return "yes";
    }
}

// Encrypts and writes the password. A cipher text longer than the reader
// takes (kValueSize - 1) counts as a failed encryption: it could be saved
// but never read back.
bool WritePassword(const char *szPassword)
{
    char cipher[kCipherSize] = {0};
    if (!BLIBCCryptSzEncrypt(szPassword, cipher, sizeof(cipher)) ||
        std::strlen(cipher) >= static_cast<size_t>(kValueSize)) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCCryptSzEncrypt failed");
        return false;
    }
    if (!Write(kKeyPassword, cipher)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth password.");
        return false;
    }
    return true;
}

bool WriteMails(const BRAXMAIL &m)
{
    int n = BRAXMailGetMailNum(&m);
    if (n < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXMailGetMailNum");
        return false;
    }
    char *joined = nullptr;
    // Captures the pointer by reference because BLIBCStrCat may move the string as it grows; the
    // last address is the one freed, on the error returns too.
    auto release = brax::OnScopeExit([&] { std::free(joined); });
    for (int i = 0; i < n; ++i) {
        char addr[BRAX_MAIL_ADDR_MAX + 1];
        // An address that is empty or cannot be read is left out, and the rest of the list is
        // still saved.
        if (BRAXMailGetMailByIndex(&m, i, addr, sizeof(addr)) <= 0)
            continue;
        if (BLIBCStrCat(&joined, addr) < 0 || BLIBCStrCat(&joined, ";") < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat faield. %d", BLIBCErrGet());
            return false;
        }
    }
    // Each address was added with a separator after it, so the last one is cut: "A;B;" becomes
    // "A;B".
    if (joined && *joined)
        joined[std::strlen(joined) - 1] = '\0';
    // The reader takes kMailsSize - 1 characters: a longer list could be
    // saved but never read back whole.
    size_t length = joined ? std::strlen(joined) : 0;
    if (length >= static_cast<size_t>(kMailsSize)) {
        BRAX_LOG(LOG_ERR, "%s:%d The mail list is too long to be read back (%zu > %d characters).", length,
                 kMailsSize - 1);
        return false;
    }
    // With no addresses an empty value is written, which clears a list saved earlier.
    if (!Write(kKeyMails, joined ? joined : "")) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to save SMTP mail.");
        return false;
    }
    return true;
}

// Stops at the first failure. Keys written before it stay in the file, so a failed call can leave
// old and new settings mixed. A null text field keeps the stored value, while an empty string
// overwrites it.
bool WriteAll(const BRAXMAIL &m)
{
    if (m.szServer && !Write(kKeyServer, m.szServer)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP server.");
        return false;
    }
    if (!Write(kKeyPort, std::to_string(m.port == 0 ? kDefaultPort : m.port).c_str())) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP port.");
        return false;
    }
    if (!Write(kKeyAuth, AuthWord(m.authType))) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth.");
        return false;
    }
    if (m.szUser && !Write(kKeyUser, m.szUser)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth user.");
        return false;
    }
    // With OAuth the password is skipped even when given, and the stored one stays as it was.
    // WritePassword logs its own failures, as WriteMails does below.
    if (m.szPassword && m.authType != BRAX_MAIL_AUTH_OAUTH && !WritePassword(m.szPassword))
        return false;
    if (!Write(kKeySSL, m.useSSL ? "yes" : "no")) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP SSL.");
        return false;
    }
    if (!WriteMails(m))
        return false;
    if (m.szSubjectPrefix && !Write(kKeySubjectPrefix, m.szSubjectPrefix)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save notification mail subject prefix.");
        return false;
    }
    if (m.szFromName && !Write(kKeyFromName, m.szFromName)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP from_name.");
        return false;
    }
    if (m.szFromMail && !Write(kKeyFromMail, m.szFromMail)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP from_mail.");
        return false;
    }
    return true;
}

// Turns the writers' true or false into the 0 or -1 of the C interface; a null record is refused
// before a key is written.
int MailSet(const BRAXMAIL *pMail)
{
    if (!pMail) {
        BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
        return -1;
    }
    return WriteAll(*pMail) ? 0 : -1;
}

}  // namespace

extern "C" int BRAXMailSet(const BRAXMAIL *pMail)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return MailSet(pMail); });
}
