// Creating the SMS settings file with the built-in provider catalogue.
#include "common/edge.h"
#include "common/log.h"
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

int DefConfCreate()
{
    char empty[] = "";
    char server[] = "clickatell";
    BRAXSMSCONF_V2 conf{0, 0, server, empty, empty, empty, empty, empty, empty, empty};
    if (BRAXSmsConfSet_v2(&conf) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS config");
        return -1;
    }
    for (const auto &b : kBuiltins) {
        BRAXSMSPROVIDER_V2 p{443,
                             1,
                             const_cast<char *>(b.name),
                             const_cast<char *>(b.sepChar),
                             const_cast<char *>(b.url),
                             const_cast<char *>(b.tmpl),
                             const_cast<char *>(b.reqMethod),
                             const_cast<char *>(b.reqHeader),
                             const_cast<char *>(b.reqParam),
                             empty};
        if (BRAXSmsProviderSet_v2(&p, nullptr) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set SMS provider config");
            return -1;
        }
    }
    return 0;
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
