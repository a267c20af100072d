// The placeholders a webhook template may use beside "@@TEXT@@",
// "@@PREFIX@@" and "@@FULLTEXT@@": the notification's own fields, and a
// level table that maps the level onto a service's own scale.
//
//   @@TITLE@@ @@LEVEL@@ @@LEVEL_LOWER@@ @@CATEGORY@@ @@TAG@@ @@DESKTOP@@
//   @@HOSTNAME@@ @@TIME@@ @@SENDID@@
//   @@LEVEL:Info=3,Warning=4,Critical=5,*=3@@
//
// A template that uses none of them is filled as it always was: the three
// old keys one after another, in ascending key order. One that uses any is
// filled in a single pass, so no inserted value is ever read as a
// placeholder itself.
#ifndef BRAX_WEBHOOK_WEBHOOK_PLACEHOLDERS_H
#define BRAX_WEBHOOK_WEBHOOK_PLACEHOLDERS_H

#include <functional>
#include <map>
#include <string>

namespace brax::webhook {

// The notification fields a template may name, as they are (not escaped).
struct Notification {
    std::string tag, title, level, category, desktop;
    std::string host;
    std::string time;    // ISO 8601 with the offset: "2027-01-04T14:18:48+01:00"
    std::string sendId;  // the same for every provider and every retry of one notification
};

// Placeholder key -> value, each already in the form of its position.
using Values = std::map<std::string, std::string>;

// The fields as placeholder values, each passed through form (the escaping
// of the position the template stands in).
Values NotificationValues(const Notification &n, const std::function<std::string(const std::string &)> &form);

// True when the template names a field placeholder or a level table.
bool UsesNotificationPlaceholders(const std::string &tmpl);

// The value a level table ("Info=3,Warning=4,Critical=5,*=3", the text
// between "@@LEVEL:" and "@@") gives the level: the entry whose name
// matches it in any letter case, else the "*" entry, else the level as it
// is. False when the table is not a list of NAME=VALUE entries.
bool LevelFromTable(const std::string &table, const std::string &level, std::string &out);

// The template with every placeholder of values and every level table
// replaced, in one pass from left to right. A level table's value is passed
// through form; a table that does not parse is left as written.
std::string FillOnce(const std::string &tmpl, const Values &values, const std::string &level,
                     const std::function<std::string(const std::string &)> &form);

}  // namespace brax::webhook

#endif
