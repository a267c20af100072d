// Appliance names that several subsystems use: the texts directories, the
// customized content, the relayed tag, the mail type parameter and the
// fall-back language.
#ifndef BRAX_COMMON_NAMES_H
#define BRAX_COMMON_NAMES_H

namespace brax {

inline constexpr const char *kCachedTextsDir = "/var/cache/texts/";
inline constexpr const char *kBuiltinTextsDir = "/usr/brax/braxman/webman/texts/";
inline constexpr const char *kCustomContentDir = "/usr/brax/etc/notification/";
inline constexpr const char *kCustomContentFile = "/usr/brax/etc/notification/mails";
// A notification that arrives from the central management relay.
inline constexpr const char *kRelayingTag = "cms_relaying_tag";
inline constexpr const char *kMailTypeKey = "MAIL_TYPE";
inline constexpr const char *kDefaultLang = "enu";

}  // namespace brax

#endif
