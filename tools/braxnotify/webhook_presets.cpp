// The presets of `braxnotify webhook add --preset`: each service's request
// as its public API documents it, the level mapped onto its own scale.
#include "webhook_presets.h"

#include <cctype>

#include "cli.h"

namespace brax::cli {
namespace {

// Turns the few values a user gives for a chat or push service into a webhook provider record. One
// static table pairs a service's public description with bits for the options it takes.
// ComposePreset uses those bits to refuse options that do not fit and to demand missing ones, then
// settles the address, fills in the service's request and builds the record. Values from the user
// are checked before they are joined into text, because they are inserted without escaping. The
// helpers return an empty string on success, else a fragment that their caller completes into a
// message. The @@...@@ placeholders stay in the record as they are.
enum Uses : unsigned {
    kTopic = 1, kChatId = 2, kUser = 4, kRoom = 8,
    kToken = 16,          // --token-stdin required
    kTokenOptional = 32,  // --token-stdin allowed
    kUrlStdin = 64,       // the URL is the secret: --url-stdin only
    kUrlAny = 128,        // --url or --url-stdin
};

// Keeps the option bits beside the public Preset, so that callers of Presets() and FindPreset()
// see the descriptions but not the bits.
struct Entry {
    Preset preset;
    unsigned uses;
};

// The JSON text of a message that shows the title on a line of its own.
constexpr const char *kTitledText = "@@TITLE@@\\n@@TEXT@@";

// The table is built at the first call and never changed afterwards, so pointers into it stay
// valid while the program runs. Its order is the order in which Presets() lists the services.
const std::vector<Entry> &Entries()
{
    static const std::vector<Entry> entries = {
        {{"ntfy", "--topic T [--token-stdin]",
          "POST <server>/<topic> (default https://ntfy.sh): the text, with title, priority 1-5 and a tag from the "
          "level; the token as Bearer",
          "https://ntfy.sh"},
         kTopic | kTokenOptional},
        {{"gotify", "--server URL --token-stdin",
          "POST <server>/message, the application token in X-Gotify-Key: title, message, priority from the level",
          ""},
         kToken},
        {{"discord", "--url-stdin",
          "POST to the hook: an embed with title, description (4096 characters) and a colour from the level", ""},
         kUrlStdin},
        {{"slack", "--url-stdin", "POST to the hook: {\"text\": title and text}", ""}, kUrlStdin},
        {{"mattermost", "--url-stdin", "POST to the hook: {\"text\": title and text}", ""}, kUrlStdin},
        {{"teams", "--url-stdin",
          "POST to the Workflows address: a message of one Adaptive Card with title, text and level", ""},
         kUrlStdin},
        {{"googlechat", "--url-stdin", "POST to the space's hook: {\"text\": title and text}", ""}, kUrlStdin},
        {{"telegram", "--chat-id ID --token-stdin",
          "POST <server>/bot<token>/sendMessage (default https://api.telegram.org): chat_id, text (4096 characters)",
          "https://api.telegram.org"},
         kChatId | kToken},
        {{"pushover", "--user KEY --token-stdin",
          "POST <server>/1/messages.json (default https://api.pushover.net): token, user, title, message (1024 "
          "characters), priority -1 to 1 from the level",
          "https://api.pushover.net"},
         kUser | kToken},
        {{"matrix", "--room ID --token-stdin",
          "PUT <server>/_matrix/client/v3/rooms/<room>/send/m.room.message/<send id> (default https://matrix.org), "
          "access token as Bearer: {\"msgtype\":\"m.text\",\"body\":...}",
          "https://matrix.org"},
         kRoom | kToken},
        {{"pagerduty", "--token-stdin",
          "POST <server>/v2/enqueue (default https://events.pagerduty.com): a trigger event with the routing key, "
          "summary, source, severity from the level and the send id as dedup_key",
          "https://events.pagerduty.com"},
         kToken},
        {{"json", "--url URL | --url-stdin [--token-stdin]",
          "POST one JSON object: tag, title, level, category, subject, text, host, time, send_id; a token as Bearer",
          ""},
         kUrlAny | kTokenOptional},
    };
    return entries;
}

// Compares whole names with case; an unknown name gives a null pointer, which FindPreset passes on
// to its caller.
const Entry *FindEntry(const std::string &name)
{
    for (const auto &e : Entries())
        if (name == e.preset.name)
            return &e;
    return nullptr;
}

// An empty string passes, so callers that need a value must check for that themselves. The loop
// variable is unsigned because isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool Only(const std::string &s, const std::string &allowed)
{
    for (unsigned char c : s)
        if (!std::isalnum(c) && allowed.find(static_cast<char>(c)) == std::string::npos)
            return false;
    return true;
}

// A token, key or id that goes into a path, a header or a JSON string as it
// is: letters, digits and a few punctuation marks that none of these needs
// escaped.
std::string CheckWord(const std::string &value, const std::string &allowed, size_t max)
{
    // The fragments begin with a verb because the caller puts the subject in front, as in "the
    // token from standard input " + "is empty".
    if (value.empty())
        return "is empty";
    if (value.size() > max)
        return "is longer than " + std::to_string(max) + " characters";
    if (!Only(value, allowed))
        return "holds a character other than letters, digits and " + allowed;
    return "";
}

// The service's base address: --server or its default, an http(s) URL
// without query, without a closing "/".
std::string BaseAddress(const Preset &p, const PresetInput &in, std::string &base)
{
    // A preset without a default server, such as gotify, leaves this empty when --server is
    // missing, and the next check then asks for it.
    base = in.server.empty() ? p.defaultServer : in.server;
    if (base.empty())
        return std::string("the ") + p.name + " preset needs --server URL";
    std::string why = CheckHttpUrl(base);
    if (!why.empty())
        return "the server " + why;
    // Paths are appended to this address. After a "?" or "#" they would become part of the query
    // or fragment, and a "@@" would mix with the placeholders of the finished template.
    if (base.find_first_of("?#") != std::string::npos || base.find("@@") != std::string::npos)
        return "the server '" + MaskAddress(base) + "' holds a query, a fragment or a placeholder";
    // Removes every closing slash, so that a base ending in "/push//" joined with "/message" gives
    // "/push/message".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return "";
}

// The hook's own address; with --server its scheme and host are that
// server's (a relay, or a test peer).
std::string HookAddress(const PresetInput &in, std::string &url)
{
    url = in.url;
    std::string why = CheckHttpUrl(url);
    if (!why.empty())
        return "the URL " + why;
    // Only the part after the host is kept from the hook. With a server path of /relay and a hook
    // path of /x/y?k=1, the result ends in /relay/x/y?k=1.
    if (!in.server.empty()) {
        std::string base;
        // The empty default is never used, since this block runs only when a server was given.
        Preset none{"", "", "", ""};
        if (!(why = BaseAddress(none, in, base)).empty())
            return why;
        // Relies on the URL having passed CheckHttpUrl above: without "://" the addition would
        // wrap around to a meaningless position.
        const size_t begin = url.find("://") + 3;
        const size_t end = url.find_first_of("/?#", begin);
        url = base + (end == std::string::npos ? "" : url.substr(end));
    }
    return "";
}

// Without a token the result is empty, not a header with an empty value, so json can assign it
// directly.
std::string Bearer(const PresetInput &in) { return in.tokenGiven ? "Authorization: Bearer " + in.token : ""; }

}  // namespace

// The address is stored under both "template" and "url", placeholders included. The parts must
// come from that same address, or needssl and port would contradict it.
Json::Value ProviderObject(const ProviderText &p, const UrlParts &parts)
{
    Json::Value js(Json::objectValue);
    js["needssl"] = parts.scheme == "https";
    js["port"] = parts.port;
    js["req_header"] = p.header;
    js["req_method"] = p.method;
    js["template"] = p.url;
    js["type"] = p.type;
    js["url"] = p.url;
    js["req_param"] = p.body;
    js["prefix"] = p.prefix;
    js["sepchar"] = p.sepchar;
    return js;
}

// Copies the public halves of the entries once, at the first call.
const std::vector<Preset> &Presets()
{
    static const std::vector<Preset> presets = [] {
        std::vector<Preset> v;
        for (const auto &e : Entries())
            v.push_back(e.preset);
        return v;
    }();
    return presets;
}

// The pointer leads into the table of Entries(), not into the vector of Presets(), so the two must
// not be compared by address.
const Preset *FindPreset(const std::string &name)
{
    const Entry *e = FindEntry(name);
    return e ? &e->preset : nullptr;
}

// The preset must carry a name from the table. js is assigned only at the very end, so an error
// leaves the caller's value untouched.
std::string ComposePreset(const Preset &preset, const PresetInput &in, Json::Value &js)
{
    const Entry &e = *FindEntry(preset.name);
    const std::string p = preset.name;
    // A row may accept several bits. ntfy has 1 + 32 = 33: a token asks for 16 + 32 = 48 and
    // shares bit 32, so it is accepted, while --chat-id asks for 2 and is refused.
    struct Given {
        bool given;
        unsigned use;
        const char *option;
    } given[] = {{!in.topic.empty(), kTopic, "--topic"},
                 {!in.chatId.empty(), kChatId, "--chat-id"},
                 {!in.user.empty(), kUser, "--user"},
                 {!in.room.empty(), kRoom, "--room"},
                 {in.tokenGiven, kToken | kTokenOptional, "--token-stdin"},
                 {in.urlGiven, kUrlStdin | kUrlAny, "--url-stdin or --url"}};
    // Runs before the check for missing options, so an option of another service is reported
    // first. --server has no row and is therefore accepted with every preset.
    for (const auto &g : given)
        if (g.given && !(e.uses & g.use))
            return std::string(g.option) + " is no option of the " + p + " preset (" + preset.options + ")";
    // kTokenOptional has no row here, which is what lets ntfy and json go on without a token.
    const struct {
        unsigned use;
        bool given;
        const char *option;
    } needed[] = {{kTopic, !in.topic.empty(), "--topic T"},
                  {kChatId, !in.chatId.empty(), "--chat-id ID"},
                  {kUser, !in.user.empty(), "--user KEY"},
                  {kRoom, !in.room.empty(), "--room ID"},
                  {kToken, in.tokenGiven, "--token-stdin"},
                  {kUrlStdin, in.urlGiven, "--url-stdin"},
                  {kUrlAny, in.urlGiven, "--url URL or --url-stdin"}};
    for (const auto &n : needed)
        if ((e.uses & n.use) && !n.given)
            return "the " + p + " preset needs " + n.option;

    std::string why;
    // Tests the flag and not the text: an empty token on standard input counts as given and is
    // then refused by CheckWord as empty.
    if (in.tokenGiven) {
        // Telegram's token is a path segment; the others may hold a few more marks.
        const std::string allowed = p == "telegram" ? ":_-" : "._~:+/=-";
        // Quotes, backslashes and line ends are refused here, so the branches below can join the
        // token into a header or JSON as it is.
        if (!(why = CheckWord(in.token, allowed, 512)).empty())
            return "the token from standard input " + why;
    }

    // Only matrix changes the method. A header left empty means that the preset adds none of its
    // own.
    std::string method = "post", url, header, body;
    std::string base;
    // Hook presets leave here with their final url and an empty base; the others have a base and
    // build the url in their branch below.
    if (e.uses & (kUrlStdin | kUrlAny)) {
        if (!(why = HookAddress(in, url)).empty())
            return why;
    } else if (!(why = BaseAddress(preset, in, base)).empty()) {
        return why;
    }

    // A service added to Entries() needs a branch here too; a hook service without one would be
    // recorded with an empty body.
    if (p == "ntfy") {
        if (!(why = CheckWord(in.topic, "_-", 64)).empty())
            return "the topic '" + in.topic + "' " + why;
        // The body carries the plain text alone, so title, priority and tag travel in the query.
        // The level is a map with * for other levels: Critical gives priority 5.
        url = base + "/" + in.topic +
              "?title=@@TITLE@@&priority=@@LEVEL:Info=3,Warning=4,Critical=5,*=3@@"
              "&tags=@@LEVEL:Info=information_source,Warning=warning,Critical=rotating_light,*=information_source@@";
        header = "Content-Type: text/plain; charset=utf-8";
        // A carriage return separates the two header lines; it is added only with a token, so no
        // empty line follows the first.
        if (in.tokenGiven)
            header += "\r" + Bearer(in);
        body = "@@TEXT@@";
    } else if (p == "gotify") {
        url = base + "/message";
        header = "X-Gotify-Key: " + in.token;
        // The level map stands outside quotes so that its result is a JSON number, such as 8 for
        // Critical.
        body = "{\"title\":\"@@TITLE@@\",\"message\":\"@@TEXT@@\","
               "\"priority\":@@LEVEL:Info=4,Warning=6,Critical=8,*=4@@}";
    } else if (p == "discord") {
        // Mentions in the text never notify anyone.
        body = "{\"allowed_mentions\":{\"parse\":[]},\"embeds\":[{\"title\":\"@@TITLE@@\","
               "\"description\":\"@@TEXT@@\",\"color\":@@LEVEL:Info=3447003,Warning=15105570,Critical=15158332,"
               "*=3447003@@,\"timestamp\":\"@@TIME@@\"}]}";
    } else if (p == "slack" || p == "googlechat") {
        // These two mark bold text with single asterisks, while mattermost below takes Markdown's
        // double ones. The doubled backslash leaves a JSON \n in the body, not a real line break.
        body = "{\"text\":\"*@@TITLE@@*\\n@@TEXT@@\"}";
    } else if (p == "mattermost") {
        body = "{\"text\":\"**@@TITLE@@**\\n@@TEXT@@\"}";
    } else if (p == "teams") {
        body = "{\"type\":\"message\",\"attachments\":[{\"contentType\":\"application/vnd.microsoft.card.adaptive\","
               "\"content\":{\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
               "\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":["
               "{\"type\":\"TextBlock\",\"text\":\"@@TITLE@@\",\"weight\":\"Bolder\",\"size\":\"Medium\","
               "\"wrap\":true,\"color\":\"@@LEVEL:Info=Default,Warning=Warning,Critical=Attention,*=Default@@\"},"
               "{\"type\":\"TextBlock\",\"text\":\"@@TEXT@@\",\"wrap\":true},"
               "{\"type\":\"FactSet\",\"facts\":[{\"title\":\"Level\",\"value\":\"@@LEVEL@@\"},"
               "{\"title\":\"Host\",\"value\":\"@@HOSTNAME@@\"},{\"title\":\"Time\",\"value\":\"@@TIME@@\"}]}]}}]}";
    } else if (p == "telegram") {
        // The first character can be read because an empty chat id was refused above. A leading
        // minus is set aside: "-1001" is tested as "1001", and "-" alone leaves no digits and is
        // no number.
        const std::string digits = in.chatId[0] == '-' ? in.chatId.substr(1) : in.chatId;
        const bool number =
            !digits.empty() && digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string::npos;
        // The limit of 33 counts the "@", leaving 32 characters for the name.
        const bool channel = in.chatId[0] == '@' && in.chatId.size() <= 33 && Only(in.chatId.substr(1), "_");
        if (!number && !channel)
            return "the chat id '" + in.chatId + "' is neither a number nor an @channelname";
        url = base + "/bot" + in.token + "/sendMessage";
        // The id is sent as a JSON string in both forms, so a number and a channel name share one
        // body.
        body = "{\"chat_id\":\"" + in.chatId + "\",\"text\":\"" + kTitledText + "\"}";
    } else if (p == "pushover") {
        // With no extra marks allowed, only letters and digits pass, and the key needs no escaping
        // in the body.
        if (!(why = CheckWord(in.user, "", 64)).empty())
            return "the user key '" + in.user + "' " + why;
        url = base + "/1/messages.json";
        body = "{\"token\":\"" + in.token + "\",\"user\":\"" + in.user +
               "\",\"title\":\"@@TITLE@@\",\"message\":\"@@TEXT@@\","
               "\"priority\":@@LEVEL:Info=-1,Warning=0,Critical=1,*=0@@}";
    } else if (p == "matrix") {
        // "!opaque:server" or "!opaque": only characters a path segment takes as they are.
        if (in.room[0] != '!' || in.room.size() < 2 || !(why = CheckWord(in.room.substr(1), "._~:=+-", 255)).empty())
            return "the room '" + in.room + "' is no room id (!id:server)";
        method = "put";
        // The transaction id is the send id (with the provider's name, unique
        // per access token): a retry of the same notification is not posted twice.
        url = base + "/_matrix/client/v3/rooms/" + in.room + "/send/m.room.message/@@SENDID@@." + in.name;
        // This preset requires a token, so the header is never empty here.
        header = Bearer(in);
        body = std::string("{\"msgtype\":\"m.text\",\"body\":\"") + kTitledText + "\"}";
    } else if (p == "pagerduty") {
        url = base + "/v2/enqueue";
        // The message text becomes the summary, and the title moves to the custom details.
        body = "{\"routing_key\":\"" + in.token +
               "\",\"event_action\":\"trigger\",\"dedup_key\":\"@@SENDID@@\",\"payload\":{"
               "\"summary\":\"@@TEXT@@\",\"source\":\"@@HOSTNAME@@\","
               "\"severity\":\"@@LEVEL:Info=info,Warning=warning,Critical=critical,*=info@@\","
               "\"timestamp\":\"@@TIME@@\",\"class\":\"@@CATEGORY@@\","
               "\"custom_details\":{\"title\":\"@@TITLE@@\",\"tag\":\"@@TAG@@\"}}}";
    } else if (p == "json") {
        header = Bearer(in);
        // "subject" takes @@TEXT@@, while "text" takes @@DESKTOP@@ instead.
        body = "{\"tag\":\"@@TAG@@\",\"title\":\"@@TITLE@@\",\"level\":\"@@LEVEL@@\",\"category\":\"@@CATEGORY@@\","
               "\"subject\":\"@@TEXT@@\",\"text\":\"@@DESKTOP@@\",\"host\":\"@@HOSTNAME@@\",\"time\":\"@@TIME@@\","
               "\"send_id\":\"@@SENDID@@\"}";
    }

    // The finished address is checked again because --server or a branch may have changed it, and
    // because this call also yields the scheme and port for the record.
    UrlParts parts;
    if (!(why = CheckHttpUrl(url, &parts)).empty())
        return "the URL " + why;
    // The values follow the member order of ProviderText: the preset's name is the type, the
    // prefix is empty and sepchar is one space.
    js = ProviderObject({p, method, url, header, body, "", " "}, parts);
    return "";
}

}  // namespace brax::cli
