#include "journal_view.h"

#include <memory>

namespace brax::cli {

bool ParseJson(const std::string &text, Json::Value &out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, &errs);
}

std::string JsonText(const Json::Value &v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, v);
}

std::string AttemptLine(const Json::Value &a)
{
    std::string line = a["channel"].asString() + " " + a["target"].asString() + ": " + a["outcome"].asString();
    if (!a["stage"].asString().empty())
        line += " at " + a["stage"].asString();
    if (a.isMember("next"))
        line += " (next attempt " + a["next"].asString() + ")";
    // "silenced by #3 until 14:00 (...)", "held back as a repeat of send ..."
    const bool held = a["outcome"] == "silenced" || a["outcome"] == "held back";
    if (!a["detail"].asString().empty())
        line += (held ? " " : ": ") + a["detail"].asString();
    return line;
}

bool AttemptFailed(const Json::Value &attempt)
{
    const std::string outcome = attempt["outcome"].asString();
    return outcome != "sent" && outcome != "skipped" && outcome != "silenced" && outcome != "held back";
}

void AppendAttempt(const char *json, void *attempts)
{
    Json::Value v;
    if (ParseJson(json, v))
        static_cast<Json::Value *>(attempts)->append(v);
}

}  // namespace brax::cli
