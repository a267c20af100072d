// BRAXMailSMTPErrorCallBack: where the SMTP library's failure text goes.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/secrets.h"
#include "mail_internal.h"

namespace {

constexpr const char *kErrorFileFormat = "/tmp/braxsmtp_errmsg.%d";
constexpr const char *kErrorKey = "smtp_err_msg";
constexpr const char *kErrorLineFormat = "%s=\"%s\"";
constexpr const char *kFallbackCodepage = "chs";
constexpr unsigned int kEventMailNotSent = 0x11100800;
constexpr int kErrMailNotSent = 0xf300;

// The error file lies in the shared /tmp: it is written only when it is a
// regular file of the calling user (which nobody else can swap in a sticky
// /tmp), never through a link planted at its name.
bool ErrorFileOurs(const char *szPath)
{
    struct stat st;
    if (lstat(brax::Path(szPath).c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

void ErrorCallBack(const char *szError)
{
    std::string text = szError ? szError : "";
    if (!BLIBCUnicodeIsUTF8(text.c_str())) {
        std::vector<char> utf8(text.size() * 3 + 1, '\0');
        int cp = BLIBCCodepageValueParse(kFallbackCodepage);
        if (BLIBCUnicodeStrCPToUTF8(cp, text.c_str(), utf8.data(), static_cast<int>(utf8.size())) > 0 &&
            utf8[0] != '\0')
            text = utf8.data();
    }
    // The server's reply may quote the AUTH exchange: masked before it is
    // stored, sent to the event log or logged.
    text = brax::MaskSecrets(text);
    char path[64];
    std::snprintf(path, sizeof(path), kErrorFileFormat, static_cast<int>(getpid()));
    if (ErrorFileOurs(path) && BLIBCFileSetKeyValue(path, kErrorKey, text.c_str(), kErrorLineFormat) < 0)
        BRAX_LOG(LOG_ERR, "%s (%d) BLIBCFileSetKeyValue failed.");
    BRAXLogSet1(1, 3, kEventMailNotSent, text.c_str(), "", "", "");
    BRAX_LOG(LOG_ERR, "%s (%d) Failed to send email. (%s)", text.c_str());
    BRAX_ERR_SET(kErrMailNotSent);
}

}  // namespace

extern "C" void BRAXMailSMTPErrorCallBack(const char *szError)
{
    brax::EdgeVoid(BRAX_HERE, __func__, [&] { ErrorCallBack(szError); });
}
