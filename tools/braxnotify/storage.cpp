// braxnotify events list|pop, devices list: the notification database.
#include <cstdio>
#include <string>

#include <json/json.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace brax::cli {
// devices pair|unpair (push.cpp).
int RunDevicePairing(const std::vector<std::string> &args);
}

namespace {

// Turns the rows behind `events` and `devices` into JSON records and prints them as text lines or
// one array. Two static registrars announce the commands at start-up. A handler parses its
// arguments, has the library fill a linked list, walks it through Describe into a JSON array and
// hands that to Print with the column names. The list belongs to a small guard object, so each
// return path frees it, and the records hold their own copies of the texts. Usage errors are
// settled before the database is touched.
int RunEvents(const std::vector<std::string> &args);
int RunDevices(const std::vector<std::string> &args);

const brax::cli::Command kEvents{"events", "events list [--user U] [--pkg P] [--json] | events pop [--json]",
                                 "List logged events, or take the oldest waiting one", RunEvents};
const brax::cli::Command kDevices{"devices", "devices list --user U --pkg P [--json] | devices pair|unpair ...",
                                  "List, pair or unpair devices", RunDevices};
brax::cli::Registrar regEvents{kEvents};
brax::cli::Registrar regDevices{kDevices};

// Owns the list a library call fills through &events.list. The destructor passes the same address
// to the free call, also when the handler returns early on an error.
struct Events {
    NEvent *list = nullptr;
    ~Events() { BRAXNEventListFree(&list); }
};
struct Devices {
    NDevice *list = nullptr;
    ~Devices() { BRAXNDeviceListFree(&list); }
};

// A std::string must not be built from a null pointer, so a text column without a value becomes
// "".
std::string Str(const char *sz) { return sz ? sz : ""; }

// The keys set here must match kEventFields, since Print looks values up by name. The Int64 casts
// pick one Json::Value constructor whatever integer type the field has.
Json::Value Describe(const NEvent &e)
{
    Json::Value js(Json::objectValue);
    js["id"] = Json::Int64(e.id);
    js["status"] = Json::Int64(e.status);
    js["sent_time"] = Json::Int64(e.sent_time);
    js["sns_target_id"] = Json::Int64(e.sns_target_id);
    js["tag"] = Str(e.tag);
    js["username"] = Str(e.username);
    js["pkg_name"] = Str(e.pkg_name);
    js["extra_info"] = Str(e.extra_info);
    return js;
}

Json::Value Describe(const NDevice &d)
{
    Json::Value js(Json::objectValue);
    js["id"] = Json::Int64(d.id);
    js["sns_target_id"] = Json::Int64(d.sns_target_id);
    js["username"] = Str(d.username);
    js["pkg_name"] = Str(d.pkg_name);
    js["type"] = Str(d.type);
    js["mobile_info"] = Str(d.mobile_info);
    js["identity"] = Str(d.identity);
    return js;
}

// An empty indentation makes the writer put everything on one line. A string value comes out
// quoted with its line breaks escaped, so a text with a newline cannot split a record.
std::string OneLine(const Json::Value &js)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, js);
}

// Sets the column order of the text output. A name Describe doesn't set would print as an empty
// value without an error, because a const lookup of a missing key gives null.
const std::vector<std::string> kEventFields{"id",       "status",   "sent_time",  "sns_target_id",
                                            "tag",      "username", "pkg_name",   "extra_info"};
const std::vector<std::string> kDeviceFields{"id",   "sns_target_id", "username", "pkg_name",
                                             "type", "mobile_info",   "identity"};

// One record per line as name=value pairs (texts JSON-quoted), or the
// records as one JSON array.
void Print(const Json::Value &records, const std::vector<std::string> &fields, bool json)
{
    if (json) {
        std::printf("%s\n", OneLine(records).c_str());
        return;
    }
    // No records means no output here, while the JSON branch prints [].
    for (const auto &r : records) {
        std::string line;
        for (const auto &name : fields) {
            const Json::Value &v = r[name];
            // Strings go through OneLine for their quotes and numbers are printed bare, as in:
            // id=7 status=0 tag="TestMail".
            line += (line.empty() ? "" : " ") + name + "=" + (v.isString() ? OneLine(v) : v.asString());
        }
        std::printf("%s\n", line.c_str());
    }
}

int RunEvents(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"user", "pkg"}, {"json"}, parsed, error))
        return brax::cli::UsageError(kEvents, error);
    if (parsed.positional.size() != 1)
        return brax::cli::UsageError(kEvents, "expected list or pop");
    const std::string &action = parsed.positional[0];
    Json::Value records(Json::arrayValue);
    Events events;
    if (action == "list") {
        const std::string *user = parsed.get("user");
        const std::string *pkg = parsed.get("pkg");
        // A filter that was not given is passed as a null pointer, not as an empty string.
        if (BRAXNeventLogList(user ? user->c_str() : nullptr, pkg ? pkg->c_str() : nullptr, &events.list) < 0)
            return brax::cli::Fail("cannot read the event log");
    } else if (action == "pop") {
        // Checked before the pop, so a refused command takes nothing off the queue.
        if (parsed.has("user") || parsed.has("pkg"))
            return brax::cli::UsageError(kEvents, "pop takes no filter");
        // Only a negative result is a failure. A call that succeeds and leaves the list null
        // prints no line, or [] with --json, and exits with 0.
        if (BRAXNeventPop(&events.list) < 0)
            return brax::cli::Fail("cannot take an event from the queue");
    } else {
        return brax::cli::UsageError(kEvents, "unknown action " + action);
    }
    for (const NEvent *e = events.list; e; e = e->next)
        records.append(Describe(*e));
    Print(records, kEventFields, parsed.has("json"));
    return 0;
}

int RunDevices(const std::vector<std::string> &args)
{
    // Handed over whole, verb included, before ParseArgs could reject options this parser does not
    // list. The verb has to come first: `devices --json pair` stays here and ends in "expected
    // list".
    if (!args.empty() && (args[0] == "pair" || args[0] == "unpair"))
        return brax::cli::RunDevicePairing(args);
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"user", "pkg"}, {"json"}, parsed, error))
        return brax::cli::UsageError(kDevices, error);
    if (parsed.positional.size() != 1 || parsed.positional[0] != "list")
        return brax::cli::UsageError(kDevices, "expected list");
    const std::string *user = parsed.get("user");
    const std::string *pkg = parsed.get("pkg");
    // Unlike the event filters, both values are needed, and this check is what makes the two
    // dereferences below valid.
    if (!user || !pkg)
        return brax::cli::UsageError(kDevices, "--user and --pkg are required");
    Devices devices;
    if (BRAXNdeviceList(user->c_str(), pkg->c_str(), &devices.list) < 0)
        return brax::cli::Fail("cannot read the device registry");
    Json::Value records(Json::arrayValue);
    for (const NDevice *d = devices.list; d; d = d->next)
        records.append(Describe(*d));
    Print(records, kDeviceFields, parsed.has("json"));
    return 0;
}

}  // namespace
