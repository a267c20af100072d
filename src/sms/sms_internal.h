// Shared pieces of the SMS settings files: the file names, the settings and
// provider sections as plain C++ values, and the record builders.
#ifndef BRAX_SMS_INTERNAL_H
#define BRAX_SMS_INTERNAL_H

#include <string>

#include "braxsysnotify.h"
#include "common/raii.h"

namespace brax::sms {

constexpr const char *kConfFile = "/usr/brax/etc/braxsms.conf";
constexpr const char *kDefaultsFile = "/usr/brax/etc.defaults/braxsms.conf";

// The settings section as read (password in clear).
struct Conf {
    bool enabled = false;
    int interval = 0;
    std::string server, user, passwd, phone1Code, phone1Num, phone2Code, phone2Num, sender;
};

// One provider section as read.
struct Provider {
    int port = 0;
    bool needSSL = false;
    std::string name, sepChar, url, tmpl, reqMethod, reqHeader, reqParam, apiKey;
};

// Leading decimal digits of a setting (after an optional sign); no digits
// give 0, values beyond int are clamped.
int ParseDecimal(const char *sz);

// Creates the settings file when it is missing; false (logged with the
// caller's position) when that fails.
bool EnsureConfFile(const char *src, int line);

// Reads the settings section; false when it cannot be read (logged).
bool ReadConf(Conf &conf, bool v2);
// Reads a provider section; false when it cannot be read (logged).
bool ReadProvider(const char *szName, Provider &provider, bool v2);

enum class Found { Yes, No, Error };
// Reads the provider's section into *out from the settings file, else the
// defaults file; *fileUsed names the file it came from. A read error is
// logged with the caller's position.
Found ReadProviderSection(const char *szName, HashPtr &out, const char **fileUsed, const char *src,
                          int line);

// Writers shared by both versions (v2 false leaves the version-2 keys out),
// into the settings file or, while it is being made, into another file.
int WriteConf(const BRAXSMSCONF_V2 &conf, bool v2, const char *szFile = kConfFile);
int WriteProvider(const BRAXSMSPROVIDER_V2 &provider, const char *szOldName, bool v2,
                  const char *szFile = kConfFile);
// The settings section's pairs for the record, as WriteConf writes them;
// false when the password cannot be encrypted or read (logged).
bool ConfPairs(const BRAXSMSCONF_V2 &conf, bool v2, const char *szFile, HashPtr &out);

// API keys are kept in the settings file only as the platform's cipher text.
// Encrypts a key for storing; false when it cannot be (logged).
bool EncryptApiKey(const char *szApiKey, std::string &cipher);
// The key in clear into key; an empty value is no key. False when the value
// is no cipher text this unit can decrypt: it is never taken as the key.
bool DecryptApiKey(const char *szStored, std::string &key);

}  // namespace brax::sms

#endif
