// The outside cloud-service authorisation tool, and request fields from the
// appliance token and from settings files.
#include <cstdio>
#include <cstring>
#include <string>

#include "braxsysnotify.h"
#include "common/secrets.h"
#include "common/log.h"
#include "common/priv.h"
#include "pushservice_internal.h"

namespace brax::push {

bool RunAuthTool(const char *op, std::string &line)
{
    FILE *fp = nullptr;
    {
        brax::PrivilegedSection priv(BRAX_HERE);
        fp = BLIBCPopen("/usr/brax/sbin/braxcloudserviceauth", "r", "-a", op, "-f", nullptr);
    }
    if (!fp) {
        BRAX_LOG(LOG_ERR, "%s:%d popen failed");
        return false;
    }
    char buf[4095];
    bool got = false;
    while (std::fgets(buf, sizeof(buf), fp)) {
        if (std::strcmp(buf, "\n") != 0) {
            got = true;
            break;
        }
    }
    if (!got) {
        BRAX_LOG(LOG_ERR, "%s:%d fgets failed");
        BLIBCPclose(fp);
        return false;
    }
    char drain[4096];
    while (std::fread(drain, 1, sizeof(drain), fp) > 0) {
    }
    int status = BLIBCPclose(fp);
    if (status != 0) {
        // The line may be the API key itself: it is never logged.
        BRAX_LOG(LOG_ERR, "%s:%d braxcloudserviceauth failed(%d): %s", status, "********");
        return false;
    }
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    brax::NoteSecret(line);
    line = buf;
    return true;
}

bool SetFromFile(SzHash **ppHash, const char *field, const char *file, const char *key, int cb)
{
    char buf[4096];
    if (cb > static_cast<int>(sizeof(buf)))
        cb = sizeof(buf);
    return ReadKey(file, key, buf, cb) && BLIBCSzHashSetValue(ppHash, field, buf) == 0;
}

bool SetHxToken(SzHash **ppHash, int cbSerial)
{
    char serial[32] = {0};
    char token[46] = {0};
    // Larger requests are cut to the local buffer: 64 becomes 32.
    if (cbSerial > static_cast<int>(sizeof(serial)))
        cbSerial = sizeof(serial);
    return BRAXPushserviceGetHxToken(serial, cbSerial, token, sizeof(token)) == 0 &&
           BLIBCSzHashSetValue(ppHash, kFieldToken, token) == 0;
}

}  // namespace brax::push
