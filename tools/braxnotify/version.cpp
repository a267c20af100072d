// braxnotify version
#include <cstdio>

#include "cli.h"

namespace {

int RunVersion(const std::vector<std::string> &)
{
    std::printf("braxnotify 0.1.0\n");
    return 0;
}

brax::cli::Registrar reg{{"version", "version", "Print the version", RunVersion}};

}  // namespace
