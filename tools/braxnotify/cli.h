// The braxnotify command's subcommand registry. Each family of subcommands
// lives in its own file and registers itself at start-up:
//
//   static brax::cli::Registrar reg{{"render", "render TAG [--lang L] ...",
//                                    "Render a notification's texts", RunRender}};
//
// run() gets the arguments after the subcommand name and returns the exit
// status; usage errors print to stderr and return 2.
#ifndef BRAXNOTIFY_CLI_H
#define BRAXNOTIFY_CLI_H

#include <string>
#include <vector>

namespace brax::cli {

struct Command {
    const char *name;
    const char *usage;    // one line: "render TAG [--lang L] [PATTERN=VALUE ...]"
    const char *summary;  // one line for the command list
    int (*run)(const std::vector<std::string> &args);
};

void Register(const Command &cmd);

struct Registrar {
    explicit Registrar(const Command &cmd) { Register(cmd); }
};

// Prints "braxnotify: <msg>" to stderr and returns 1 (for runtime errors).
int Fail(const std::string &msg);
// Prints "braxnotify: <msg>" and the command's usage line; returns 2.
int UsageError(const Command &cmd, const std::string &msg);

// Masks a secret for display: "" stays "", anything else becomes "********".
std::string Mask(const std::string &secret);

// Masks the secrets inside a text shown to the user (a URL, header lines, a
// request body or template): credentials in a URL's authority, the value of
// every name=value pair, header field, JSON member or XML element whose name
// looks like a secret (token, key, password, auth, ...), and what follows
// "Bearer " or "Basic ". Placeholders ("@@APIKEY@@") and everything else are
// kept as they are. One masker for every subcommand.
std::string MaskSecrets(const std::string &text);
// An endpoint address whose path itself may be the credential (a webhook
// URL): "https://user:key@host/path?q" -> "https://host/********".
std::string MaskAddress(const std::string &url);

// `braxnotify test CHANNEL [ARGS...]`: each channel registers the end-to-end
// check an administrator runs after changing its settings. run() prints each
// stage and the peer's own answer and returns 0 only when the peer accepted.
struct ChannelTest {
    const char *channel;  // "mail", "sms", "webhook", ...
    const char *usage;    // "test mail [--to ADDR]"
    int (*run)(const std::vector<std::string> &args);
};
void RegisterChannelTest(const ChannelTest &test);
struct ChannelTestRegistrar {
    explicit ChannelTestRegistrar(const ChannelTest &test) { RegisterChannelTest(test); }
};

// A small option parser: splits args into options (--name VALUE or --flag)
// and positional arguments. valueOptions lists the options that take a
// value; flagOptions those that do not. Unknown options are an error.
struct ParsedArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // name without "--"
    bool has(const std::string &name) const;
    const std::string *get(const std::string &name) const;
};
bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &valueOptions,
               const std::vector<std::string> &flagOptions, ParsedArgs &out, std::string &error);

}  // namespace brax::cli

#endif
