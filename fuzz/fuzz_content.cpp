// The customized content file: any bytes as the file, then a set and a
// delete of one tag. A set reads back with the get; a delete leaves no
// section of the tag, keeps every block of another tag (a bracketed line
// directly followed by a subject line) and changes nothing more when
// repeated.
//
// Input: the tag, the subject (each up to a line feed), the body (up to a
// 0x1E byte), then the file.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "braxsysnotify.h"
#include "fuzz_root.h"

using namespace brax::fuzz;

namespace {

constexpr const char *kContent = "/usr/brax/etc/notification/mails";

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

// The section name of a line of the strings file grammar, or false.
bool HeaderName(const std::string &line, std::string *name)
{
    size_t close = line.rfind(']');
    if (line.size() < 3 || line[0] != '[' || close == std::string::npos)
        return false;
    *name = line.substr(1, close - 1);
    return true;
}

std::string WithoutNewline(std::string line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Every block start of another tag: a header followed by a subject line
// (a set may end the file's last line with a newline).
std::map<std::pair<std::string, std::string>, int> OtherBlocks(const std::string &text, const std::string &tag)
{
    std::map<std::pair<std::string, std::string>, int> blocks;
    std::vector<std::string> lines = Lines(text);
    std::string name;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (HeaderName(lines[i], &name) && name != tag && lines[i + 1].compare(0, 9, "Subject: ") == 0)
            ++blocks[{lines[i], WithoutNewline(lines[i + 1])}];
    return blocks;
}

struct Got {
    int rc;
    std::string subject, content;
};

Got Get(const std::string &tag)
{
    std::vector<char> subject(4096, 'x'), content(8192, '\0');
    int rc = BRAXSysNotifyGetNotificationContent(kContent, tag.c_str(), subject.data(), 4096, content.data(),
                                                 8192);
    return {rc, subject.data(), content.data()};
}

void CheckDelete(const std::string &tag, const std::string &text)
{
    WriteFile(kContent, text);
    if (BRAXSysNotifyDeleteNotificationContent(tag.c_str()) != 0)
        Fail("delete failed");
    std::string once = ReadFile(kContent);
    if (Get(tag).rc != -1)
        Fail("a section of the tag is left", tag + "\n" + once);
    for (const auto &block : OtherBlocks(text, tag)) {
        auto now = OtherBlocks(once, tag);
        if (now[block.first] < block.second)
            Fail("another tag's block was lost", block.first.first + "\n" + text + "\n----\n" + once);
    }
    if (BRAXSysNotifyDeleteNotificationContent(tag.c_str()) != 0 || ReadFile(kContent) != once)
        Fail("a second delete changed the file", once);
}

void CheckSet(const std::string &tag, const std::string &subject, const std::string &body, const std::string &text)
{
    WriteFile(kContent, text);
    int rc = BRAXSysNotifySetNotificationContent(tag.c_str(), subject.c_str(), body.c_str());
    std::string after = ReadFile(kContent);
    bool oneLine = tag.find('\n') == std::string::npos && subject.find('\n') == std::string::npos;
    if (!oneLine || tag.empty()) {
        if (rc != -1 || after != text)
            Fail("an empty tag or a tag or subject with a newline was not refused");
        return;
    }
    if (rc != 0)
        Fail("set failed");
    std::string block = "[" + tag + "]\nSubject: " + subject + "\n" + body + "\n";
    if (after.size() < block.size() || after.compare(after.size() - block.size(), block.size(), block) != 0)
        Fail("the new block is not at the end", after);
    for (const auto &other : OtherBlocks(text, tag))
        if (OtherBlocks(after, tag)[other.first] < other.second)
            Fail("set lost another tag's block", text + "\n----\n" + after);

    // A body without lines that end a section or hold a subject reads back whole.
    bool plainBody = body.find("Subject: ") == std::string::npos;
    for (const std::string &line : Lines(body))
        plainBody = plainBody && line[0] != '[';
    if (!plainBody)
        return;
    Got got = Get(tag);
    std::string wantSubject = subject.substr(0, subject.find_last_not_of(" \t\r") + 1);
    if (subject.find_last_not_of(" \t\r") == std::string::npos)
        wantSubject.clear();
    std::string wantBody = (body + "\n").substr(0, 4095);
    if (got.rc != 0 || got.subject != wantSubject.substr(0, 4095) || got.content != wantBody)
        Fail("the content set does not read back", after);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    MakeRoot(argv);
    MakeDirs("/usr/brax/etc/notification");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data), size);
    std::string tag = CString(NextLine(rest));
    std::string subject = CString(NextLine(rest));
    size_t sep = rest.find('\x1e');
    std::string body = CString(rest.substr(0, sep));
    std::string text = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
    CheckDelete(tag, text);
    CheckSet(tag, subject, body, text);
    // A tag or subject with a line end inside is refused too.
    CheckSet(tag + "\n[" + tag + "]", subject, body, text);
    return 0;
}
