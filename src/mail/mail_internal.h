// Pieces shared by the mail settings reader, writer and list handling.
#ifndef BRAX_MAIL_INTERNAL_H
#define BRAX_MAIL_INTERNAL_H

#include <string>
#include <vector>

#include "braxsysnotify.h"

struct BRAXMAILLIST {
    std::vector<std::string> entries;
};

namespace brax::mail {

// Keys of the SMTP settings file.
inline constexpr const char *kKeyServer = "eventsmtp";
inline constexpr const char *kKeyPort = "eventport";
inline constexpr const char *kKeyAuth = "eventauth";
inline constexpr const char *kKeyUser = "eventuser";
inline constexpr const char *kKeyPassword = "eventpasscrypted";
inline constexpr const char *kKeySSL = "eventusessl";
inline constexpr const char *kKeyMails = "eventmails";
inline constexpr const char *kKeySubjectPrefix = "eventsubjectprefix";
inline constexpr const char *kKeyFromName = "smtp_from_name";
inline constexpr const char *kKeyFromMail = "smtp_from_mail";

inline constexpr int kDefaultPort = 25;
inline constexpr char kMailSeparator = ';';
// Every value is read into this many bytes, the recipients into kMailsSize.
inline constexpr int kValueSize = 512;
inline constexpr int kMailsSize = 3210;

}  // namespace brax::mail

#endif
