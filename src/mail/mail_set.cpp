// BRAXMailSet: a BRAXMAIL record into the SMTP settings file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/raii.h"
#include "mail_internal.h"

namespace {

using namespace brax::mail;

// Encryption grows n bytes to 4 * ceil((n + 28) / 3) characters: 3041 password bytes give 4092,
// which fit with the terminator, while 3042 give 4096 and do not.
constexpr int kCipherSize = 4096;

// The settings as they are to be written, in the file's order: put into the
// file in one replacement, so readers and other writers see all of them or
// none.
class Pairs {
public:
    Pairs() : hash_(BLIBCSzHashAlloc(64)) {}
    bool Put(const char *szKey, const char *szValue)
    {
        if (!hash_)
            return false;
        SzHash *raw = hash_.release();
        const int rc = BLIBCSzHashSetValue(&raw, szKey, szValue);
        hash_.reset(raw);
        return rc >= 0;
    }
    const SzHash *get() const { return hash_.get(); }

private:
    brax::HashPtr hash_;
};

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

// Encrypts the password into the pairs. A cipher text longer than the reader
// takes (kValueSize - 1) counts as a failed encryption: it could be saved
// but never read back.
bool PutPassword(Pairs &pairs, const char *szPassword)
{
    char cipher[kCipherSize] = {0};
    if (!BLIBCCryptSzEncrypt(szPassword, cipher, sizeof(cipher)) ||
        std::strlen(cipher) >= static_cast<size_t>(kValueSize)) {
        BRAX_LOG(LOG_ERR, "%s:%d BLIBCCryptSzEncrypt failed");
        return false;
    }
    const bool put = pairs.Put(kKeyPassword, cipher);
    ::explicit_bzero(cipher, sizeof(cipher));
    if (!put) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth password.");
        return false;
    }
    return true;
}

bool PutMails(Pairs &pairs, const BRAXMAIL &m)
{
    int n = BRAXMailGetMailNum(&m);
    if (n < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to BRAXMailGetMailNum");
        return false;
    }
    char *joined = nullptr;
    auto release = brax::OnScopeExit([&] { std::free(joined); });
    for (int i = 0; i < n; ++i) {
        char addr[BRAX_MAIL_ADDR_MAX + 1];
        if (BRAXMailGetMailByIndex(&m, i, addr, sizeof(addr)) <= 0)
            continue;
        if (BLIBCStrCat(&joined, addr) < 0 || BLIBCStrCat(&joined, ";") < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d BLIBCStrCat faield. %d", BLIBCErrGet());
            return false;
        }
    }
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
    if (!pairs.Put(kKeyMails, joined ? joined : "")) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to save SMTP mail.");
        return false;
    }
    return true;
}

bool PutAll(Pairs &pairs, const BRAXMAIL &m)
{
    if (m.szServer && !pairs.Put(kKeyServer, m.szServer)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP server.");
        return false;
    }
    if (!pairs.Put(kKeyPort, std::to_string(m.port == 0 ? kDefaultPort : m.port).c_str())) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP port.");
        return false;
    }
    if (!pairs.Put(kKeyAuth, AuthWord(m.authType))) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth.");
        return false;
    }
    if (m.szUser && !pairs.Put(kKeyUser, m.szUser)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP auth user.");
        return false;
    }
    if (m.szPassword && m.authType != BRAX_MAIL_AUTH_OAUTH && !PutPassword(pairs, m.szPassword))
        return false;
    if (!pairs.Put(kKeySSL, m.useSSL ? "yes" : "no")) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP SSL.");
        return false;
    }
    if (!PutMails(pairs, m))
        return false;
    if (m.szSubjectPrefix && !pairs.Put(kKeySubjectPrefix, m.szSubjectPrefix)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save notification mail subject prefix.");
        return false;
    }
    if (m.szFromName && !pairs.Put(kKeyFromName, m.szFromName)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP from_name.");
        return false;
    }
    if (m.szFromMail && !pairs.Put(kKeyFromMail, m.szFromMail)) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP from_mail.");
        return false;
    }
    return true;
}

int MailSet(const BRAXMAIL *pMail)
{
    if (!pMail) {
        BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
        return -1;
    }
    Pairs pairs;
    if (!PutAll(pairs, *pMail))
        return -1;
    brax::SettingsLock lock(BRAX_MAIL_CONF_FILE);
    if (!lock.ok())
        return -1;
    if (BLIBCFileSetPair(BRAX_MAIL_CONF_FILE, pairs.get()) < 0) {
        BRAX_LOG(LOG_ERR, "%s (%d) Failed to save SMTP settings to %s. [0x%04X]", BRAX_MAIL_CONF_FILE, BLIBCErrGet());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int BRAXMailSet(const BRAXMAIL *pMail)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return MailSet(pMail); });
}
