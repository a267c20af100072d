// braxnotify: render, inspect and administer notifications from the shell.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"

namespace brax::cli {
namespace {

std::vector<Command> &Commands()
{
    static std::vector<Command> commands;
    return commands;
}

void PrintHelp(FILE *out)
{
    std::fprintf(out, "usage: braxnotify COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto &c : Commands())
        std::fprintf(out, "  %s\n      %s\n", c.usage, c.summary);
    std::fprintf(out, "\nRun 'braxnotify help COMMAND' for a command's usage; see also braxnotify(1).\n");
}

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

int UnknownCommand(const std::string &name)
{
    std::fprintf(stderr, "braxnotify: unknown command '%s'\n", name.c_str());
    PrintHelp(stderr);
    return 2;
}

}  // namespace

void Register(const Command &cmd) { Commands().push_back(cmd); }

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
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name)
            return &it->second;
    return nullptr;
}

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
                value = args[++i];
            }
            out.options.emplace_back(name, value);
        } else if (listed(flagOptions, name) && !inlineValue) {
            out.options.emplace_back(name, "");
        } else {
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
    if (argc < 2) {
        PrintHelp(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || (name == "help" && argc == 2)) {
        PrintHelp(stdout);
        return 0;
    }
    if (name == "help") {
        if (argc > 3) {
            std::fprintf(stderr, "braxnotify: help takes one COMMAND\n");
            return 2;
        }
        const Command *c = Find(argv[2]);
        return c ? PrintUsage(*c) : UnknownCommand(argv[2]);
    }
    if (name == "--version")
        name = "version";
    const Command *c = Find(name);
    if (!c)
        return UnknownCommand(name);
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto &a : args) {
        if (a == "--help" || a == "-h")
            return PrintUsage(*c);
        if (a == "--")
            break;
    }
    try {
        return c->run(args);
    } catch (const std::exception &e) {
        return Fail(e.what());
    }
}
