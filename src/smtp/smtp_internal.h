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
inline constexpr long kQuitTimeoutSec = 2;
// The port that means implicit TLS (smtps) when useSSL is set.
inline constexpr int kImplicitTlsPort = 465;
// The CA bundle every TLS connection verifies against, under the root.
inline constexpr const char *kCaBundleFile = "/etc/ssl/certs/ca-certificates.crt";
// Base64 lines of an attachment.
inline constexpr size_t kBase64LineLength = 76;

using LineFn = std::function<void(const std::string &)>;

struct Options {
    long connectTimeoutMs = kConnectTimeoutMs;
    long conversationTimeoutMs = kConversationTimeoutMs;
    int implicitTlsPort = kImplicitTlsPort;
    // Gets one line per stage (connected, TLS, authenticated, each
    // recipient, the final reply). It never sees a password or token.
    LineFn transcript;
    // Gets each line of the conversation: "> " and a command the client
    // sent (AUTH's arguments and the answers to the server's challenges
    // replaced by "********"), "< " and a reply line of the server.
    LineFn conversation;
};

// The conversation observer: a program that defines it (with default
// visibility) gets every line of every conversation that has no
// Options::conversation of its own; without one nothing happens.
extern "C" __attribute__((weak, visibility("default"))) void BRAXNotifySmtpObserve(const char *line);

// Sends the mail; on failure onError gets one line "<stage>: <what>" with
// the server's reply where there was one. 0 when the server accepted it.
int Send(const BRAXSMTP &req, const LineFn &onError, const Options &options = Options());

// The message as it goes on the wire (CR LF line ends, before dot
// stuffing). False with a reason when a field would break the header.
bool BuildMessage(const BRAXSMTP &req, std::string &message, std::string &error);

// Standard Base64; with lineLength > 0 in lines of that length, each ending in CR LF.
std::string Base64(const unsigned char *data, size_t size, size_t lineLength = 0);

}  // namespace brax::smtp

#endif
