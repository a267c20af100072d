// braxnotify push status|send-queued, devices pair|unpair: the mobile push
// service and the devices paired with it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace brax::cli {
int RunDevicePairing(const std::vector<std::string> &args);
}

namespace {

int RunPush(const std::vector<std::string> &args);

const brax::cli::Command kPush{"push", "push status [--json] | push send-queued",
                               "Show the push service state, or deliver the queued events", RunPush};
brax::cli::Registrar regPush{kPush};

int RunPushTest(const std::vector<std::string> &args);
brax::cli::ChannelTestRegistrar regTest{{"push", "test push", RunPushTest}};

const char kInfo[] = "/etc/braxinfo.conf";

std::string Info(const char *key, bool &found)
{
    char buf[4096] = {0};
    found = BLIBCFileGetKeyValue(kInfo, key, buf, sizeof(buf)) > 0;
    return buf;
}

std::string Info(const char *key)
{
    bool found;
    return Info(key, found);
}

int Status(bool json)
{
    bool hasToken, hasSerial;
    std::string token = Info("pushservice_hxtoken", hasToken);
    std::string serial = Info("pushservice_hxserial", hasSerial);
    Json::Value js(Json::objectValue);
    js["registration"] = hasToken && !token.empty() && hasSerial ? "issued" : "none";
    js["hx_token"] = brax::cli::Mask(token);
    js["serial"] = serial;
    std::string updated = Info("pushservice_hx_info_updated");
    js["description"] = updated == "yes" ? "up to date" : "pending";
    SzHash *services = BLIBCSzHashAlloc(512);
    if (!services)
        return brax::cli::Fail("out of memory");
    std::unique_ptr<SzHash, void (*)(SzHash *)> own(services, BLIBCSzHashFree);
    if (BRAXPushserviceGetEnabledServices(&services) != 0) {
        own.release();
        own.reset(services);
        return brax::cli::Fail("cannot read the enabled services");
    }
    own.release();
    own.reset(services);
    Json::Value enabled(Json::objectValue);
    for (const char *s : {"mobile", "mail"}) {
        const char *v = BLIBCSzHashGetValue(services, s);
        enabled[s] = v ? v : "no";
    }
    for (const char *s : {"msn", "skype"}) {
        std::string key = std::string("pushservice_") + s + "_enabled";
        std::string v = Info(key.c_str());
        enabled[s] = v.empty() ? "no" : v;
    }
    js["enabled"] = enabled;
    Json::Value accounts(Json::objectValue);
    for (const char *s : {"mail", "msn", "skype"}) {
        std::string key = std::string("pushservice_") + s + "_account";
        accounts[s] = Info(key.c_str());
    }
    js["accounts"] = accounts;
    if (json) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        std::printf("%s\n", Json::writeString(b, js).c_str());
        return 0;
    }
    std::printf("token: %s%s\n", js["registration"].asCString(),
                hasToken && !token.empty() ? (" (" + brax::cli::Mask(token) + ", serial " + serial + ")").c_str()
                                           : "");
    std::printf("description: %s\n", js["description"].asCString());
    for (const char *s : {"mobile", "mail", "msn", "skype"})
        std::printf("%s: %s\n", s, enabled[s].asCString());
    for (const char *s : {"mail", "msn", "skype"})
        if (!accounts[s].asString().empty())
            std::printf("%s account: %s\n", s, accounts[s].asCString());
    return 0;
}

struct EventOwner {
    NEvent *e = nullptr;
    ~EventOwner() { BRAXNEventListFree(&e); }
};

// Posts one queued event to "event.php"; logs it as sent when the service took it.
bool Deliver(NEvent *e)
{
    char serial[32] = {0};
    char token[46] = {0};
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0) {
        std::fprintf(stderr, "braxnotify: no push service token\n");
        return false;
    }
    long targetId = e->sns_target_id;
    if (targetId == 0) {
        NDevice *devices = nullptr;
        if (e->username && e->pkg_name && BRAXNdeviceList(e->username, e->pkg_name, &devices) > 0)
            targetId = devices->sns_target_id;
        BRAXNDeviceListFree(&devices);
    }
    if (targetId == 0) {
        std::fprintf(stderr, "braxnotify: event %ld (%s): %s has no paired device for %s\n", e->id,
                     e->tag ? e->tag : "", e->username ? e->username : "", e->pkg_name ? e->pkg_name : "");
        return false;
    }
    SzHash *h = BLIBCSzHashAlloc(512);
    std::string target = std::to_string(targetId);
    const char *const fields[][2] = {
        {"action", "personal_event"},   {"event_category", e->pkg_name ? e->pkg_name : ""},
        {"hx_token", token},            {"tag", e->tag ? e->tag : ""},
        {"username", e->username ? e->username : ""}, {"target_id", target.c_str()},
        {"extra_info", e->extra_info ? e->extra_info : ""},
    };
    bool ok = h != nullptr;
    for (const auto &kv : fields)
        ok = ok && BLIBCSzHashSetValue(&h, kv[0], kv[1]) == 0;
    char answer[4096] = {0};
    ok = ok && BRAXSendSnsRequest("event.php", h, nullptr, answer, sizeof(answer)) == 0 &&
         std::strstr(answer, "\"success\":true");
    BLIBCSzHashFree(h);
    if (!ok) {
        std::fprintf(stderr, "braxnotify: event %ld (%s) not delivered: %s\n", e->id, e->tag ? e->tag : "",
                     brax::cli::MaskSecrets(answer).c_str());
        return false;
    }
    std::printf("delivered event %ld (%s for %s)\n", e->id, e->tag ? e->tag : "", e->username ? e->username : "");
    BRAXNeventLogSave(e);
    return true;
}

int SendQueued()
{
    int failed = 0;
    for (;;) {
        EventOwner ev;
        int r = BRAXNeventPop(&ev.e);
        if (r < 0)
            return brax::cli::Fail("cannot take an event from the queue");
        if (r == 0)
            break;
        failed += !Deliver(ev.e);
    }
    return failed ? 1 : 0;
}

// Token, description, then one test event to the mobiles, each stage with
// the service's own answer.
int RunPushTest(const std::vector<std::string> &args)
{
    if (!args.empty()) {
        std::fprintf(stderr, "braxnotify: unexpected argument\nusage: braxnotify test push\n");
        return 2;
    }
    char serial[32] = {0};
    char token[46] = {0};
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0)
        return brax::cli::Fail("token: not available (see the system log)");
    std::printf("token: %s (serial %s)\n", brax::cli::Mask(token).c_str(), serial);
    char answer[4096] = {0};
    if (BRAXPushserviceUpdateHxInfo(answer, sizeof(answer)) != 0)
        return brax::cli::Fail("description: refused: " + brax::cli::MaskSecrets(answer));
    std::printf("description: accepted\n");

    SzHash *h = BLIBCSzHashAlloc(512);
    std::unique_ptr<SzHash *, void (*)(SzHash **)> own(&h, [](SzHash **p) { BLIBCSzHashFree(*p); });
    Json::Value doc(Json::objectValue);
    doc["lan"] = Info("maillang");
    doc["raw_data"] = "Test notification from braxnotify";
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    if (!h || AddParamToHash(&h, "system", "mobile") != 0 ||
        BLIBCSzHashSetValue(&h, "event_content", Json::writeString(b, doc).c_str()) != 0)
        return brax::cli::Fail("event: cannot be built (see the system log)");
    CheckSendingInterval();
    std::memset(answer, 0, sizeof(answer));
    if (BRAXSendSnsRequest("event.php", h, nullptr, answer, sizeof(answer)) != 0 ||
        !std::strstr(answer, "\"success\":true"))
        return brax::cli::Fail("event: refused: " + brax::cli::MaskSecrets(answer));
    std::printf("event: accepted: %s\n", brax::cli::MaskSecrets(answer).c_str());
    return 0;
}

int RunPush(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {}, {"json"}, parsed, error))
        return brax::cli::UsageError(kPush, error);
    if (parsed.positional.size() != 1)
        return brax::cli::UsageError(kPush, "expected status or send-queued");
    if (parsed.positional[0] == "status")
        return Status(parsed.has("json"));
    if (parsed.positional[0] == "send-queued" && !parsed.has("json"))
        return SendQueued();
    return brax::cli::UsageError(kPush, "unknown action " + parsed.positional[0]);
}

const brax::cli::Command kPairing{
    "devices",
    "devices pair --user U --pkg P --identity JSON [--type T] [--info JSON] [--without-service] | "
    "devices unpair --user U --pkg P --identity JSON",
    "Pair or unpair a mobile device", nullptr};

struct DeviceOwner {
    NDevice *d = nullptr;
    ~DeviceOwner() { BRAXNDeviceFree(d); }
};

}  // namespace

namespace brax::cli {

int RunDevicePairing(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {"user", "pkg", "identity", "type", "info"}, {"without-service"}, parsed, error))
        return UsageError(kPairing, error);
    const std::string &action = parsed.positional.empty() ? "" : parsed.positional[0];
    const std::string *user = parsed.get("user");
    const std::string *pkg = parsed.get("pkg");
    const std::string *identity = parsed.get("identity");
    if (parsed.positional.size() != 1 || !user || !pkg || !identity)
        return UsageError(kPairing, "--user, --pkg and --identity are required");
    bool pair = action == "pair";
    if (!pair && (parsed.has("type") || parsed.has("info") || parsed.has("without-service")))
        return UsageError(kPairing, "unpair takes only --user, --pkg and --identity");
    DeviceOwner dev;
    if (BRAXNDeviceAlloc(&dev.d) != 0)
        return Fail("out of memory");
    const std::string *type = parsed.get("type");
    const std::string *info = parsed.get("info");
    BRAXNdeviceSetCString(&dev.d->username, user->c_str());
    BRAXNdeviceSetCString(&dev.d->pkg_name, pkg->c_str());
    BRAXNdeviceSetCString(&dev.d->identity, identity->c_str());
    BRAXNdeviceSetCString(&dev.d->type, type ? type->c_str() : "android");
    BRAXNdeviceSetCString(&dev.d->mobile_info, info ? info->c_str() : "{}");
    if (pair) {
        int r = parsed.has("without-service") ? BRAXPersonalNotifictionDevicePairWithoutSNS(dev.d)
                                              : BRAXPersonalNotifictionDevicePair(dev.d);
        if (r != 0)
            return Fail("pairing failed (see the system log)");
        std::printf("paired device %ld, target id %ld\n", dev.d->id, dev.d->sns_target_id);
        return 0;
    }
    if (BRAXPersonalNotifictionDeviceUnPair(dev.d) != 0)
        return Fail("unpairing failed: no such device, or no service token (see the system log)");
    std::printf("unpaired\n");
    return 0;
}

}  // namespace brax::cli
