// braxnotify: render, inspect and administer notifications from the shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "request_log.h"

namespace brax::cli {
namespace {

// Runs the braxnotify command: it holds the table that subcommands register into and the argument
// parser and error helpers they share. main strips the -v and -q flags, looks up the first
// remaining word in the table, checks the root directory unless the command is version, and calls
// the command's run with the words after its name. The level is stored in gLevel before a command
// runs, and Verbose reads it from there. Usage errors end with status 2 and other failures
// reported here with 1, while a command's own status is passed through.
enum class Level { Normal, Quiet, Verbose };
Level gLevel = Level::Normal;

// -v/--verbose or -q/--quiet into the level; false for any other argument.
bool LevelFlag(const std::string &a, Level &level)
{
    // Each match overwrites the level, so the last flag wins: -v -q ends as Quiet.
    if (a == "-v" || a == "--verbose")
        level = Level::Verbose;
    else if (a == "-q" || a == "--quiet")
        level = Level::Quiet;
    else
        return false;
    return true;
}

// With -q, standard output goes to memory; it is handed to standard error
// only when the command fails.
class QuietOutput {
public:
    // Swaps descriptor 1 for a file in memory and keeps the real one in saved_. Working on the
    // descriptor instead of the stdio stream also catches output written around stdio. If a step
    // fails, Restore undoes what was done and output flows as usual.
    QuietOutput()
    {
        // Text buffered before the swap has to leave first, or it would be flushed into the memory
        // file later.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        kept_ = ::memfd_create("braxnotify-output", MFD_CLOEXEC);
        if (saved_ < 0 || kept_ < 0 || ::dup2(kept_, STDOUT_FILENO) < 0)
            Restore();
    }
    // Does nothing after Finish, which leaves both descriptors at -1. Without Finish the collected
    // output is dropped.
    ~QuietOutput() { Restore(); }
    // A copy would close the same descriptors a second time.
    QuietOutput(const QuietOutput &) = delete;
    QuietOutput &operator=(const QuietOutput &) = delete;

    void Finish(int status)
    {
        // Descriptor 1 still points at the memory file here, so text left in the stdio buffer
        // joins what is read back below.
        std::fflush(stdout);
        // The offset stands at the end of the collected text after writing, so it is rewound
        // before reading.
        if (status != 0 && kept_ >= 0 && ::lseek(kept_, 0, SEEK_SET) == 0) {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(kept_, buf, sizeof(buf))) > 0)
                if (::write(STDERR_FILENO, buf, static_cast<size_t>(n)) != n)
                    break;
        }
        Restore();
    }

private:
    // Can run more than once: a descriptor is set to -1 when closed, and a later call skips it.
    void Restore()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (kept_ >= 0) {
            ::close(kept_);
            kept_ = -1;
        }
    }
    int saved_ = -1;
    int kept_ = -1;
};

std::vector<Command> &Commands()
{
    // Built on first use, so a command registered from another source file during static
    // initialization finds the vector ready.
    static std::vector<Command> commands;
    return commands;
}

void PrintHelp(FILE *out)
{
    std::fprintf(out, "usage: braxnotify COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto &c : Commands())
        std::fprintf(out, "  %s\n      %s\n", c.usage, c.summary);
    std::fprintf(out, "\nBefore COMMAND: -v (--verbose) test and send also print the conversation, secrets "
                      "masked;\n-q (--quiet) print only errors.\n"
                      "Run 'braxnotify help COMMAND' for a command's usage; see also braxnotify(1).\n");
}

// The result points into the vector's storage, so registering another command afterwards could
// leave it dangling. Null means the name is unknown.
const Command *Find(const std::string &name)
{
    for (const auto &c : Commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

int PrintUsage(const Command &c)
{
    std::printf("usage: braxnotify %s\n%s\n", c.usage, c.summary);
    return 0;
}

// Why the appliance root cannot be worked on ("" when it can): BRAX_ROOT
// naming no directory, or no BRAX_ROOT on a machine that is no appliance.
std::string RootProblem()
{
    const char *root = std::getenv("BRAX_ROOT");
    struct stat st;
    // An empty BRAX_ROOT counts as unset and falls through to the check of the machine itself.
    if (root && *root) {
        if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode))
            return std::string("BRAX_ROOT=") + root +
                   " is not a directory; lay one out with scripts/make-root.sh ROOT BUILD_DIR";
        return "";
    }
    if (::stat("/etc/braxinfo.conf", &st) != 0)
        return "BRAX_ROOT is not set and / is no appliance (no /etc/braxinfo.conf); lay out a root with "
               "scripts/make-root.sh ROOT BUILD_DIR and export BRAX_ROOT=ROOT";
    return "";
}

int UnknownCommand(const std::string &name)
{
    std::fprintf(stderr, "braxnotify: unknown command '%s'\n", name.c_str());
    PrintHelp(stderr);
    return 2;
}

}  // namespace

void Register(const Command &cmd) { Commands().push_back(cmd); }

bool Verbose() { return gLevel == Level::Verbose; }

// Returns the exit status, so a caller can report and leave with one return statement.
int Fail(const std::string &msg)
{
    std::fprintf(stderr, "braxnotify: %s\n", msg.c_str());
    return 1;
}

int UsageError(const Command &cmd, const std::string &msg)
{
    std::fprintf(stderr, "braxnotify: %s\nusage: braxnotify %s\n", msg.c_str(), cmd.usage);
    return 2;
}

bool ParsedArgs::has(const std::string &name) const { return get(name) != nullptr; }

const std::string *ParsedArgs::get(const std::string &name) const
{
    // Searches from the back so that the last of a repeated option wins: --lang enu --lang ger
    // gives ger.
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name)
            return &it->second;
    return nullptr;
}

// Value options take both --name VALUE and --name=VALUE. On false, error holds the message and out
// may already hold the arguments read before the bad one.
bool ParseArgs(const std::vector<std::string> &args, const std::vector<std::string> &valueOptions,
               const std::vector<std::string> &flagOptions, ParsedArgs &out, std::string &error)
{
    auto listed = [](const std::vector<std::string> &v, const std::string &s) {
        for (const auto &x : v)
            if (x == s)
                return true;
        return false;
    };
    bool onlyPositional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Words under three characters and words with a single dash, such as -x, are positional. A
        // bare -- is dropped and makes the words after it positional, even those that look like
        // options.
        if (onlyPositional || a.size() < 3 || a.compare(0, 2, "--") != 0) {
            if (a == "--")
                onlyPositional = true;
            else
                out.positional.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::string value;
        bool inlineValue = false;
        // Only the first '=' splits, so --info=a=b gives the name info and the value a=b.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (listed(valueOptions, name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    error = "option --" + name + " needs a value";
                    return false;
                }
                // The next word becomes the value even if it starts with dashes, and moving i past
                // it keeps the loop from reading it again.
                value = args[++i];
            }
            out.options.emplace_back(name, value);
        } else if (listed(flagOptions, name) && !inlineValue) {
            out.options.emplace_back(name, "");
        } else if (listed(flagOptions, name + "-stdin")) {
            // A secret on the command line is seen by every user in the process list.
            error = "--" + name + " is not taken: a secret on the command line is visible to every user; use --" +
                    name + "-stdin (it reads the value from standard input)";
            return false;
        } else {
            // A flag given a value, such as --json=1, also ends here, because flags match only
            // without '='.
            error = "unknown option --" + name;
            return false;
        }
    }
    return true;
}

}  // namespace brax::cli

int main(int argc, char **argv)
{
    using namespace brax::cli;
    std::vector<std::string> all(argv + 1, argv + argc);
    Level level = Level::Normal;
    size_t first = 0;
    while (first < all.size() && LevelFlag(all[first], level))
        ++first;
    // test and send take the flags among their arguments too.
    if (first < all.size() && (all[first] == "test" || all[first] == "send")) {
        // Stops at -- because the words after it are data. Erasing moves the next word into
        // position i, so i advances only when nothing was removed.
        for (size_t i = first + 1; i < all.size() && all[i] != "--";) {
            if (LevelFlag(all[i], level))
                all.erase(all.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }
    gLevel = level;
    all.erase(all.begin(), all.begin() + static_cast<long>(first));
    if (all.empty()) {
        PrintHelp(stderr);
        return 2;
    }
    std::string name = all[0];
    if (name == "--help" || name == "-h" || (name == "help" && all.size() == 1)) {
        PrintHelp(stdout);
        return 0;
    }
    if (name == "help") {
        if (all.size() > 2) {
            std::fprintf(stderr, "braxnotify: help takes one COMMAND\n");
            return 2;
        }
        const Command *c = Find(all[1]);
        return c ? PrintUsage(*c) : UnknownCommand(all[1]);
    }
    if (name == "--version")
        name = "version";
    const Command *c = Find(name);
    if (!c)
        return UnknownCommand(name);
    std::vector<std::string> args(all.begin() + 1, all.end());
    // Runs before the root check, so a command's usage can be read on a machine without an
    // appliance root.
    for (const auto &a : args) {
        if (a == "--help" || a == "-h")
            return PrintUsage(*c);
        if (a == "--")
            break;
    }
    if (name != "version") {
        std::string why = RootProblem();
        if (!why.empty())
            return Fail(why);
    }
    // Has to be set before the command runs, so that its first request is already printed.
    if (Verbose() && name == "send")
        PrintExchangesAsTheyCome();
    // Declared outside the try block so that it is still there to receive the final status.
    std::optional<QuietOutput> quiet;
    if (level == Level::Quiet)
        quiet.emplace();
    int status;
    try {
        status = c->run(args);
    } catch (const std::exception &e) {
        // Turning the exception into a status lets Finish run and hand the collected output to
        // standard error.
        status = Fail(e.what());
    }
    if (quiet)
        quiet->Finish(status);
    // A failure on a root that lacks the appliance's settings is most
    // likely the root's, not the command's.
    struct stat st;
    const char *root = std::getenv("BRAX_ROOT");
    // Usage errors return 2 and so do not get this hint.
    if (status == 1 && root && *root && ::stat((std::string(root) + "/etc/braxinfo.conf").c_str(), &st) != 0)
        std::fprintf(stderr,
                     "braxnotify: BRAX_ROOT=%s has no appliance settings (no /etc/braxinfo.conf); lay out a root "
                     "with scripts/make-root.sh ROOT BUILD_DIR\n",
                     root);
    return status;
}
