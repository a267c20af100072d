// JSON texts of the journal: rows, spool entries and resend objects.
#ifndef BRAX_JOURNAL_JSON_TEXT_H
#define BRAX_JOURNAL_JSON_TEXT_H

#include <string>

#include <json/json.h>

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

// True when text is a JSON object (parsed into v).
inline bool ParseObject(const std::string &text, Json::Value &v) { return json::Parse(text, v) && v.isObject(); }

}  // namespace brax::journal

#endif
