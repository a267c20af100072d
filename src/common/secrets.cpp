#include "common/secrets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>

namespace brax {
namespace {

// A process reads a handful of settings files; the bound only keeps a
// long-lived caller that rereads changed settings from growing without end.
constexpr size_t kMaxSecrets = 512;

using SecretList = std::vector<std::string>;

// The secrets longest first, so that no secret is left half masked by a
// shorter one it contains, and for each byte the ones that start with it.
struct SecretSet {
    SecretList list;
    std::array<std::vector<unsigned short>, 256> byFirst;

    explicit SecretSet(SecretList secrets = {}) : list(std::move(secrets))
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (size_t i = 0; i < list.size(); ++i)
            byFirst[static_cast<unsigned char>(list[i][0])].push_back(static_cast<unsigned short>(i));
    }
};

struct Registry {
    std::mutex lock;
    // Replaced whole on each change: a masker works on its copy.
    std::shared_ptr<const SecretSet> secrets = std::make_shared<SecretSet>();
};

Registry &TheRegistry()
{
    static Registry *r = [] {
        auto *made = new Registry;
        // A fork while another thread notes a secret must not leave the
        // child's lock held.
        pthread_atfork([] { TheRegistry().lock.lock(); }, [] { TheRegistry().lock.unlock(); },
                       [] { TheRegistry().lock.unlock(); });
        return made;
    }();
    return *r;
}

std::shared_ptr<const SecretSet> Snapshot()
{
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.secrets;
}

void AddAll(const std::vector<std::string> &values)
{
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    SecretList next = r.secrets->list;
    const size_t before = next.size();
    for (const std::string &v : values) {
        if (v.size() < kMinMaskedSecret || v.find_first_not_of('*') == std::string::npos)
            continue;
        if (std::find(next.begin(), next.end(), v) != next.end() || next.size() >= kMaxSecrets)
            continue;
        next.push_back(v);
    }
    if (next.size() != before)
        r.secrets = std::make_shared<SecretSet>(std::move(next));
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

int Base64Value(char c)
{
    const char *p = c ? std::char_traits<char>::find(kBase64, 64, c) : nullptr;
    return p ? static_cast<int>(p - kBase64) : -1;
}

std::string Base64Decode(std::string_view in)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=')
            break;
        int v = Base64Value(c);
        if (v < 0)
            return std::string();
        bits = (bits << 6) | static_cast<unsigned>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The base64 text of the secret standing anywhere inside longer encoded
// data: for each of the three alignments, the characters that only its own
// bytes decide (a character or two at either end may still show).
void AddBase64Forms(std::string_view secret, std::vector<std::string> &out)
{
    out.push_back(Base64(secret));
    for (size_t lead = 0; lead < 3; ++lead) {
        std::string padded(lead, '\0');
        padded.append(secret.data(), secret.size());
        padded.append(2, '\0');
        const std::string text = Base64(padded);
        const size_t first = (8 * lead + 5) / 6;
        const size_t end = 8 * (lead + secret.size()) / 6;
        if (end > first)
            out.push_back(text.substr(first, end - first));
    }
    for (size_t i = 0, n = out.size(); i < n; ++i) {
        std::string url = out[i];
        std::replace(url.begin(), url.end(), '+', '-');
        std::replace(url.begin(), url.end(), '/', '_');
        if (url != out[i])
            out.push_back(url);
    }
}

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The byte written as n hex digits at p, or -1.
int HexByte(std::string_view t, size_t p, size_t n)
{
    if (p + n > t.size())
        return -1;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        int h = Hex(t[p + i]);
        if (h < 0)
            return -1;
        v = v * 16 + h;
    }
    return v <= 0xFF ? v : -1;
}

// The ways the text at p may spell the byte c, as their lengths: as
// itself, %XX (either case), "+" for a space, a JSON or C escape (\" \\ \/
// \n \u00XX \xNN), an HTML entity. Returns how many were found (at most 2:
// the byte itself, or one encoding of it).
int MatchByte(std::string_view t, size_t p, unsigned char c, size_t lengths[2])
{
    if (p >= t.size())
        return 0;
    int n = 0;
    const char at = t[p];
    if (static_cast<unsigned char>(at) == c)
        lengths[n++] = 1;
    if (at == '%' && HexByte(t, p + 1, 2) == c)
        lengths[n++] = 3;
    else if (at == '+' && c == ' ')
        lengths[n++] = 1;
    else if (at == '\\' && p + 1 < t.size()) {
        const char e = t[p + 1];
        static const char kShort[] = {'n', '\n', 'r', '\r', 't', '\t', 'b', '\b', 'f', '\f'};
        if ((c == '"' || c == '\\' || c == '/' || c == '\'') && static_cast<unsigned char>(e) == c)
            lengths[n++] = 2;
        for (size_t i = 0; i < sizeof(kShort) && n < 2; i += 2)
            if (e == kShort[i] && c == static_cast<unsigned char>(kShort[i + 1]))
                lengths[n++] = 2;
        if (n < 2 && (e == 'u' || e == 'U') && HexByte(t, p + 2, 4) == c && c < 0x80)
            lengths[n++] = 6;
        if (n < 2 && (e == 'x' || e == 'X') && HexByte(t, p + 2, 2) == c)
            lengths[n++] = 4;
    } else if (at == '&') {
        static const struct {
            const char *entity;
            unsigned char c;
        } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto &e : kEntities)
            if (n < 2 && c == e.c && t.compare(p, std::char_traits<char>::length(e.entity), e.entity) == 0)
                lengths[n++] = std::char_traits<char>::length(e.entity);
        if (n < 2 && p + 3 < t.size() && t[p + 1] == '#') {
            const bool hex = t[p + 2] == 'x' || t[p + 2] == 'X';
            size_t q = p + (hex ? 3 : 2);
            unsigned v = 0;
            size_t digits = 0;
            for (; q < t.size() && digits < 8; ++q, ++digits) {
                int d = hex ? Hex(t[q]) : (std::isdigit(static_cast<unsigned char>(t[q])) ? t[q] - '0' : -1);
                if (d < 0)
                    break;
                v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
            }
            if (digits > 0 && q < t.size() && t[q] == ';' && v == c)
                lengths[n++] = q + 1 - p;
        }
    }
    return n;
}

// The length of the secret spelled at p in any mix of those encodings, or 0.
// A text that spells a byte two ways over and over ("%25%25...") could make
// the search branch without end: each search has a bounded number of steps.
size_t MatchFrom(std::string_view t, size_t p, std::string_view secret, int &budget)
{
    if (secret.empty() || --budget < 0)
        return 0;
    size_t lengths[2];
    const int n = MatchByte(t, p, static_cast<unsigned char>(secret[0]), lengths);
    for (int i = 0; i < n; ++i) {
        if (secret.size() == 1)
            return lengths[i];
        if (size_t rest = MatchFrom(t, p + lengths[i], secret.substr(1), budget))
            return lengths[i] + rest;
    }
    return 0;
}

size_t MatchAt(std::string_view t, size_t p, std::string_view secret)
{
    int budget = static_cast<int>(4 * secret.size() + 64);
    return MatchFrom(t, p, secret, budget);
}

bool CanStartEncoded(char c) { return c == '%' || c == '\\' || c == '&' || c == '+'; }

std::string MaskByValue(std::string_view text, const SecretSet &secrets)
{
    if (secrets.list.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t matched = 0;
        if (CanStartEncoded(text[i])) {
            // An encoded byte may begin any secret.
            for (const std::string &s : secrets.list)
                if ((matched = MatchAt(text, i, s)) != 0)
                    break;
        } else {
            for (unsigned short k : secrets.byFirst[c])
                if ((matched = MatchAt(text, i, secrets.list[k])) != 0)
                    break;
        }
        if (matched) {
            out += kMaskedText;
            i += matched;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// --- Masking by form -------------------------------------------------------

bool LooksSecret(std::string name)
{
    for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("authorization") != std::string::npos)
        return true;
    // Words that name a stage, a status or a person, not a credential.
    for (const char *word : {"authorized", "authentic", "author"})
        for (size_t at; (at = name.find(word)) != std::string::npos;)
            name.erase(at, std::char_traits<char>::length(word));
    static const char *const kWords[] = {"pass", "pwd", "token", "key", "secret", "auth", "sig", "credential",
                                         "private", "session", "cookie"};
    for (const char *w : kWords)
        if (name.find(w) != std::string::npos)
            return true;
    return false;
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// A template placeholder ("@@APIKEY@@") names where the secret goes and is
// no secret itself.
bool IsPlaceholder(std::string_view value)
{
    return value.size() > 4 && value.compare(0, 2, "@@") == 0 && value.compare(value.size() - 2, 2, "@@") == 0 &&
           value.find("@@", 2) == value.size() - 2;
}

using Found = std::vector<std::string>;

std::string MaskValue(std::string_view value, Found *found)
{
    if (IsPlaceholder(value))
        return std::string(value);
    if (found)
        found->emplace_back(value);
    return Mask(value);
}

// "scheme://user:password@host" -> "scheme://user:********@host", and a
// token standing alone before the "@" ("scheme://token@host") is masked whole.
std::string MaskUrlCredentials(std::string_view input, Found *found)
{
    std::string text(input);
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
            std::string masked = MaskValue(std::string_view(text).substr(from, at - from), found);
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

std::string MaskByForm(std::string_view input, Found *found)
{
    const std::string text = MaskUrlCredentials(input, found);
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
            out += text.substr(i, vBegin - i) + MaskValue(std::string_view(text).substr(vBegin, vEnd - vBegin), found);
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
        out += MaskValue(std::string_view(text).substr(vBegin, vEnd - vBegin), found);
        i = vEnd;
    }
    return out;
}

std::string PercentDecoded(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int v = s[i] == '%' ? HexByte(s, i + 1, 2) : -1;
        if (v >= 0) {
            out += static_cast<char>(v);
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// A path segment that is a key rather than a word: long, or mixing digits
// and letters.
bool LooksLikeKey(std::string_view seg)
{
    if (seg.find("@@") != std::string_view::npos)
        return false;
    bool digit = false, alpha = false;
    for (char c : seg) {
        digit = digit || std::isdigit(static_cast<unsigned char>(c));
        alpha = alpha || std::isalpha(static_cast<unsigned char>(c));
    }
    return seg.size() >= 16 || (seg.size() >= 8 && digit && alpha);
}

// A secret as stored and as a peer that decoded it would echo it.
void AddWithDecoded(std::string_view v, std::vector<std::string> &out)
{
    if (v.find("@@") != std::string_view::npos)
        return;
    out.emplace_back(v);
    std::string decoded = PercentDecoded(v);
    if (decoded != v)
        out.push_back(decoded);
}

}  // namespace

void NoteSecret(std::string_view secret)
{
    if (secret.size() < kMinMaskedSecret)
        return;
    std::vector<std::string> forms{std::string(secret)};
    AddBase64Forms(secret, forms);
    AddAll(forms);
}

void NoteNamedSecrets(std::string_view text)
{
    Found found;
    MaskByForm(text, &found);
    std::vector<std::string> values;
    for (const std::string &v : found) {
        AddWithDecoded(v, values);
        for (const char *scheme : {"Bearer ", "Basic "}) {
            if (v.compare(0, std::char_traits<char>::length(scheme), scheme) != 0)
                continue;
            const std::string rest = v.substr(std::char_traits<char>::length(scheme));
            AddWithDecoded(rest, values);
            if (scheme[1] == 'a') {
                const std::string plain = Base64Decode(rest);
                values.push_back(plain);
                if (plain.find(':') != std::string::npos)
                    values.push_back(plain.substr(plain.find(':') + 1));
            }
        }
    }
    for (const std::string &v : values)
        NoteSecret(v);
}

void NoteUrlSecrets(std::string_view url)
{
    NoteNamedSecrets(url);
    std::vector<std::string> values;
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return;
    const size_t hostBegin = scheme + 3;
    const size_t pathBegin = std::min(url.find_first_of("/?#", hostBegin), url.size());
    const std::string_view authority = url.substr(hostBegin, pathBegin - hostBegin);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        AddWithDecoded(user, values);
        if (user.find(':') != std::string_view::npos)
            AddWithDecoded(user.substr(user.find(':') + 1), values);
    }
    const std::string_view rest = url.substr(pathBegin, url.find('#', pathBegin) - pathBegin);
    const size_t queryAt = std::min(rest.find('?'), rest.size());
    const std::string_view path = rest.substr(0, queryAt);
    if (path.size() > 1) {
        AddWithDecoded(rest, values);
        AddWithDecoded(path, values);
        for (size_t p = 1; p <= path.size();) {
            size_t slash = std::min(path.find('/', p), path.size());
            if (LooksLikeKey(path.substr(p, slash - p)))
                AddWithDecoded(path.substr(p, slash - p), values);
            p = slash + 1;
        }
    }
    if (queryAt < rest.size()) {
        const std::string_view query = rest.substr(queryAt + 1);
        for (size_t p = 0; p < query.size();) {
            size_t amp = std::min(query.find('&', p), query.size());
            const std::string_view pair = query.substr(p, amp - p);
            const size_t eq = pair.find('=');
            if (eq != std::string_view::npos)
                AddWithDecoded(pair.substr(eq + 1), values);
            p = amp + 1;
        }
    }
    for (const std::string &v : values)
        NoteSecret(v);
}

void NoteMailAccount(std::string_view user, std::string_view secret)
{
    if (secret.empty())
        return;
    NoteSecret(secret);
    const std::string u(user), s(secret);
    std::vector<std::string> forms;
    for (const std::string &plain : {std::string(1, '\0') + u + '\0' + s, u + '\0' + u + '\0' + s,
                                     "user=" + u + "\x01" "auth=Bearer " + s + "\x01\x01"})
        forms.push_back(Base64(plain));
    AddAll(forms);
}

std::string MaskNotedSecrets(std::string_view text) { return MaskByValue(text, *Snapshot()); }

std::string MaskSecrets(std::string_view text) { return MaskByForm(MaskNotedSecrets(text), nullptr); }

std::string MaskSecretsOf(std::string_view text, std::initializer_list<std::string_view> requestSecrets)
{
    return MaskSecretsOf(text, std::vector<std::string_view>(requestSecrets));
}

std::string MaskSecretsOf(std::string_view text, const std::vector<std::string_view> &requestSecrets)
{
    SecretList secrets = Snapshot()->list;
    for (std::string_view s : requestSecrets)
        if (!s.empty() && s.find_first_not_of('*') != std::string_view::npos)
            secrets.emplace_back(s);
    return MaskByForm(MaskByValue(text, SecretSet(std::move(secrets))), nullptr);
}

std::string Mask(std::string_view secret) { return secret.empty() ? "" : kMaskedText; }

void ForgetSecretsForTest()
{
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.secrets = std::make_shared<SecretSet>();
}

}  // namespace brax
