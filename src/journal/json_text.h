// JSON texts of the journal: rows, spool entries and resend objects.
#ifndef BRAX_JOURNAL_JSON_TEXT_H
#define BRAX_JOURNAL_JSON_TEXT_H

#include <string>

#include <json/json.h>

#include "journal/journal.h"
#include "utils/json_io.h"

namespace brax::journal {

// One line of compact JSON, UTF-8 kept as it is.
inline std::string JsonText(const Json::Value &v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

// A row's members as an object, all but its time and next time, which the
// JSON for people (ISO 8601) and the spool's text (milliseconds) write in
// their own ways.
inline Json::Value RowMembers(const Row &row)
{
    Json::Value v(Json::objectValue);
    v["sendId"] = row.sendId;
    v["tag"] = row.tag;
    v["channel"] = row.channel;
    v["target"] = row.target;
    v["attempt"] = row.attempt;
    v["outcome"] = row.outcome;
    v["stage"] = row.stage;
    v["detail"] = row.detail;
    v["durationMs"] = static_cast<Json::Int64>(row.durationMs);
    return v;
}

// True when text is a JSON object (parsed into v).
inline bool ParseObject(const std::string &text, Json::Value &v) { return json::Parse(text, v) && v.isObject(); }

}  // namespace brax::journal

#endif
