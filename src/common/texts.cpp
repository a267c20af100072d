/*
 * Turns a texts directory and a language into the path of a strings file, and reads the language
 * from the info file, falling back to a default.
 */
#include "common/texts.h"

#include <cstdio>
#include <cstring>

#include "braxplatform.h"
#include "common/log.h"
#include "common/names.h"

namespace brax {
namespace {

constexpr int kPathSize = 4096;
constexpr int kLangSize = 8;

}  // namespace

bool TextsFile(const char *szDir, const char *szLang, std::string &file, std::string &dir)
{
    char name[kPathSize];
    int n;
    if (!szDir) {
        n = std::snprintf(name, sizeof(name), "%s%s/mails", kCachedTextsDir, szLang);
        dir = kCachedTextsDir;
        // The length test comes first so that a cut name is never looked up; n then stays too
        // large and the check below fails the call.
        if (n < static_cast<int>(sizeof(name)) && !BLIBCFileExist(name)) {
            n = std::snprintf(name, sizeof(name), "%s%s/mails", kBuiltinTextsDir, szLang);
            dir = kBuiltinTextsDir;
        }
    } else if (std::strcmp(szDir, kCustomContentDir) == 0) {
        n = std::snprintf(name, sizeof(name), "%s/mails", szDir);
        dir = szDir;
    } else {
        n = std::snprintf(name, sizeof(name), "%s/%s/mails", szDir, szLang);
        dir = szDir;
    }
    // snprintf returns the length the whole name needs, so 4095 still fits and 4096 was cut. On
    // failure dir is already set but file is untouched.
    if (n < 0 || n >= static_cast<int>(sizeof(name))) {
        BRAX_LOG(LOG_ERR, "%s:%d The text file name of %s is too long", szDir ? szDir : szLang);
        return false;
    }
    file = name;
    return true;
}

std::string MailLang()
{
    char lang[kLangSize] = "";
    if (BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "maillang", lang, sizeof(lang)) <= 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. braxerr=[0x%04X]", BLIBCErrGet());
        return kDefaultLang;
    }
    return std::strcmp(lang, "def") == 0 ? kDefaultLang : lang;
}

}  // namespace brax
