// The chat and push services `braxnotify webhook add NAME --preset P` sets
// up: each preset makes an ordinary provider record (its type names the
// service, so delivery knows its limits and its answers) from the few values
// the service needs.
#ifndef BRAXNOTIFY_WEBHOOK_PRESETS_H
#define BRAXNOTIFY_WEBHOOK_PRESETS_H

#include <string>
#include <vector>

#include <json/json.h>

namespace brax::cli {

struct UrlParts;

// The members of a provider record that a command composes.
struct ProviderText {
    std::string type, method, url, header, body, prefix, sepchar;
};
// The record as the provider file holds it (its ten members); needssl and
// port from the URL's parts.
Json::Value ProviderObject(const ProviderText &p, const UrlParts &parts);

// What a preset is given; the secrets come from standard input only.
struct PresetInput {
    std::string name;    // the provider's name
    std::string server;  // --server, "" for the service's default
    std::string url;     // --url or --url-stdin
    std::string token;   // --token-stdin
    std::string topic, chatId, user, room;
    bool urlGiven = false, tokenGiven = false;
};

struct Preset {
    const char *name;
    const char *options;  // "--topic T [--token-stdin]"
    const char *request;  // what is sent, one line
    const char *defaultServer;  // "" when there is none (the URL is given whole)
};

const std::vector<Preset> &Presets();
const Preset *FindPreset(const std::string &name);

// The provider object (its ten members) for the preset; "" on success, else
// what is wrong with the input (a sentence fragment naming the value).
std::string ComposePreset(const Preset &preset, const PresetInput &in, Json::Value &js);

}  // namespace brax::cli

#endif
