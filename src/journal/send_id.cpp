// The send id of the current notification, per thread.
#include <cstdio>

#include <sys/random.h>

#include "journal/journal.h"

namespace brax::journal {
namespace {

// Keeps one send id per thread. The outermost SendScope sets it, nested scopes share it, and the
// outermost destructor clears it. Scopes must therefore end on the thread that opened them, inner
// ones first.
thread_local std::string t_sendId;

}  // namespace

std::string CurrentSendId() { return t_sendId; }

std::string NewSendId()
{
    unsigned char bytes[8] = {0};
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    char hex[sizeof(bytes) * 2 + 1];
    // Each step writes two digits and a zero, and the next step overwrites that zero; the last one
    // ends the text.
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return hex;
}

bool IsSendId(const std::string &id)
{
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

SendScope::SendScope() : outer_(t_sendId.empty())
{
    if (outer_)
        t_sendId = NewSendId();
}

SendScope::SendScope(const std::string &id) : outer_(t_sendId.empty())
{
    // Inside an open scope the given id is ignored. In an outermost scope a malformed id is
    // replaced by a new one.
    if (outer_)
        t_sendId = IsSendId(id) ? id : NewSendId();
}

SendScope::~SendScope()
{
    if (outer_)
        t_sendId.clear();
}

const std::string &SendScope::Id() const { return t_sendId; }

}  // namespace brax::journal
