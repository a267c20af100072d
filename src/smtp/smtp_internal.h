// The SMTP library's inside: the conversation with its limits and an
// optional stage transcript, which the exported calls and the braxnotify
// test command share.
#ifndef BRAX_SMTP_INTERNAL_H
#define BRAX_SMTP_INTERNAL_H

#include <functional>
#include <string>

#include "braxsmtp.h"

namespace brax::smtp {

// Time limits of one mail: establishing the connection (TCP and TLS), and
// the whole conversation from connect to the server's final reply.
inline constexpr long kConnectTimeoutMs = 10 * 1000;
inline constexpr long kConversationTimeoutMs = 60 * 1000;
// How long the closing QUIT may wait for the server's answer.
inline constexpr long kQuitTimeoutMs = 2 * 1000;
// The port that means implicit TLS (smtps) when useSSL is set.
inline constexpr int kImplicitTlsPort = 465;
// Base64 lines of an attachment.
inline constexpr size_t kBase64LineLength = 76;
// The largest file attached; a larger one is left out with a note.
inline constexpr long long kMaxAttachmentBytes = 20LL * 1024 * 1024;

using LineFn = std::function<void(const std::string &)>;

// What a send came to: once for every refused recipient (address set,
// stage "recipient"), then once for the message (address empty): sent, or
// the stage it failed at ("connect", "tls", "auth", "sender", "recipient",
// "data", "compose"), with the server's reply or the error text.
struct Outcome {
    std::string address;
    bool sent = false;
    std::string stage;
    std::string reply;
    // No connection, a time-out or a 4xx reply: a later attempt may succeed.
    bool transient = false;
};
using OutcomeFn = std::function<void(const Outcome &)>;

struct Options {
    long connectTimeoutMs = kConnectTimeoutMs;
    long conversationTimeoutMs = kConversationTimeoutMs;
    long quitTimeoutMs = kQuitTimeoutMs;
    int implicitTlsPort = kImplicitTlsPort;
    // The name said in EHLO; empty: DefaultHeloName.
    std::string heloName;
    // Gets one line per stage (connected, TLS, authenticated, each
    // recipient, the final reply). It never sees a password or token.
    LineFn transcript;
    // Gets each line of the conversation: "> " and a command the client
    // sent (AUTH's arguments and the answers to the server's challenges
    // replaced by "********"), "< " and a reply line of the server.
    LineFn conversation;
    OutcomeFn outcome;
};

// The conversation observer: a program that defines it (with default
// visibility) gets every line of every conversation that has no
// Options::conversation of its own; without one nothing happens.
extern "C" __attribute__((weak, visibility("default"))) void BRAXNotifySmtpObserve(const char *line);

// Sends the mail to every recipient the server accepts. onError gets one
// line "<stage>: <what>" (with the server's reply where there was one) for
// each refused recipient and for a failure of the whole mail. 0 when the
// server accepted the message for at least one recipient.
int Send(const BRAXSMTP &req, const LineFn &onError, const Options &options = Options());

// A name fit for EHLO: letters, digits, "-" and "." only, at most 255.
bool ValidHeloName(const std::string &name);
// The EHLO name without a configured one: this host's name when it is
// fully qualified (holds a "."), else the domain of the sender address,
// else "localhost".
std::string DefaultHeloName(const char *szFromAddress);


// The message as it goes on the wire (CR LF line ends, before dot
// stuffing). False with a reason when a field would break the header.
// An attachment that cannot be attached (see the rules in smtp_message.cpp)
// is left out: the body ends in a note, and notice gets the reason.
bool BuildMessage(const BRAXSMTP &req, std::string &message, std::string &error, std::string *notice = nullptr);

// Standard Base64; with lineLength > 0 in lines of that length, each ending in CR LF.
std::string Base64(const unsigned char *data, size_t size, size_t lineLength = 0);

}  // namespace brax::smtp

#endif
