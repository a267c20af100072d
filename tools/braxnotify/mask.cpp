// The one masker for secrets shown by any subcommand.
#include <cctype>
#include <string>

#include "cli.h"

namespace brax::cli {
namespace {

const char kMasked[] = "********";

bool LooksSecret(std::string name)
{
    for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char *const kWords[] = {"pass", "pwd", "token", "key", "secret", "auth", "sig", "credential",
                                         "private", "session", "cookie"};
    for (const char *w : kWords)
        if (name.find(w) != std::string::npos)
            return true;
    return false;
}

bool NameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A template placeholder ("@@APIKEY@@") names where the secret goes and is
// no secret itself.
bool IsPlaceholder(const std::string &value)
{
    return value.size() > 4 && value.compare(0, 2, "@@") == 0 && value.compare(value.size() - 2, 2, "@@") == 0 &&
           value.find("@@", 2) == value.size() - 2;
}

std::string MaskValue(const std::string &value) { return IsPlaceholder(value) ? value : Mask(value); }

// "scheme://user:password@host" -> "scheme://user:********@host", and a
// token standing alone before the "@" ("scheme://token@host") is masked whole.
std::string MaskUrlCredentials(const std::string &input)
{
    std::string text = input;
    size_t pos = 0;
    while ((pos = text.find("://", pos)) != std::string::npos) {
        size_t begin = pos + 3;
        size_t end = text.find_first_of("/?# \t\r\n\"'<>", begin);
        if (end == std::string::npos)
            end = text.size();
        // The last "@" of the authority that is not part of a placeholder.
        std::string authority = text.substr(begin, end - begin);
        for (size_t p = 0; (p = authority.find("@@", p)) != std::string::npos;) {
            size_t close = authority.find("@@", p + 2);
            if (close == std::string::npos)
                break;
            authority.replace(p, close + 2 - p, close + 2 - p, 'x');
            p = close + 2;
        }
        size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            at += begin;
            size_t colon = text.find(':', begin);
            size_t from = colon != std::string::npos && colon < at ? colon + 1 : begin;
            std::string masked = MaskValue(text.substr(from, at - from));
            text.replace(from, at - from, masked);
            end = from + masked.size() + 1;
        }
        pos = end;
    }
    return text;
}

// Where the value that follows a secret's name ends. kind is '=' (query,
// form, key file), ':' (header line or JSON member) or '>' (XML element).
size_t ValueEnd(const std::string &text, size_t vBegin, char kind, bool jsonMember)
{
    size_t end;
    if (kind == '>')
        end = text.find('<', vBegin);
    else if (kind == ':' && !jsonMember)
        end = text.find_first_of("\r\n", vBegin);
    else if (kind == ':')
        end = text.find_first_of(",}] \t\r\n", vBegin);
    else
        end = text.find_first_of("&;,\"' \t\r\n", vBegin);
    return end == std::string::npos ? text.size() : end;
}

}  // namespace

std::string Mask(const std::string &secret) { return secret.empty() ? "" : kMasked; }

std::string MaskSecrets(const std::string &input)
{
    const std::string text = MaskUrlCredentials(input);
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
        const std::string name = text.substr(i, nameEnd - i);
        const bool xmlElement = i > 0 && text[i - 1] == '<' && nameEnd < text.size() && text[nameEnd] == '>';
        out += name;
        i = nameEnd;

        // "Bearer TOKEN" / "Basic CREDENTIALS" wherever they stand.
        if ((name == "Bearer" || name == "Basic") && i < text.size() && text[i] == ' ') {
            size_t vBegin = text.find_first_not_of(' ', i);
            size_t vEnd = vBegin == std::string::npos ? std::string::npos : text.find_first_of("\"' \t\r\n,;", vBegin);
            if (vBegin == std::string::npos)
                continue;
            if (vEnd == std::string::npos)
                vEnd = text.size();
            out += text.substr(i, vBegin - i) + MaskValue(text.substr(vBegin, vEnd - vBegin));
            i = vEnd;
            continue;
        }
        if (i >= text.size() || !LooksSecret(name))
            continue;

        size_t sep = i;
        char kind;
        bool jsonMember = false;
        if (xmlElement) {
            kind = '>';
        } else {
            // A notification pattern such as %PASSWORD% is named between percent signs.
            if (text[sep] == '%' && sep + 1 < text.size())
                ++sep;
            if (text[sep] == '"' || text[sep] == '\'') {
                jsonMember = true;
                ++sep;
            }
            while (sep < text.size() && text[sep] == ' ')
                ++sep;
            if (sep >= text.size() || (text[sep] != '=' && text[sep] != ':'))
                continue;
            kind = text[sep];
        }
        ++sep;
        while (sep < text.size() && text[sep] == ' ')
            ++sep;
        // An object or array under a secret's name: its own members are masked by name.
        if (sep < text.size() && (text[sep] == '{' || text[sep] == '['))
            continue;
        const char quote = sep < text.size() && (text[sep] == '"' || text[sep] == '\'') ? text[sep] : 0;
        size_t vBegin = quote ? sep + 1 : sep;
        size_t vEnd = vBegin;
        if (quote) {
            while (vEnd < text.size() && text[vEnd] != quote)
                vEnd += text[vEnd] == '\\' ? 2 : 1;
            if (vEnd > text.size())
                vEnd = text.size();
        } else {
            vEnd = ValueEnd(text, vBegin, kind, jsonMember);
        }
        out += text.substr(i, vBegin - i);
        out += MaskValue(text.substr(vBegin, vEnd - vBegin));
        i = vEnd;
    }
    return out;
}

std::string MaskAddress(const std::string &url)
{
    size_t scheme = url.find("://");
    // A text that is no address shows that it is none; what it holds may
    // still be the key, so none of it is shown.
    if (scheme == std::string::npos)
        return url.empty() ? "" : "not a URL";
    size_t hostBegin = scheme + 3;
    size_t hostEnd = url.find_first_of("/?#", hostBegin);
    std::string authority =
        url.substr(hostBegin, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostBegin);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string rest = hostEnd == std::string::npos ? "" : url.substr(hostEnd);
    return url.substr(0, hostBegin) + authority + (rest.empty() || rest == "/" ? rest : "/" + Mask(rest));
}

}  // namespace brax::cli
