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
#include "journal_view.h"

namespace brax::cli {
// Shows the state of the push service, delivers queued events, sends a test event, and pairs or
// unpairs a device. RunPush parses its arguments and picks Status or SendQueued. RunPushTest is
// registered as a channel test and goes through token, description and event in that order,
// stopping at the first failure, since each stage is reported on its own. RunDevicePairing sits
// outside the unnamed namespace, so other source files can call it; it fills a device record from
// the options and hands it to the library.
int RunDevicePairing(const std::vector<std::string> &args);
}

namespace {

// Declared ahead because kPush needs its address, while its body needs kPush for the usage errors.
int RunPush(const std::vector<std::string> &args);

const brax::cli::Command kPush{"push", "push status [--json] | push send-queued",
                               "Show the push service state, or deliver the queued events", RunPush};
brax::cli::Registrar regPush{kPush};

int RunPushTest(const std::vector<std::string> &args);
brax::cli::ChannelTestRegistrar regTest{{"push", "test push", RunPushTest}};

const char kInfo[] = "/etc/braxinfo.conf";

std::string Info(const char *key, bool &found)
{
    // Zeroed so that a lookup that writes nothing gives an empty string.
    char buf[4096] = {0};
    found = BLIBCFileGetKeyValue(kInfo, key, buf, sizeof(buf)) > 0;
    return buf;
}

// For callers that treat a missing key and an empty value alike.
std::string Info(const char *key)
{
    bool found;
    return Info(key, found);
}

// Collects the whole state in one JSON value first and prints either that or lines made from it,
// so the two forms agree. The token is masked before it goes in, so neither form shows it.
int Status(bool json)
{
    bool hasToken, hasSerial;
    std::string token = Info("pushservice_hxtoken", hasToken);
    std::string serial = Info("pushservice_hxserial", hasSerial);
    Json::Value js(Json::objectValue);
    // Says issued only when a non-empty token and a serial were both found; a token without a
    // serial gives none.
    js["registration"] = hasToken && !token.empty() && hasSerial ? "issued" : "none";
    js["hx_token"] = brax::cli::Mask(token);
    js["serial"] = serial;
    std::string updated = Info("pushservice_hx_info_updated");
    js["description"] = updated == "yes" ? "up to date" : "pending";
    SzHash *services = BLIBCSzHashAlloc(512);
    if (!services)
        return brax::cli::Fail("out of memory");
    // Frees the map on each of the returns below.
    std::unique_ptr<SzHash, void (*)(SzHash *)> own(services, BLIBCSzHashFree);
    if (BRAXPushserviceGetEnabledServices(&services) != 0) {
        // The call was given the address of services and may have replaced the map, so the pointer
        // held by own can be stale. release gives it up without freeing it, and reset takes the
        // current handle; calling reset alone could free the old map twice.
        own.release();
        own.reset(services);
        return brax::cli::Fail("cannot read the enabled services");
    }
    own.release();
    own.reset(services);
    Json::Value enabled(Json::objectValue);
    for (const char *s : {"mobile", "mail"}) {
        const char *v = BLIBCSzHashGetValue(services, s);
        // A Json::Value cannot be built from a null C string, so a service missing from the map
        // becomes "no" here.
        enabled[s] = v ? v : "no";
    }
    for (const char *s : {"msn", "skype"}) {
        // These two are read straight from the settings file, unlike mobile and mail, which come
        // from the library's map.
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
    // The joined text is a temporary, and its c_str() stays valid because temporaries live until
    // the whole printf call has ended.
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

// Delivers the waiting events; what is not delivered waits for the next run.
int SendQueued()
{
    int delivered = 0, kept = 0, dropped = 0;
    int r = BRAXPersonalNotifictionSendQueued(&delivered, &kept, &dropped);
    if (r < 0)
        return brax::cli::Fail("cannot take an event from the queue");
    std::printf("delivered %d, kept for the next run %d, dropped %d\n", delivered, kept, dropped);
    // Only a negative result is treated as a failure to read the queue. Any other result becomes
    // the exit status once the counts are printed.
    return r;
}

// The answer of a refused request, or where to look when nothing came back.
std::string Refusal(const std::string &answer)
{
    // The service's answer is masked before it is shown, since it could repeat a secret.
    return answer.empty() ? "no answer from the service (see the system log)" : brax::cli::MaskSecrets(answer);
}

// Token, description, then the TestMail notification to the mobiles through
// the library's push sender, each stage with the service's own answer.
int RunPushTest(const std::vector<std::string> &args)
{
    if (!args.empty()) {
        std::fprintf(stderr, "braxnotify: unexpected argument\nusage: braxnotify test push\n");
        return 2;
    }
    char server[4096] = {0};
    // Tested before the first service call, so that a missing address is reported as a
    // configuration problem and not as a token failure. It is read from the defaults file, not
    // from the one Info uses.
    if (BLIBCFileGetKeyValue("/etc.defaults/braxinfo.conf", "pushservice_server", server, sizeof(server)) <= 0 ||
        !server[0])
        return brax::cli::Fail("no push service address is configured (pushservice_server in "
                               "/etc.defaults/braxinfo.conf)");
    char serial[32] = {0};
    char token[46] = {0};
    if (BRAXPushserviceGetHxToken(serial, sizeof(serial), token, sizeof(token)) != 0)
        return brax::cli::Fail("token: not available (see the system log)");
    std::printf("token: %s (serial %s)\n", brax::cli::Mask(token).c_str(), serial);
    // Zeroed so that Refusal gets an empty text, and points to the system log, when the library
    // writes no answer.
    char answer[4096] = {0};
    if (BRAXPushserviceUpdateHxInfo(answer, sizeof(answer)) != 0)
        return brax::cli::Fail("description: refused: " + Refusal(answer));
    std::printf("description: accepted\n");

    SzHash *h = BLIBCSzHashAlloc(512);
    // Holds the address of h and not its value, because the send below gets &h and may replace the
    // map. The deleter reads h only when it runs, and so frees the current handle.
    std::unique_ptr<SzHash *, void (*)(SzHash **)> own(&h, [](SzHash **p) { BLIBCSzHashFree(*p); });
    if (!h)
        return brax::cli::Fail("out of memory");
    Json::Value attempts(Json::arrayValue);
    // The observer is given a pointer to the local array, so it is removed with the same pair of
    // arguments right after the send, before the array goes out of scope.
    BRAXNotifyAttemptObserverAdd(brax::cli::AppendAttempt, &attempts);
    BRAXPushserviceSendNotificationCustomized("system", "TestMail", nullptr, "mobile", &h, nullptr, nullptr, 1);
    BRAXNotifyAttemptObserverRemove(brax::cli::AppendAttempt, &attempts);
    Json::Value attempt;
    // Other channels are skipped, and a later push attempt replaces an earlier one, so the last
    // one decides the result.
    for (const auto &a : attempts)
        if (a["channel"].asString() == "push")
            attempt = a;
    const std::string detail = brax::cli::MaskSecrets(attempt["detail"].asString());
    if (attempt["outcome"].asString() != "sent")
        return brax::cli::Fail("event: " + (attempt.isNull() ? std::string("not sent (see the system log)")
                                                             : brax::cli::AttemptLine(attempt)));
    std::printf("event: accepted: %s\n", detail.c_str());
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

// The run pointer is null because this entry only supplies the usage text for UsageError; it is
// not registered here.
const brax::cli::Command kPairing{
    "devices",
    "devices pair --user U --pkg P --identity JSON [--type T] [--info JSON] [--without-service] | "
    "devices unpair --user U --pkg P --identity JSON",
    "Pair or unpair a mobile device", nullptr};

// Frees the record on every return of RunDevicePairing, including the failed ones.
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
    // The two arms differ in type, so the result is a temporary string, which the reference keeps
    // alive until the function ends.
    const std::string &action = parsed.positional.empty() ? "" : parsed.positional[0];
    const std::string *user = parsed.get("user");
    const std::string *pkg = parsed.get("pkg");
    const std::string *identity = parsed.get("identity");
    if (parsed.positional.size() != 1 || !user || !pkg || !identity)
        return UsageError(kPairing, "--user, --pkg and --identity are required");
    bool pair = action == "pair";
    // Options that matter only for pairing are refused with unpair instead of being silently
    // ignored.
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
    // Without --type the device is recorded as android, and without --info it gets an empty JSON
    // object. Since unpair refuses both options, its record carries these defaults.
    BRAXNdeviceSetCString(&dev.d->type, type ? type->c_str() : "android");
    BRAXNdeviceSetCString(&dev.d->mobile_info, info ? info->c_str() : "{}");
    if (pair) {
        // Both calls get the same filled record; the flag only chooses which of them does the
        // pairing.
        int r = parsed.has("without-service") ? BRAXPersonalNotifictionDevicePairWithoutSNS(dev.d)
                                              : BRAXPersonalNotifictionDevicePair(dev.d);
        if (r != 0)
            return Fail("pairing failed (see the system log)");
        // The ids are read from the record after the call, as they were not among the values set
        // above.
        std::printf("paired device %ld, target id %ld\n", dev.d->id, dev.d->sns_target_id);
        return 0;
    }
    if (BRAXPersonalNotifictionDeviceUnPair(dev.d) != 0)
        return Fail("unpairing failed: no such device, or no service token (see the system log)");
    std::printf("unpaired\n");
    return 0;
}

}  // namespace brax::cli
