// braxnotify content / target / allowed: the administrator's view of a tag's
// customized content, its channels and a user's permission.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "braxsysnotify.h"
#include "cli.h"

namespace {

using brax::cli::Command;
using brax::cli::Fail;
using brax::cli::ParseArgs;
using brax::cli::ParsedArgs;
using brax::cli::UsageError;

constexpr const char *kContentFile = "/usr/brax/etc/notification/mails";
constexpr int kTextSize = 4096;
const char *const kChannels[] = {"mail", "sms", "mobile", "cms"};

int RunContent(const std::vector<std::string> &args);
int RunTarget(const std::vector<std::string> &args);
int RunAllowed(const std::vector<std::string> &args);

const Command kContent{"content",
                       "content get TAG | content set TAG --subject S (--body TEXT | --body-file F) | "
                       "content delete TAG",
                       "Show, set or delete a tag's customized subject and body", RunContent};
const Command kTarget{"target", "target get TAG [CHANNEL] | target set TAG VALUE",
                      "Show or set the channels a tag goes to (mail, sms, mobile, cms)", RunTarget};
const Command kAllowed{"allowed", "allowed USER TAG",
                       "Show whether a user may receive a notification and wants it", RunAllowed};

brax::cli::Registrar regContent{kContent};
brax::cli::Registrar regTarget{kTarget};
brax::cli::Registrar regAllowed{kAllowed};

int ContentGet(const std::string &tag)
{
    std::vector<char> subject(kTextSize), body(kTextSize);
    if (BRAXSysNotifyGetNotificationContent(kContentFile, tag.c_str(), subject.data(), kTextSize, body.data(),
                                            kTextSize) != 0)
        return Fail("no customized content for " + tag);
    std::printf("Subject: %s\n%s", subject.data(), body.data());
    return 0;
}

// The body file's text; one final newline is dropped, because the stored
// block ends its body with a newline of its own.
bool ReadBodyFile(const std::string &path, std::string &body)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return !in.bad();
}

int ContentSet(const std::vector<std::string> &args)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, {"subject", "body", "body-file"}, {}, parsed, error))
        return UsageError(kContent, error);
    if (parsed.positional.size() != 2)
        return UsageError(kContent, "content set needs exactly one TAG");
    if (!parsed.has("subject"))
        return UsageError(kContent, "content set needs --subject");
    if (parsed.has("body") == parsed.has("body-file"))
        return UsageError(kContent, "content set needs either --body or --body-file");
    const std::string &tag = parsed.positional[1];
    std::string body;
    if (parsed.has("body"))
        body = *parsed.get("body");
    else if (!ReadBodyFile(*parsed.get("body-file"), body))
        return Fail("cannot read " + *parsed.get("body-file"));
    if (BRAXSysNotifySetNotificationContent(tag.c_str(), parsed.get("subject")->c_str(), body.c_str()) != 0)
        return Fail("failed to set the content of " + tag);
    return 0;
}

int RunContent(const std::vector<std::string> &args)
{
    const std::string action = args.empty() ? "" : args[0];
    if (action == "set")
        return ContentSet(args);
    if (action != "get" && action != "delete")
        return UsageError(kContent, args.empty() ? "missing action" : "unknown action '" + action + "'");
    if (args.size() != 2 || args[1].compare(0, 2, "--") == 0)
        return UsageError(kContent, "content " + action + " needs exactly one TAG");
    if (action == "get")
        return ContentGet(args[1]);
    if (BRAXSysNotifyDeleteNotificationContent(args[1].c_str()) != 0)
        return Fail("failed to delete the content of " + args[1]);
    return 0;
}

int TargetGet(const std::string &tag, const std::string *channel)
{
    if (channel) {
        std::printf("%s\n", BRAXSysNotifyCheckNotificatonTarget(tag.c_str(), channel->c_str()) ? "on" : "off");
        return 0;
    }
    for (const char *c : kChannels)
        std::printf("%s %s\n", c, BRAXSysNotifyCheckNotificatonTarget(tag.c_str(), c) ? "on" : "off");
    return 0;
}

int RunTarget(const std::vector<std::string> &args)
{
    const std::string action = args.empty() ? "" : args[0];
    if (action == "get") {
        if (args.size() < 2 || args.size() > 3)
            return UsageError(kTarget, "target get needs TAG and at most one CHANNEL");
        return TargetGet(args[1], args.size() == 3 ? &args[2] : nullptr);
    }
    if (action == "set") {
        if (args.size() != 3)
            return UsageError(kTarget, "target set needs TAG and VALUE");
        if (BRAXSysNotifySetNotificatonTarget(args[1].c_str(), args[2].c_str()) != 1)
            return Fail("failed to set the targets of " + args[1]);
        return 0;
    }
    return UsageError(kTarget, args.empty() ? "missing action" : "unknown action '" + action + "'");
}

int RunAllowed(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        return UsageError(kAllowed, "allowed needs USER and TAG");
    const char *user = args[0].c_str(), *tag = args[1].c_str();
    std::printf("may receive: %s\n", BRAXSysNotifyIsAllowToWrite(user, tag) ? "yes" : "no");
    std::printf("wants it: %s\n", BRAXSysNotifyIsAllow(user, tag) ? "yes" : "no");
    return 0;
}

}  // namespace
