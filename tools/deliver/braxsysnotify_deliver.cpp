// braxsysnotify-deliver: delivers the mail, SMS, push and webhook channels of
// one send that did not block its caller. The library starts it from its
// private directory with the send as a JSON document on standard input.
#include <iostream>
#include <iterator>
#include <string>

#include "common/child.h"
#include "sysnotify/sysnotify_deliver.h"

int main()
{
    try {
        // Started by a set-user-ID caller, it holds that caller's user as
        // its real id: the ids are made one before any work, so that user
        // cannot stop or signal the delivery.
        if (!brax::TakeOneIdentity())
            return 1;
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return brax::sysnotify::DeliverDocument(text) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
