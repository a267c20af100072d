// The message of a BRAXSMTP request: header, body and attachment as they go
// on the wire, every line ending in CR LF.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "braxplatform.h"
#include "smtp_internal.h"

namespace brax::smtp {

namespace {

const char kCrlf[] = "\r\n";

bool HasLineBreak(const char *sz) { return sz && std::strpbrk(sz, "\r\n") != nullptr; }

bool IsAscii(const std::string &s)
{
    for (unsigned char c : s) {
        if (c >= 0x80 || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// An address: no blank, control character or angle bracket, so that it
// stays one token inside "<...>" on the wire and in the header.
bool ValidAddress(const char *sz)
{
    if (!sz || !*sz)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(sz); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7f || *p == '<' || *p == '>')
            return false;
    }
    return true;
}

// Length of the UTF-8 sequence starting with c (1 for a stray byte).
size_t Utf8Length(unsigned char c)
{
    if (c >= 0xf0 && c < 0xf8)
        return 4;
    if (c >= 0xe0)
        return c < 0xf0 ? 3 : 1;
    if (c >= 0xc0)
        return 2;
    return 1;
}

// A display name: a quoted string when it is plain ASCII, otherwise RFC 2047
// encoded words of at most 75 characters, never splitting a character.
std::string DisplayName(const std::string &name)
{
    if (IsAscii(name)) {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "\"";
    }
    constexpr size_t kChunk = 45;  // 60 Base64 characters in a word
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        size_t end = i;
        while (end < name.size()) {
            size_t n = Utf8Length(static_cast<unsigned char>(name[end]));
            if (end + n - i > kChunk && end > i)
                break;
            end += n;
        }
        end = std::min(end, name.size());
        if (!out.empty())
            out += ' ';
        out += "=?UTF-8?B?" +
               Base64(reinterpret_cast<const unsigned char *>(name.data() + i), end - i) + "?=";
        i = end;
    }
    return out;
}

std::string Mailbox(const BRAXSMTPADDR &a)
{
    if (a.szName && *a.szName)
        return DisplayName(a.szName) + " <" + a.szAddress + ">";
    return a.szAddress;
}

std::string DateHeader()
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  sign, off / 60, off % 60);
    return buf;
}

std::string MessageId(const char *szFrom)
{
    unsigned char rnd[16] = {0};
    if (getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) {
        // Unique enough without the random source: time and process.
        unsigned long long t = static_cast<unsigned long long>(time(nullptr)) ^
                               (static_cast<unsigned long long>(getpid()) << 32);
        std::memcpy(rnd, &t, sizeof(t));
    }
    std::string id;
    char hex[3];
    for (unsigned char c : rnd) {
        std::snprintf(hex, sizeof(hex), "%02x", c);
        id += hex;
    }
    const char *at = std::strrchr(szFrom, '@');
    std::string domain = at && at[1] ? at + 1 : "localhost";
    return "<" + id + "@" + domain + ">";
}

// Every line end of the body (CR LF, a lone CR, a lone LF) becomes CR LF, so
// no body can end the data early or start a second message.
std::string NormalizeLines(const char *sz)
{
    std::string out;
    if (!sz)
        return out;
    size_t n = std::strlen(sz);
    out.reserve(n + n / 32 + 2);
    for (size_t i = 0; i < n; ++i) {
        char c = sz[i];
        if (c == '\r') {
            if (i + 1 < n && sz[i + 1] == '\n')
                ++i;
            out += kCrlf;
        } else if (c == '\n') {
            out += kCrlf;
        } else {
            out += c;
        }
    }
    return out;
}

// Header lines given as "Name: value" lines, each ending in LF (CR LF is
// taken too). A line with a lone CR, an empty line (it would end the
// header) or a line that is not a field is refused.
bool HeaderLines(const char *sz, const char *what, std::string &out, std::string &error)
{
    if (!sz)
        return true;
    std::string text(sz);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() && pos >= text.size())
            break;
        size_t colon = line.find(':');
        bool field = colon != std::string::npos && colon > 0;
        for (size_t i = 0; field && i < colon; ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            field = c > 0x20 && c < 0x7f;
        }
        if (line.find('\r') != std::string::npos || !field) {
            error = std::string("message: ") + what + " holds a line that is not one header field";
            return false;
        }
        out += line + kCrlf;
    }
    return true;
}

// SMTP carries lines of at most 998 characters.
constexpr size_t kMaxLine = 998;

bool HasLongLine(const std::string &text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(kCrlf, start);
        if (end == std::string::npos)
            end = text.size();
        if (end - start > kMaxLine)
            return true;
        start = end + 2;
    }
    return false;
}

// Quoted-printable of a text with CR LF line ends (kept as hard breaks),
// in lines of at most 76 characters.
std::string QuotedPrintable(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    size_t col = 0;
    auto put = [&](const std::string &piece) {
        if (col + piece.size() > 75) {
            out += "=\r\n";
            col = 0;
        }
        out += piece;
        col += piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += kCrlf;
            col = 0;
            ++i;
            continue;
        }
        bool lineEnd = i + 1 == text.size() || text.compare(i + 1, 2, kCrlf) == 0;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd))
            put(std::string(1, static_cast<char>(c)));
        else
            put(std::string{'=', kHex[c >> 4], kHex[c & 15]});
    }
    return out;
}

// A body with a line SMTP cannot carry is sent quoted-printable instead of
// 8bit (the content arrives the same once decoded); a body under another
// transfer encoding is the caller's.
void FitBody(std::string &headers, std::string &body)
{
    if (!HasLongLine(body))
        return;
    std::string out;
    bool hadEncoding = false;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find(kCrlf, start);
        if (end == std::string::npos)
            end = headers.size();
        std::string line = headers.substr(start, end - start);
        start = end + 2;
        std::string lower = line;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.rfind("content-transfer-encoding:", 0) == 0) {
            std::string value = lower.substr(26);
            value.erase(0, value.find_first_not_of(" \t"));
            if (value != "8bit" && value != "7bit")
                return;
            hadEncoding = true;
            line = "Content-Transfer-Encoding: quoted-printable";
        }
        out += line + kCrlf;
    }
    if (!hadEncoding)
        out += std::string("Content-Transfer-Encoding: quoted-printable") + kCrlf;
    headers.swap(out);
    body = QuotedPrintable(body);
}

bool ReadAttachment(const char *szPath, std::string &data, std::string &error)
{
    std::vector<char> real(std::strlen(szPath) + 4096);
    if (BLIBCRootPath(szPath, real.data(), real.size()) < 0) {
        error = std::string("attachment: bad path ") + szPath;
        return false;
    }
    int fd = open(real.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("attachment: cannot open ") + szPath + ": " + std::strerror(errno);
        return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("attachment: cannot read ") + szPath + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// An address list header, folded before a mailbox that would take the line
// past 78 characters, so that no line of a long list exceeds the limit.
std::string AddressHeader(const char *name, const BRAXSMTPADDR *list)
{
    std::string out = std::string(name) + ": ";
    size_t lineStart = 0;
    bool first = true;
    for (const BRAXSMTPADDR *a = list; a; a = a->pNext) {
        std::string box = Mailbox(*a);
        if (!first) {
            out += ",";
            if (out.size() - lineStart + 1 + box.size() > 78) {
                out += kCrlf;
                lineStart = out.size();
            }
            out += " ";
        }
        out += box;
        first = false;
    }
    return out + kCrlf;
}

bool CheckList(const BRAXSMTPADDR *list, std::string &error)
{
    for (const BRAXSMTPADDR *a = list; a; a = a->pNext) {
        if (!ValidAddress(a->szAddress) || HasLineBreak(a->szName)) {
            error = "recipient: a recipient address or name is not valid (line break, blank or angle bracket)";
            return false;
        }
    }
    return true;
}

bool CheckAddresses(const BRAXSMTP &req, std::string &error)
{
    if (!req.pFrom || !ValidAddress(req.pFrom->szAddress)) {
        error = HasLineBreak(req.pFrom ? req.pFrom->szAddress : nullptr)
                    ? "sender: the sender address holds a line break"
                    : "sender: no valid sender address";
        return false;
    }
    if (HasLineBreak(req.pFrom->szName)) {
        error = "sender: the sender's display name holds a line break";
        return false;
    }
    if (!req.pTo) {
        error = "recipient: no recipient";
        return false;
    }
    return CheckList(req.pTo, error) && CheckList(req.pCc, error) && CheckList(req.pBcc, error);
}

}  // namespace

std::string Base64(const unsigned char *data, size_t size, size_t lineLength)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4 + (lineLength ? (size / lineLength + 1) * 2 : 0));
    size_t col = 0;
    auto put = [&](char c) {
        out += c;
        if (lineLength && ++col == lineLength) {
            out += kCrlf;
            col = 0;
        }
    };
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(kAlphabet[(v >> 6) & 63]);
        put(kAlphabet[v & 63]);
    }
    if (i < size) {
        unsigned v = data[i] << 16;
        if (i + 1 < size)
            v |= data[i + 1] << 8;
        put(kAlphabet[(v >> 18) & 63]);
        put(kAlphabet[(v >> 12) & 63]);
        put(i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=');
        put('=');
    }
    if (lineLength && col)
        out += kCrlf;
    return out;
}

bool BuildMessage(const BRAXSMTP &req, std::string &message, std::string &error)
{
    if (!CheckAddresses(req, error))
        return false;
    if (HasLineBreak(req.szSubject)) {
        error = "message: the subject holds a line break";
        return false;
    }
    if (HasLineBreak(req.szBoundary) || HasLineBreak(req.szMultipartType)) {
        error = "message: the multipart type or boundary holds a line break";
        return false;
    }
    std::string headers;
    if (!HeaderLines(req.szHeaders, "the header text", headers, error))
        return false;

    std::string m;
    m += "Date: " + DateHeader() + kCrlf;
    m += "Message-ID: " + MessageId(req.pFrom->szAddress) + kCrlf;
    m += "From: " + Mailbox(*req.pFrom) + kCrlf;
    m += AddressHeader("To", req.pTo);
    if (req.pCc)
        m += AddressHeader("Cc", req.pCc);
    m += std::string("Subject: ") + (req.szSubject ? req.szSubject : "") + kCrlf;
    m += std::string("MIME-Version: 1.0") + kCrlf;

    if (!req.hasAttachment) {
        std::string body = NormalizeLines(req.szBody);
        FitBody(headers, body);
        m += headers + kCrlf + body;
    } else {
        if (!req.szAttachPath || !req.szBoundary || !*req.szBoundary) {
            error = "attachment: no file or no boundary";
            return false;
        }
        std::string attachHeaders;
        if (!HeaderLines(req.szAttachHeaders, "the attachment header text", attachHeaders, error))
            return false;
        std::string file;
        if (!ReadAttachment(req.szAttachPath, file, error))
            return false;
        const std::string boundary = req.szBoundary;
        const std::string type = req.szMultipartType && *req.szMultipartType ? req.szMultipartType
                                                                              : "multipart/mixed";
        m += "Content-Type: " + type + "; boundary=\"" + boundary + "\"" + kCrlf + kCrlf;
        // The CR LF before each boundary line belongs to the delimiter.
        std::string body = NormalizeLines(req.szBody);
        FitBody(headers, body);
        m += "--" + boundary + kCrlf + headers + kCrlf + body + kCrlf;
        m += "--" + boundary + kCrlf + attachHeaders + kCrlf;
        m += Base64(reinterpret_cast<const unsigned char *>(file.data()), file.size(), kBase64LineLength);
        m += "--" + boundary + "--";
    }
    if (m.size() < 2 || m.compare(m.size() - 2, 2, kCrlf) != 0)
        m += kCrlf;
    message.swap(m);
    return true;
}

}  // namespace brax::smtp
