// The one masker for secrets shown by any subcommand.
#include <cctype>
#include <string>

#include "cli.h"

namespace brax::cli {
namespace {

bool LooksSecret(std::string name)
{
    for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char *const kWords[] = {"pass", "pwd", "token", "key", "secret", "auth", "sig", "credential"};
    for (const char *w : kWords)
        if (name.find(w) != std::string::npos)
            return true;
    return false;
}

bool NameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// "scheme://user:password@host" -> "scheme://user:********@host".
void MaskUrlCredentials(std::string &text)
{
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        size_t begin = pos + 3;
        size_t end = text.find_first_of("/?# \t\r\n\"'", begin);
        if (end == std::string::npos)
            end = text.size();
        size_t at = text.rfind('@', end);
        if (at != std::string::npos && at >= begin) {
            size_t colon = text.find(':', begin);
            size_t from = colon != std::string::npos && colon < at ? colon + 1 : begin;
            text.replace(from, at - from, Mask(text.substr(from, at - from)));
            end = text.find('@', from) + 1;
        }
        pos = end;
    }
}

}  // namespace

std::string Mask(const std::string &secret) { return secret.empty() ? "" : "********"; }

std::string MaskSecrets(const std::string &input)
{
    std::string text = input;
    MaskUrlCredentials(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (!NameChar(text[i])) {
            out += text[i++];
            continue;
        }
        size_t nameEnd = i;
        while (nameEnd < text.size() && NameChar(text[nameEnd]))
            ++nameEnd;
        std::string name = text.substr(i, nameEnd - i);
        out += name;
        i = nameEnd;
        if (i >= text.size() || !LooksSecret(name))
            continue;
        // name=value (query, form, key file), name: value (header), "name": "value" (JSON);
        // the name may be a notification pattern such as %PASSWORD%.
        size_t sep = i;
        if (sep < text.size() && text[sep] == '%')
            ++sep;
        if (sep < text.size() && text[sep] == '"')
            ++sep;
        while (sep < text.size() && text[sep] == ' ')
            ++sep;
        if (sep >= text.size() || (text[sep] != '=' && text[sep] != ':'))
            continue;
        char kind = text[sep];
        ++sep;
        while (sep < text.size() && text[sep] == ' ')
            ++sep;
        bool quoted = sep < text.size() && text[sep] == '"';
        size_t vBegin = quoted ? sep + 1 : sep;
        size_t vEnd = vBegin;
        if (quoted)
            while (vEnd < text.size() && text[vEnd] != '"')
                vEnd += text[vEnd] == '\\' ? 2 : 1;
        else if (kind == ':')
            vEnd = text.find_first_of("\r\n", vBegin);
        else
            vEnd = text.find_first_of("&\"' \t\r\n", vBegin);
        if (vEnd == std::string::npos || vEnd > text.size())
            vEnd = text.size();
        out += text.substr(i, vBegin - i);
        out += Mask(text.substr(vBegin, vEnd - vBegin));
        i = vEnd;
    }
    return out;
}

}  // namespace brax::cli
