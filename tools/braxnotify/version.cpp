// braxnotify version, also spelled braxnotify --version
#include <cstdio>

#include "cli.h"

namespace {

// Registers the version command at start-up and prints the version string compiled in as
// BRAX_VERSION; an argument is refused as a usage error.
int RunVersion(const std::vector<std::string> &args);

const brax::cli::Command kVersion{"version", "version | --version", "Print the version", RunVersion};
brax::cli::Registrar reg{kVersion};

int RunVersion(const std::vector<std::string> &args)
{
    if (!args.empty())
        return brax::cli::UsageError(kVersion, "version takes no arguments");
    std::printf("braxnotify %s\n", BRAX_VERSION);
    return 0;
}

}  // namespace
