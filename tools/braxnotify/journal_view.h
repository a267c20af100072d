// How the command shows delivery attempts (send, history, retry, test).
#ifndef BRAXNOTIFY_JOURNAL_VIEW_H
#define BRAXNOTIFY_JOURNAL_VIEW_H

#include <string>

#include <json/json.h>

namespace brax::cli {

bool ParseJson(const std::string &text, Json::Value &out);
// One line of compact JSON.
std::string JsonText(const Json::Value &v);
// "mail admin@example.com: failed at auth: 535 5.7.8 Authentication failed"
// (the detail is left out when empty; a pending attempt adds its next time;
// a held one reads "mail admin@example.com: silenced by #3 until 14:00 (...)").
std::string AttemptLine(const Json::Value &attempt);
// True when the attempt makes the command's exit status 1: every outcome but
// "sent" and the deliberately not attempted "skipped", "silenced" and
// "held back".
bool AttemptFailed(const Json::Value &attempt);
// An attempt observer (BRAXNotifyAttemptObserverAdd) that appends each
// attempt to the Json::Value array `attempts`.
void AppendAttempt(const char *json, void *attempts);

}  // namespace brax::cli

#endif
