// Push service transport: form requests through the curl program, JSON
// requests through libcurl, and the reader of one member of an answer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json-c/json.h>
#include <json/json.h>

#include "braxsysnotify.h"
#include "common/edge.h"
#include "common/file.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/trust_store.h"
#include "common/utf8.h"
#include "pushservice_internal.h"
#include "utils/curl_limits.h"
#include "utils/json_io.h"

namespace brax::push {

bool ReadKey(const char *file, const char *key, char *buf, int cb)
{
    std::memset(buf, 0, static_cast<size_t>(cb));
    return BLIBCFileGetKeyValue(file, key, buf, cb) > 0;
}

std::string ReadKey(const char *file, const char *key, int cb)
{
    std::vector<char> buf(static_cast<size_t>(cb), '\0');
    return ReadKey(file, key, buf.data(), cb) ? std::string(buf.data()) : std::string();
}

std::string MaskToken(const std::string &text)
{
    std::string out = text;
    for (const char *member : {"\"hx_token\"", "\"auth_token\"", "\"api_key\""}) {
        for (size_t pos = out.find(member); pos != std::string::npos; pos = out.find(member, pos + 1)) {
            size_t open = out.find_first_not_of(" \t:", pos + std::strlen(member));
            if (open == std::string::npos || out[open] != '"')
                continue;
            size_t close = out.find('"', open + 1);
            if (close == std::string::npos)
                close = out.size();
            out.replace(open + 1, close - open - 1, "********");
        }
    }
    return out;
}

}  // namespace brax::push

using namespace brax::push;

namespace {

const char kCurl[] = "/usr/bin/curl";
const char kMsgTooMany[] = "%s:%d Too many parameters.";
const int kMaxKeys = 32;
const int kMaxFileArgs = 64;
const int kMaxExtraArgs = 49;
// One retry, at once, within 20 s; the time limits are the HTTP helper's
// (whole transfer 30 s, connection 10 s).
const int kRetries = 1;
const time_t kRetryMaxTime = 20;

// A field name may not make curl read a file ("@", "<"), start another
// field or form attribute ("=", ";", and "&", which curl leaves as it is in
// a URL-encoded name), or break the line it is written on.
bool SafeFieldName(const char *name)
{
    if (!*name)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        if (*p == '=' || *p == '@' || *p == '<' || *p == ';' || *p == '&' || *p < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// One option of a curl config file: name = "value" with the value quoted so
// that curl reads it back exactly.
std::string ConfigLine(const char *option, const std::string &value)
{
    std::string line = option;
    line += " = \"";
    for (char c : value) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        case '\v': line += "\\v"; break;
        default: line += c;
        }
    }
    line += "\"\n";
    return line;
}

// "key=value" (or "key=@path"), whole: the config file has no argument
// limit, and a field cut short (an event document) would arrive unusable.
std::string Field(const char *key, const char *value, const char *sep)
{
    return std::string(key) + sep + value;
}

// A directory of this process only (0700) for the request's curl config,
// which holds the token and field values, and for the header dump: no other
// user can read them or plant a link in their place. Removed with its files.
class PrivateDir {
public:
    PrivateDir()
    {
        std::string tmpl = brax::Path("/tmp/pushservice.XXXXXX");
        if (::mkdtemp(&tmpl[0]))
            dir_ = tmpl;
    }
    ~PrivateDir()
    {
        if (dir_.empty())
            return;
        for (const auto &f : files_)
            ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    PrivateDir(const PrivateDir &) = delete;
    PrivateDir &operator=(const PrivateDir &) = delete;

    bool ok() const { return !dir_.empty(); }
    std::string File(const std::string &name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// Milliseconds as curl's seconds ("30", "0.5").
std::string Seconds(long ms)
{
    char buf[32];
    if (ms % 1000 == 0)
        std::snprintf(buf, sizeof(buf), "%ld", ms / 1000);
    else
        std::snprintf(buf, sizeof(buf), "%ld.%03ld", ms / 1000, ms % 1000);
    return buf;
}

// Writes the config exclusively, mode 0600.
bool WriteConfig(const std::string &path, const std::string &config)
{
    brax::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.ok() && brax::WriteAll(fd.get(), config);
}

struct CurlRun {
    bool started = false;
    bool gotLine = false;
    int status = -1;
};

// One run of curl with the config; the first output line that is not just a
// line feed goes to the answer buffer, the rest is read and dropped.
CurlRun RunCurl(const std::string &configPath, char *szAnswer, int cbAnswer)
{
    CurlRun a;
    std::memset(szAnswer, 0, static_cast<size_t>(cbAnswer));
    FILE *fp = BLIBCPopen(kCurl, "r", "-q", "-K", configPath.c_str(), nullptr);
    if (!fp)
        return a;
    a.started = true;
    while (std::fgets(szAnswer, cbAnswer, fp)) {
        if (std::strcmp(szAnswer, "\n") != 0) {
            a.gotLine = true;
            break;
        }
    }
    if (!a.gotLine)
        std::memset(szAnswer, 0, static_cast<size_t>(cbAnswer));
    char drain[4096];
    while (std::fread(drain, 1, sizeof(drain), fp) > 0) {
    }
    a.status = BLIBCPclose(fp);
    return a;
}

// Whether the dump holds an HTTP status line, i.e. the service answered.
bool Answered(const std::string &dumpPath)
{
    brax::UniqueFile fp(std::fopen(dumpPath.c_str(), "re"));
    char line[256];
    return fp && std::fgets(line, sizeof(line), fp.get()) && std::strncmp(line, "HTTP/", 5) == 0;
}

// Two words of a status line: the protocol and the status.
bool ParseStatusLine(const char *line, long &status)
{
    std::string text = line;
    const char *delim = " \t\r\n";
    size_t b1 = text.find_first_not_of(delim);
    if (b1 == std::string::npos)
        return false;
    size_t e1 = text.find_first_of(delim, b1);
    if (e1 == std::string::npos)
        return false;
    size_t b2 = text.find_first_not_of(delim, e1);
    if (b2 == std::string::npos)
        return false;
    status = std::strtol(text.c_str() + b2, nullptr, 10);
    return true;
}

enum class Dump { Missing, Empty, Unparsed, Status };

// The status of the answer in the header dump: the first line's, replaced by
// a later status line's when the service sent an interim "100 Continue"
// before its final answer. firstLine keeps the first line.
Dump ReadDump(const std::string &dumpPath, long &status, std::string &firstLine)
{
    brax::UniqueFile fp(std::fopen(dumpPath.c_str(), "re"));
    if (!fp)
        return Dump::Missing;
    char line[256];
    if (!std::fgets(line, sizeof(line), fp.get()))
        return Dump::Empty;
    firstLine = line;
    if (!ParseStatusLine(line, status))
        return Dump::Unparsed;
    while (std::fgets(line, sizeof(line), fp.get())) {
        long later = 0;
        if (std::strncmp(line, "HTTP/", 5) == 0 && ParseStatusLine(line, later))
            status = later;
    }
    return Dump::Status;
}

bool FinalStatus(const std::string &dumpPath, long &status)
{
    std::string first;
    return ReadDump(dumpPath, status, first) == Dump::Status;
}

int GetCurlStatus(const std::string &dumpPath)
{
    long status = 0;
    std::string first;
    switch (ReadDump(dumpPath, status, first)) {
    case Dump::Missing:
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return -1;
    case Dump::Empty:
        BRAX_ERR_SET(BLIBC_ERR_PARSE);
        return -1;
    case Dump::Unparsed:
        BLIBCLog(LOG_ERR, "%s(%s:%d): HTTP status parse error: %s\n", "get_curl_status", BRAX_SRC, __LINE__,
                 first.c_str());
        return -1;
    case Dump::Status:
        break;
    }
    return status == 200 || status == 100 ? 0 : -1;
}

// The field or file map's keys; false (with the platform error) when the
// list cannot be made, the map cannot be listed or is empty.
bool MapKeys(const SzHash *pHash, brax::ListPtr &keys)
{
    keys.reset(BLIBCSzListAlloc(512));
    if (!keys) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    SzList *raw = keys.release();
    int n = pHash ? BLIBCSzHashEnumKey(pHash, &raw) : -1;
    keys.reset(raw);
    if (n <= 0) {
        BRAX_ERR_SET(BLIBC_ERR_TOO_MANY);
        return false;
    }
    return true;
}

// Appends one config line per entry of the map ("key" sep "value"); false
// (with the platform error) for a missing value or a field name curl would
// read otherwise.
bool AppendFields(const SzHash *pHash, const brax::ListPtr &keys, const char *option, const char *sep,
                  std::string &options)
{
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(pHash, key) : nullptr;
        if (!value) {
            BRAX_ERR_SET(BLIBC_ERR_KEY_MISSING);
            return false;
        }
        if (!SafeFieldName(key)) {
            BRAX_LOG(LOG_ERR, "%s:%d Refused field name [%s]", brax::EscapePeerText(key).c_str());
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return false;
        }
        options += ConfigLine(option, Field(key, value, sep));
    }
    return true;
}

int SendSnsRequest(const char *szPath, SzHash *pFields, SzHash **ppFiles, char *szAnswer, int cbAnswer,
                   TransportOutcome &outcome)
{
    outcome = TransportOutcome();
    if (!szPath) {
        BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
        return -1;
    }
    BRAX_CHECK_ARG(szAnswer && cbAnswer > 1, -1);
    const char *textOption = ppFiles ? "form-string" : "data-urlencode";
    char base[4096];
    if (!ReadKey(kDefaultsFile, kServerKey, base, sizeof(base)) || !base[0]) {
        BLIBCLog(LOG_ERR, "Cant get pushservice_server in %s", kDefaultsFile);
        return -1;
    }

    std::string options;
    int extraArgs = 0;
    if (pFields) {
        brax::ListPtr keys;
        if (!MapKeys(pFields, keys))
            return -1;
        if (keys->nItem > kMaxKeys) {
            BRAX_LOG(LOG_ERR, kMsgTooMany);
            return -1;
        }
        if (!AppendFields(pFields, keys, textOption, "=", options))
            return -1;
        extraArgs += 2 * keys->nItem;
    }
    if (ppFiles) {
        brax::ListPtr keys;
        if (!MapKeys(*ppFiles, keys))
            return -1;
        if (2 * keys->nItem > kMaxFileArgs - extraArgs) {
            BRAX_LOG(LOG_ERR, kMsgTooMany);
            return -1;
        }
        if (!AppendFields(*ppFiles, keys, "form", "=@", options))
            return -1;
        extraArgs += 2 * keys->nItem;
    }

    std::string url = std::string(base) + szPath;
    std::memset(szAnswer, 0, static_cast<size_t>(cbAnswer));
    if (extraArgs > kMaxExtraArgs) {
        BRAX_LOG(LOG_ERR, kMsgTooMany);
        return -1;
    }
    PrivateDir dir;
    if (!dir.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Cannot make a private directory for the request: %m");
        return -1;
    }
    std::string dumpPath = dir.File("pushservice_header.temp." + std::to_string(::getpid()));
    std::string configPath = dir.File("curl.conf");
    std::string config = "silent\nshow-error\n";
    const sysnotify::utils::CurlTimeLimits limits = sysnotify::utils::CurrentCurlTimeLimits();
    config += ConfigLine("max-time", Seconds(limits.transferMs));
    config += ConfigLine("connect-timeout", Seconds(limits.connectMs));
    config += ConfigLine("cacert", brax::CaBundlePath());
    config += ConfigLine("dump-header", dumpPath);
    config += ConfigLine("url", url);
    config += options;
    if (!WriteConfig(configPath, config)) {
        BRAX_LOG(LOG_ERR, "%s:%d Cannot write the request's curl config: %m");
        return -1;
    }

    // curl's own --retry would also resend a POST the service answered with
    // a 5xx status; only a transfer that got no answer at all is retried.
    time_t start = std::time(nullptr);
    CurlRun a;
    for (int attempt = 0;; ++attempt) {
        ::unlink(dumpPath.c_str());
        a = RunCurl(configPath, szAnswer, cbAnswer);
        if (!a.started || a.status == 0 || attempt >= kRetries || Answered(dumpPath) ||
            std::time(nullptr) - start >= kRetryMaxTime)
            break;
    }
    if (!a.started) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to pipe.");
        return -1;
    }
    outcome.sent = true;
    outcome.complete = a.status == 0;
    if (!FinalStatus(dumpPath, outcome.status))
        outcome.status = 0;
    if (a.gotLine)
        outcome.answer = szAnswer;
    if (!a.gotLine) {
        // An empty answer to a request the service took is no failure.
        if (outcome.complete && (outcome.status == 200 || outcome.status == 204))
            return 0;
        BLIBCLog(LOG_ERR, "fgets failed.");
        return -1;
    }
    if (a.status != 0) {
        BLIBCLog(LOG_ERR, "Send to [%s] failed: %s", url.c_str(), brax::EscapePeerText(szAnswer).c_str());
        return -1;
    }
    return GetCurlStatus(dumpPath);
}

int GetResponseValue(const char *szResponse, const char *szKey, char *szValue, int cbValue)
{
    BRAX_CHECK_ARG(szResponse && szKey && szValue && cbValue > 0, -1);
    json_object *root = json_tokener_parse(szResponse);
    if (!root) {
        BRAX_LOG(LOG_ERR, "%s:%d Non-Json format: %s", szResponse);
        return -1;
    }
    auto release = brax::OnScopeExit([root] { json_object_put(root); });
    json_object *member = nullptr;
    if (!json_object_is_type(root, json_type_object) || !json_object_object_get_ex(root, szKey, &member))
        return 0;
    json_type type = json_object_get_type(member);
    size_t cb = static_cast<size_t>(cbValue);
    switch (type) {
    case json_type_string:
        std::memset(szValue, 0, cb);
        std::snprintf(szValue, cb, "%s", json_object_get_string(member));
        return 1;
    case json_type_boolean:
        std::memset(szValue, 0, cb);
        std::snprintf(szValue, cb, "%s", json_object_get_boolean(member) ? "true" : "false");
        return 1;
    case json_type_int:
        std::memset(szValue, 0, cb);
        std::snprintf(szValue, cb, "%d", json_object_get_int(member));
        return 1;
    case json_type_double:
        std::memset(szValue, 0, cb);
        std::snprintf(szValue, cb, "%lf", json_object_get_double(member));
        return 1;
    default:
        BRAX_LOG(LOG_ERR, "%s:%d Type(%d) is inaccessible", static_cast<int>(type));
        return -1;
    }
}

// A JSON answer of the service fits in far less; a longer one (or an
// endless one) ends the transfer instead of growing the process.
constexpr size_t kMaxJsonAnswer = 64 * 1024;

size_t Collect(char *data, size_t size, size_t count, void *userp)
{
    auto *received = static_cast<std::string *>(userp);
    size_t n = size * count;
    if (n > kMaxJsonAnswer - received->size()) {
        BRAX_LOG(LOG_ERR, "%s:%d Answer longer than %zu bytes, transfer stopped", kMaxJsonAnswer);
        return 0;
    }
    received->append(data, n);
    return n;
}

struct CurlFree {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

int SendSnsRequestJson(const std::string &szPath, const Json::Value &request, Json::Value &answer)
{
    char base[4096];
    if (!ReadKey(kDefaultsFile, kServerKey, base, sizeof(base)) || !base[0]) {
        BRAX_LOG(LOG_ERR, "%s:%d Cant get pushservice_server in %s", kDefaultsFile);
        return -1;
    }
    std::string url = std::string(base) + szPath;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string body = Json::writeString(writer, request);
    std::string received;

    const sysnotify::utils::CurlTimeLimits limits = sysnotify::utils::CurrentCurlTimeLimits();
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    std::unique_ptr<curl_slist, SlistFree> headers;
    bool ok = h != nullptr;
    if (ok) {
        headers.reset(curl_slist_append(nullptr, "Accept: application/json"));
        // Appending to a list keeps its head.
        ok = headers && curl_slist_append(headers.get(), "Content-type: application/json");
    }
    ok = ok && curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, "POST") == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         brax::SetCurlTrust(h.get()) &&
         curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, limits.transferMs) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect) == CURLE_OK &&
         curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &received) == CURLE_OK;
    if (!ok) {
        BRAX_LOG(LOG_ERR, "%s:%d init curl option failed");
        return -1;
    }
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) {
        BRAX_LOG(LOG_ERR, "%s:%d Curl failed (%d)", static_cast<int>(rc));
        received.clear();
    }
    Json::Value parsed;
    if (brax::json::Parse(received, parsed))
        answer = parsed;
    return 0;
}

}  // namespace

namespace brax::push {

TransportOutcome &LastTransport()
{
    static thread_local TransportOutcome last;
    return last;
}

bool TransportOutcome::Transient() const
{
    return sent && (!complete || status == 0 || status == 429 || status >= 500);
}

std::string TransportOutcome::Detail() const
{
    if (!sent)
        return "request not sent";
    std::string text = status ? "HTTP " + std::to_string(status) : std::string("no answer");
    if (!answer.empty()) {
        std::string line = answer.substr(0, brax::Utf8Cut(answer, 1000));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        text += ": " + MaskToken(line);
    }
    return text;
}

}  // namespace brax::push

int BRAXSendSnsRequest(const char *szPath, SzHash *pHashParam, SzHash **ppHashFile, char *szResponse,
                       int cbResponse)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return SendSnsRequest(szPath, pHashParam, ppHashFile, szResponse, cbResponse, LastTransport());
    });
}

int BRAXPushserviceGetResponseValue(const char *szResponse, const char *szKey, char *szValue, int cbValue)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return GetResponseValue(szResponse, szKey, szValue, cbValue); });
}

int BRAXSendSnsRequestJson(const std::string &szPath, Json::Value request, Json::Value &answer)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return SendSnsRequestJson(szPath, request, answer); });
}
