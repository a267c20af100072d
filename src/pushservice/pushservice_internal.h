// Shared pieces of the push service requests: the settings files they read,
// the messages several requests log, and the outside programs they run.
#ifndef BRAX_PUSHSERVICE_INTERNAL_H
#define BRAX_PUSHSERVICE_INTERNAL_H

#include <string>

#include "braxplatform.h"

namespace brax::push {

inline constexpr const char *kInfoFile = BLIBC_INFO_FILE;
inline constexpr const char *kDefaultsFile = BLIBC_INFO_DEFAULTS_FILE;
// The push service's address, in the defaults file.
inline constexpr const char *kServerKey = "pushservice_server";
inline constexpr const char *kVersionFile = "/etc.defaults/VERSION";

// Scripts of the service, request fields and settings keys.
inline constexpr char kRegisterScript[] = "register.php";
inline constexpr char kEventScript[] = "event.php";
inline constexpr char kConnectScript[] = "connect.php";
inline constexpr char kImScript[] = "im.php";
inline constexpr char kFieldAction[] = "action";
inline constexpr char kFieldCategory[] = "event_category";
inline constexpr char kFieldToken[] = "hx_token";
inline constexpr char kFieldSerial[] = "hx_sn";
inline constexpr char kFieldModel[] = "model";
inline constexpr char kFieldVersion[] = "hx_version";
inline constexpr char kFieldTargetId[] = "target_id";
inline constexpr char kFieldHostname[] = "hostname";
inline constexpr char kFieldLan[] = "lan";
inline constexpr char kFieldAccount[] = "account";
inline constexpr char kActionUnpairMobile[] = "unpair_mobile";
inline constexpr char kKeyMailLang[] = "maillang";
inline constexpr char kKeyBuild[] = "buildnumber";
inline constexpr char kKeyModel[] = "unique";
inline constexpr char kKeyToken[] = "pushservice_hxtoken";
inline constexpr char kKeySerial[] = "pushservice_hxserial";
inline constexpr char kKeyInfoUpdated[] = "pushservice_hx_info_updated";

inline constexpr char kMsgCantSetAction[] = "%s:%d Cant set action";
inline constexpr char kMsgCantSetCategory[] = "%s:%d Cant set event_category";
inline constexpr char kMsgCantSetAccount[] = "%s:%d Cant set account";
inline constexpr char kMsgCantGetModel[] = "%s:%d Cant get model name";
inline constexpr char kMsgCantGetBuild[] = "%s:%d Cant get build version";
inline constexpr char kMsgCantGetLanguage[] = "%s:%d Cant get language";
inline constexpr char kMsgHostname[] = "%s:%d BRAXLnxGetHostname failed.";
inline constexpr char kMsgSendFailed[] = "%s:%d BRAXSendSnsRequest failed.";
inline constexpr char kMsgInfoSetFailedState[] = "%s:%d BLIBCINFOSetKeyValue failed. [0x%04X %s:%d]";
inline constexpr char kMsgInfoSetFailed[] = "%s:%d BLIBCINFOSetKeyValue failed.";
inline constexpr char kMsgTokenFailedPlain[] = "Failed to get hx token.";
inline constexpr char kMsgTokenFailed[] = "%s:%d Failed to get hx token.";

inline constexpr char kSuccess[] = "\"success\":true";

// The platform error state as "[0x%04X %s:%d]" takes it.
#define BRAX_PUSH_ERR_STATE BLIBCErrGet(), BLIBCErrorGetFile(), BLIBCErrorGetLine()

// Reads a key of a key/value file into buf (cb bytes): true when the key was
// found (an empty value included).
bool ReadKey(const char *file, const char *key, char *buf, int cb);
// The same into a string of at most cb - 1 characters; "" when absent.
std::string ReadKey(const char *file, const char *key, int cb);

// Sets a field from a key of a key/value file read into cb bytes (at most
// 4096); false when the key is absent or the field cannot be set.
bool SetFromFile(SzHash **ppHash, const char *field, const char *file, const char *key, int cb);

// Runs the cloud-service authorisation tool with "-a OP -f" under raised
// privileges; true with its first non-empty output line (line feed kept)
// when it ran and exited 0.
bool RunAuthTool(const char *op, std::string &line);

// The appliance token into a 46-byte buffer (serial buffer of cbSerial
// bytes) and sets hx_token; false when either fails (nothing logged).
bool SetHxToken(SzHash **ppHash, int cbSerial);

// What one request to the service came to, for the delivery reports.
struct TransportOutcome {
    bool sent = false;      // curl ran
    bool complete = false;  // curl ended without a transfer error
    long status = 0;        // the answer's final HTTP status; 0: none
    std::string answer;     // the first answer line
    // The service did not answer, or answered 429 or 5xx.
    bool Transient() const;
    // "HTTP 500: {...}" or "no answer", tokens masked (not yet escaped).
    std::string Detail() const;
};
// The outcome of this thread's last BRAXSendSnsRequest.
TransportOutcome &LastTransport();


// One request's field map (capacity 512), freed with the object. Set() may
// reallocate the map, so h is only read after the last Set().
class RequestMap {
public:
    RequestMap() : h(BLIBCSzHashAlloc(512)) {}
    ~RequestMap() { BLIBCSzHashFree(h); }
    RequestMap(const RequestMap &) = delete;
    RequestMap &operator=(const RequestMap &) = delete;
    bool ok() const { return h != nullptr; }
    bool Set(const char *key, const char *value) { return BLIBCSzHashSetValue(&h, key, value) == 0; }

    SzHash *h;
};

}  // namespace brax::push

// The service token requested for the serial number, into a 46-byte buffer.
// 0, or -1 (logged).
int GenerateHxToken(char *szToken, const char *szSerial);

#endif
