// Creating the SMS settings file with the built-in provider catalogue, or
// completing an existing one.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/edge.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/path.h"
#include "sms_internal.h"

namespace brax::sms {

namespace {

struct BuiltinProvider {
    const char *name;
    const char *reqMethod;
    const char *reqHeader;
    const char *reqParam;
    const char *sepChar;
    const char *tmpl;
    const char *url;
};

// The providers every new settings file starts with, at their published
// HTTPS endpoints; the url is a sample request with example values.
const BuiltinProvider kBuiltins[] = {
    {"clickatell", "get", "", "", " ",
     "https://api.clickatell.com/http/sendmsg?user=@@USER@@&password=@@PASS@@&api_id=5907761&to=@@PHONE@@"
     "&text=@@TEXT@@",
     "https://api.clickatell.com/http/sendmsg?user=TestUser&password=DemoPhrase12&api_id=5907761"
     "&to=886123456789&text=Hello world"},
    {"clickatell-2017", "get", "", "", "+",
     "https://platform.clickatell.com/messages/http/send?apiKey=@@APIKEY@@&to=@@PHONE@@&content=@@TEXT@@",
     "https://platform.clickatell.com/messages/http/send?apiKey=APIKEY&to=phoneNumber&content=Hello world"},
    {"SendinBlue-v3", "post", "api-key:@@APIKEY@@\r",
     "{\"sender\":\"@@SENDER@@\",\"recipient\":\"@@PHONE@@\",\"content\":\"@@TEXT@@\"}", " ",
     "https://api.sendinblue.com/v3/transactionalSMS/sms", "https://api.sendinblue.com/v3/transactionalSMS/sms"},
};

constexpr const char *kConfDir = "/usr/brax/etc/";

BRAXSMSCONF_V2 DefaultConf()
{
    static char empty[] = "";
    static char server[] = "clickatell";
    return BRAXSMSCONF_V2{0, 0, server, empty, empty, empty, empty, empty, empty, empty};
}

BRAXSMSPROVIDER_V2 DefaultProvider(const BuiltinProvider &b)
{
    static char empty[] = "";
    return BRAXSMSPROVIDER_V2{443,
                              1,
                              const_cast<char *>(b.name),
                              const_cast<char *>(b.sepChar),
                              const_cast<char *>(b.url),
                              const_cast<char *>(b.tmpl),
                              const_cast<char *>(b.reqMethod),
                              const_cast<char *>(b.reqHeader),
                              const_cast<char *>(b.reqParam),
                              empty};
}

enum class Step { Ok, ConfFailed, ProviderFailed };

// Logs a failed step of the creation; 0 or -1.
int Report(Step step)
{
    if (step == Step::ConfFailed)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS config");
    else if (step == Step::ProviderFailed)
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS provider config");
    return step == Step::Ok ? 0 : -1;
}

// Writes the whole default file (settings and built-in providers) to szFile.
Step WriteDefaults(const char *szFile)
{
    if (WriteConf(DefaultConf(), true, szFile) < 0)
        return Step::ConfFailed;
    for (const auto &b : kBuiltins)
        if (WriteProvider(DefaultProvider(b), nullptr, true, szFile) < 0)
            return Step::ProviderFailed;
    return Step::Ok;
}

enum class Made { Created, Exists, Failed };

// Makes the complete default file under a private name beside the settings
// file and links it into place. The link either makes the whole file appear
// at once or finds one that another process put there: readers never see a
// partly written file, and concurrent creators all succeed.
Made CreateWhole()
{
    std::string temp = Path(std::string(kConfDir) + ".braxsms.conf.XXXXXX");
    UniqueFd fd(::mkostemp(&temp[0], O_CLOEXEC));
    const bool made = fd.ok();
    auto drop = OnScopeExit([&] {
        if (made)
            ::unlink(temp.c_str());
    });
    // The mode the platform's writers give a new settings file.
    if (!fd.ok() || ::fchmod(fd.get(), 0644) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to create a file beside %s. (%s)", kConfFile, std::strerror(errno));
        return Made::Failed;
    }
    fd.reset();
    std::string applianceTemp = kConfDir + temp.substr(temp.rfind('/') + 1);
    if (Report(WriteDefaults(applianceTemp.c_str())) < 0)
        return Made::Failed;
    if (::link(temp.c_str(), Path(kConfFile).c_str()) == 0)
        return Made::Created;
    if (errno == EEXIST)
        return Made::Exists;
    BRAX_LOG(LOG_ERR, "%s:%d Failed to link the new %s into place. (%s)", kConfFile, std::strerror(errno));
    return Made::Failed;
}

// The settings keys of the default file that the existing section lacks,
// added with their default values; nothing present is changed.
Step CompleteSettings()
{
    HashPtr have(BLIBCSzHashAlloc(512));
    HashPtr missing(BLIBCSzHashAlloc(512));
    ListPtr keys(BLIBCSzListAlloc(512));
    HashPtr defaults;
    if (!have || !missing || !keys) {
        BRAX_LOG(LOG_ERR, "%s:%d Out of memory!!");
        BRAX_ERR_SET(BLIBC_ERR_NOMEM);
        return Step::ConfFailed;
    }
    SzHash *raw = have.release();
    int ret = BLIBCFileGetSection(kConfFile, SMS_CONF_SEC_NAME, &raw);
    have.reset(raw);
    if (ret < 0 || !ConfPairs(DefaultConf(), true, kConfFile, defaults))
        return Step::ConfFailed;
    SzList *rawKeys = keys.release();
    int n = BLIBCSzHashEnumKey(defaults.get(), &rawKeys);
    keys.reset(rawKeys);
    if (n < 0)
        return Step::ConfFailed;
    int added = 0;
    for (int i = 0; i < n; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        if (!key || BLIBCSzHashGetValue(have.get(), key))
            continue;
        raw = missing.release();
        ret = BLIBCSzHashSetValue(&raw, key, BLIBCSzHashGetValue(defaults.get(), key));
        missing.reset(raw);
        if (ret < 0)
            return Step::ConfFailed;
        ++added;
    }
    if (added > 0 && BLIBCFileSetSection(kConfFile, SMS_CONF_SEC_NAME, missing.get()) < 0)
        return Step::ConfFailed;
    return Step::Ok;
}

bool HasSection(const char *szName)
{
    SzHash *section = nullptr;
    int ret = BLIBCFileGetSection(kConfFile, szName, &section);
    BLIBCSzHashFree(section);
    return ret > 0;
}

// Adds to an existing settings file what the default file has and it lacks:
// the missing settings keys and the missing built-in providers.
Step Complete()
{
    Step step = CompleteSettings();
    if (step != Step::Ok)
        return step;
    for (const auto &b : kBuiltins)
        // Another process may have added the provider meanwhile.
        if (!HasSection(b.name) && WriteProvider(DefaultProvider(b), nullptr, true) < 0 && !HasSection(b.name))
            return Step::ProviderFailed;
    return Step::Ok;
}

int DefConfCreate()
{
    SettingsLock lock(kConfFile);
    if (!lock.ok())
        return -1;
    if (!BLIBCFileExist(kConfFile)) {
        switch (CreateWhole()) {
        case Made::Created:
            return 0;
        case Made::Failed:
            return -1;
        case Made::Exists:
            break;
        }
    }
    return Report(Complete());
}

}  // namespace

bool EnsureConfFile(const char *src, int line)
{
    if (BLIBCFileExist(kConfFile) || SmsDefConfCreate() == 0)
        return true;
    BLIBCLog(LOG_ERR, "%s:%d Failed to create SMS conf file.", src, line);
    return false;
}

}  // namespace brax::sms

extern "C" int SmsDefConfCreate(void)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [] { return brax::sms::DefConfCreate(); });
}
