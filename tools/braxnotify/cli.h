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

#include "braxsysnotify.h"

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

// The global -v (--verbose): `test` and `send` also print the conversation
// (SMTP commands and replies, HTTP requests with their status lines),
// secrets masked. -q (--quiet) keeps standard output for a failure only.
bool Verbose();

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
// URL): "https://user:key@host/path?q" -> "https://host/********"; a text
// without "scheme://" -> "not a URL".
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
// Every value given for a repeatable option, in order.
std::vector<std::string> GetAll(const ParsedArgs &parsed, const std::string &name);

// -- Changing settings (the set/add/remove subcommands) --

// Prints "braxnotify: <msg>" and returns 2: a value was refused before
// anything was written.
int Refuse(const std::string &msg);
// Refuse("<what> '<value>' <why>").
int RefuseValue(const std::string &what, const std::string &value, const std::string &why);
// Replaces a heap string of a library record with a copy of value.
void PutString(char *&field, const std::string &value);

// The settings lock of a file (BRAXSettingsLock) for the whole of a
// subcommand's read, change and write, so that two commands run at once do
// not lose each other's changes. ok() false: not had (Fail() says so).
class HeldSettings {
public:
    explicit HeldSettings(const char *szFile) : lock_(BRAXSettingsLock(szFile, 0)), file_(szFile) {}
    ~HeldSettings() { BRAXSettingsUnlock(lock_); }
    HeldSettings(const HeldSettings &) = delete;
    HeldSettings &operator=(const HeldSettings &) = delete;
    bool ok() const { return lock_ != nullptr; }
    // Fail("<file> is being changed by another process").
    int Busy() const;

private:
    BRAXSETTINGSLOCK *lock_;
    const char *file_;
};

// A secret read for one command, wiped from memory when it goes.
class Secret {
public:
    Secret() = default;
    ~Secret();
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    bool given() const { return given_; }
    const std::string &value() const { return value_; }
    // One line from standard input (without its line end), or, when
    // standard input is a terminal, typed after a prompt with echo off.
    // False with a reason when nothing (or an empty line) came.
    bool Read(const std::string &what, std::string &error);

private:
    std::string value_;
    bool given_ = false;
};

// Values checked before a write; each returns "" when the value is fine,
// else what is wrong with it (a sentence fragment naming the value).
// A host name (letters, digits, hyphens, dots) or an IPv4/IPv6 address.
std::string CheckHost(const std::string &host);
// A mail address: local part and domain, no blanks, controls or
// address-list punctuation, at most 64 + 1 + 255 bytes.
std::string CheckMailAddress(const std::string &addr);
// An http or https URL with a host (placeholders allowed in path and query).
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    int port = 0;        // the given port, else 443 for https, 80 for http
};
std::string CheckHttpUrl(const std::string &url, UrlParts *parts = nullptr);
// A decimal number in [lo, hi] into value.
std::string CheckNumber(const std::string &text, long lo, long hi, long &value);
// A text without control characters, at most maxBytes long.
std::string CheckText(const std::string &text, size_t maxBytes);
// A header line "Name: value" (a token name, no control characters).
std::string CheckHeaderLine(const std::string &line);
// A provider name: 1 to 64 letters, digits, '.', '_' or '-'.
std::string CheckName(const std::string &name);
// "yes"/"no" in any letter case into on; false when it is neither.
bool ParseYesNo(const std::string &text, bool &on);
std::string Lower(std::string s);
// Plain text fits the stored cipher text (at most maxCipher characters).
bool FitsEncrypted(const std::string &plain, size_t maxCipher);

}  // namespace brax::cli

#endif
