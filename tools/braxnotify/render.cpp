// braxnotify render: a notification's texts with the parameters and the
// system values filled in, as the notification would be sent.
#include <cstdio>
#include <string>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

// Prints the texts of one notification tag without sending anything. RunRender reads the tag, an
// optional language or strings file and the PATTERN=VALUE words, puts the pairs into a parameter
// map and has the library fill a record from the chosen file. PrintRecord then writes the fields
// out. Two small owner structs free the map and the record on every return.
int RunRender(const std::vector<std::string> &args);

const brax::cli::Command kRender{
    "render", "render TAG [--lang L] [--file PATH] [PATTERN=VALUE ...]",
    "Print a notification's texts with the patterns filled in (e.g. '%DISKNAME%=Disk 3')", RunRender};
brax::cli::Registrar reg{kRender};

// The strings file of a language, as a send picks it; "" when the name is
// too long.
std::string LanguageFile(const std::string &lang)
{
    char file[4096];
    return BRAXNotifyTextsFileGet(lang.c_str(), file, sizeof(file), nullptr, 0) == 0 ? file : "";
}

// Owners of the map handle (which adding keys may replace) and the record.
struct MapOwner {
    SzHash *map = BLIBCSzHashAlloc(512);
    ~MapOwner() { BLIBCSzHashFree(map); }
};
struct RecordOwner {
    NString *rec = BRAXNotifyStringNew();
    ~RecordOwner() { BRAXNotifyStringFree(rec); }
};

void PrintField(const char *name, const char *value)
{
    // A null field is left out, while an empty one still prints its label.
    if (value)
        std::printf("%s: %s\n", name, value);
}

void PrintRecord(const NString &rec)
{
    PrintField("Tag", rec.tag);
    PrintField("Id", rec.id);
    PrintField("AppId", rec.appId);
    PrintField("Category", rec.category);
    PrintField("Level", rec.level);
    PrintField("Title", rec.title);
    PrintField("Desktop", rec.desktop);
    PrintField("Subject", rec.subject);
    if (rec.content) {
        std::string body = rec.content;
        // Adds a newline only when the body lacks one. The empty test comes first because back()
        // on an empty string is undefined.
        std::printf("\n%s%s", body.c_str(), !body.empty() && body.back() == '\n' ? "" : "\n");
    }
}

int RunRender(const std::vector<std::string> &args)
{
    brax::cli::ParsedArgs parsed;
    std::string error;
    if (!brax::cli::ParseArgs(args, {"lang", "file"}, {}, parsed, error))
        return brax::cli::UsageError(kRender, error);
    if (parsed.positional.empty())
        return brax::cli::UsageError(kRender, "missing TAG");
    if (parsed.has("lang") && parsed.has("file"))
        return brax::cli::UsageError(kRender, "give either --lang or --file");
    const std::string tag = parsed.positional[0];
    const std::string lang = parsed.has("lang") ? *parsed.get("lang") : "enu";
    // Only the length is tested, so an unknown code such as xyz passes here.
    if (lang.size() != 3)
        return brax::cli::UsageError(kRender, "a language code has three letters: " + lang);
    const std::string file = parsed.has("file") ? *parsed.get("file") : LanguageFile(lang);

    MapOwner params;
    RecordOwner record;
    if (!params.map || !record.rec)
        return brax::cli::Fail("out of memory");
    // Starts at 1 because position 0 is the tag.
    for (size_t i = 1; i < parsed.positional.size(); ++i) {
        const std::string &pair = parsed.positional[i];
        // Splits at the first '=', so %URL%=a=b sets %URL% to a=b. An empty value is accepted, an
        // empty pattern is not.
        size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            return brax::cli::UsageError(kRender, "expected PATTERN=VALUE: " + pair);
        if (BLIBCSzHashSetValue(&params.map, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str()) < 0)
            return brax::cli::Fail("out of memory");
    }

    if (BRAXNotifyStringGet(file.c_str(), tag.c_str(), &params.map, record.rec) != 0)
        return brax::cli::Fail("no notification text for " + tag + " in " + file);
    PrintRecord(*record.rec);
    return 0;
}

}  // namespace
