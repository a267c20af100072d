// braxsysnotify-deliver: delivers the mail, SMS, push and webhook channels of
// one send that did not block its caller. The library starts it from its
// private directory with the send as a JSON document on standard input; with
// the argument --retry, it is the retry runner instead.
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/child.h"
#include "sysnotify/sysnotify_deliver.h"
#include "sysnotify/sysnotify_retry.h"

int main(int argc, char **argv)
{
    try {
        // Started by a set-user-ID caller, it holds that caller's user as
        // its real id: the ids are made one before any work, so that user
        // cannot stop or signal the delivery or the retries.
        if (!brax::TakeOneIdentity())
            return 1;
        if (argc == 2 && std::strcmp(argv[1], brax::sysnotify::kRunnerArgument) == 0) {
            brax::sysnotify::ReleaseOutput();
            return brax::sysnotify::RunRetries() < 0 ? 1 : 0;
        }
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return brax::sysnotify::DeliverDocument(text) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
