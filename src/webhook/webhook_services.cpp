// The limits and answers of the chat and push services.
#include "webhook_services.h"

#include <chrono>
#include <cmath>

#include <json/json.h>

#include "common/log.h"
#include "common/utf8.h"
#include "utils/json_io.h"

namespace brax::webhook {
namespace {

constexpr size_t kMaxDetail = 1024;
// A peer's own wait is taken up to a day; the journal keeps no longer one.
constexpr double kMaxRetryAfterS = 86400;
constexpr const char kEllipsis[] = "\xE2\x80\xA6";

struct Service {
    const char *type;
    TextLimits limits;
};

// The documented limits: Discord's embed title and description, Telegram's
// message text, Pushover's title and message, PagerDuty's summary, Google
// Chat's and Mattermost's message text, Slack's text, ntfy's message body
// (in bytes; a longer one becomes an attachment); the text of a Teams card
// (a message takes about 28 KB) and of a Matrix event (64 KiB in all) in
// bytes, with room for the rest of the request.
const Service kServices[] = {
    {"ntfy", {0, 4096, true, false}},         {"gotify", {}},
    {"discord", {256, 4096, false, false}},   {"slack", {0, 40000, false, true}},
    {"mattermost", {0, 16383, false, true}},  {"teams", {0, 20000, true, false}},
    {"googlechat", {0, 4096, false, true}},   {"telegram", {0, 4096, false, true}},
    {"pushover", {250, 1024, false, false}},  {"matrix", {0, 60000, true, true}},
    {"pagerduty", {0, 1024, false, false}},    {"json", {}},
};

const Service *Find(const std::string &type)
{
    for (const auto &s : kServices)
        if (type == s.type)
            return &s;
    return nullptr;
}

// What the service's answer says beyond its status.
struct Verdict {
    bool refused = false;     // a 2xx answer that is no success
    std::string description;  // the service's own words, "" when it gave none
    double retryAfterS = -1;  // a retry field of the answer's body
};

std::string Str(const Json::Value &v) { return v.isString() ? v.asString() : ""; }

std::string Joined(const Json::Value &list)
{
    std::string out;
    if (list.isArray())
        for (const auto &e : list)
            if (e.isString())
                out += (out.empty() ? "" : "; ") + e.asString();
    return out;
}

std::string Either(const std::string &a, const std::string &b) { return a.empty() ? b : a; }

Verdict Read(const std::string &type, long status, const std::string &body)
{
    const bool ok = status >= 200 && status <= 299;
    Json::Value js;
    if (!json::Parse(body, js) || !js.isObject())
        js = Json::Value(Json::objectValue);
    Verdict v;
    if (type == "telegram") {
        v.refused = ok && !(js["ok"].isBool() && js["ok"].asBool());
        v.description = Str(js["description"]);
        if (js["parameters"]["retry_after"].isNumeric())
            v.retryAfterS = js["parameters"]["retry_after"].asDouble();
    } else if (type == "pushover") {
        v.refused = ok && !(js["status"].isInt() && js["status"].asInt() == 1);
        v.description = Joined(js["errors"]);
    } else if (type == "matrix") {
        v.refused = ok && !js["event_id"].isString();
        v.description = Str(js["errcode"]) + (js["error"].isString() ? ": " + js["error"].asString() : "");
        if (js["retry_after_ms"].isNumeric())
            v.retryAfterS = js["retry_after_ms"].asDouble() / 1000;
    } else if (type == "slack") {
        v.refused = ok && body != "ok";
        v.description = body;
    } else if (type == "discord") {
        v.description = Str(js["message"]);
        if (js["retry_after"].isNumeric())
            v.retryAfterS = js["retry_after"].asDouble();
    } else if (type == "pagerduty") {
        const std::string errors = Joined(js["errors"]);
        v.description = Str(js["message"]) + (errors.empty() ? "" : ": " + errors);
    } else if (type == "gotify") {
        v.description = Either(Str(js["errorDescription"]), Str(js["error"]));
    } else if (type == "teams" || type == "googlechat") {
        v.description = Str(js["error"]["message"]);
    } else {
        v.description = Either(Str(js["message"]), Str(js["error"]));
    }
    return v;
}

}  // namespace

TextLimits LimitsOf(const std::string &type)
{
    const Service *s = Find(type);
    return s ? s->limits : TextLimits();
}

std::string Literal(const std::string &type, const std::string &text)
{
    if (type != "slack")
        return text;
    std::string out;
    for (char c : text)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return out;
}

// The bytes and the units of the character at the start of s.
size_t Units(std::string_view s, size_t &bytes, bool inBytes)
{
    bytes = Utf8SequenceLength(s);
    if (bytes == 0)
        bytes = 1;
    return inBytes ? bytes : (bytes == 4 ? 2 : 1);
}

size_t Length(const std::string &text, bool inBytes)
{
    size_t count = 0, bytes = 0;
    for (size_t i = 0; i < text.size(); i += bytes)
        count += Units(std::string_view(text).substr(i), bytes, inBytes);
    return count;
}

std::string Shorten(const std::string &text, size_t max, bool inBytes)
{
    if (max == 0)
        return text;
    // Where each character ends, with its count so far.
    size_t count = 0, fitEnd = 0, fitEndBeforeMark = 0;
    const size_t markSize = inBytes ? sizeof(kEllipsis) - 1 : 1;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        const size_t units = Units(std::string_view(text).substr(i), len, inBytes);
        if (count + units > max) {
            std::string cut = text.substr(0, fitEndBeforeMark);
            return max >= markSize ? cut + kEllipsis : cut;
        }
        count += units;
        i += len;
        fitEnd = i;
        if (count + markSize <= max)
            fitEndBeforeMark = i;
    }
    return text.substr(0, fitEnd);
}

void ReadAnswer(const std::string &type, const sysnotify::utils::HttpOutcome &outcome, Attempt &a)
{
    if (outcome.status == 0)
        return;
    Verdict v = Find(type) ? Read(type, outcome.status, outcome.answer) : Verdict();
    if (v.refused) {
        a.sent = false;
        a.stage = "http";
        a.transient = false;
        BRAX_LOG(LOG_ERR, "%s:%d The %s service answered %ld without taking the message", type.c_str(),
                 outcome.status);
    }
    if (!a.sent && !v.description.empty()) {
        std::string detail = brax::EscapePeerText(
            (outcome.statusLine.empty() ? "HTTP " + std::to_string(outcome.status) : outcome.statusLine) + ": " +
            v.description);
        if (detail.size() > kMaxDetail)
            detail.resize(Utf8Cut(detail, kMaxDetail));
        a.detail = detail;
    }
    double wait = outcome.retryAfterS >= 0 ? static_cast<double>(outcome.retryAfterS) : v.retryAfterS;
    if (a.transient && wait >= 0) {
        wait = std::min(std::ceil(wait), kMaxRetryAfterS);
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        a.notBeforeMs = now + static_cast<long long>(wait) * 1000;
    }
}

}  // namespace brax::webhook
