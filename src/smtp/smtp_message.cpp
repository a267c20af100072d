// The message of a BRAXSMTP request: header, body and attachment as they go
// on the wire, every line ending in CR LF.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <strings.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "braxplatform.h"
#include "common/utf8.h"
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

// Header lines are folded to this length where they hold white space.
constexpr size_t kFoldAt = 78;
// SMTP carries lines of at most 998 characters.
constexpr size_t kMaxLine = 998;

bool HasEightBit(const std::string &s)
{
    for (unsigned char c : s) {
        if (c >= 0x80)
            return true;
    }
    return false;
}

// RFC 2047 encoded words of a UTF-8 text, separated by blanks: 42 bytes of
// text in each (68 characters a word), never a character split between two
// words, so that even after "Subject: " a word fits a line of 78.
std::string EncodedWords(const std::string &raw)
{
    constexpr size_t kChunk = 42;
    const std::string text = Utf8Mend(raw);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = Utf8Cut(std::string_view(text).substr(i), kChunk);
        if (n == 0)  // cannot happen for mended text; guards the loop
            n = 1;
        if (!out.empty())
            out += ' ';
        out += "=?UTF-8?B?" + Base64(reinterpret_cast<const unsigned char *>(text.data() + i), n) + "?=";
        i += n;
    }
    return out;
}

// Header text with every run of blank-separated words that holds a
// non-ASCII byte turned into encoded words; ASCII words (addresses, "<...>")
// stay as they are.
std::string EncodeHeaderText(const std::string &value)
{
    if (!HasEightBit(value))
        return value;
    std::string out, run;
    auto flush = [&] {
        if (run.empty())
            return;
        if (!out.empty())
            out += ' ';
        out += EncodedWords(run);
        run.clear();
    };
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t sp = value.find(' ', pos);
        if (sp == std::string::npos)
            sp = value.size();
        std::string word = value.substr(pos, sp - pos);
        if (HasEightBit(word)) {
            run += (run.empty() ? "" : " ") + word;
        } else {
            flush();
            if (!out.empty())
                out += ' ';
            out += word;
        }
        pos = sp + 1;
    }
    flush();
    return out;
}

// One header field as lines of at most 78 characters, folded before white
// space (never right after the colon); a run without white space stays
// whole. False when a line would still exceed what SMTP carries.
bool FoldHeader(std::string line, std::string &out)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    auto blank = [&](size_t i) { return line[i] == ' ' || line[i] == '\t'; };
    size_t colon = line.find(':');
    size_t minBreak = colon == std::string::npos ? 0 : colon + 1;
    size_t start = 0, cand = std::string::npos;
    std::string folded;
    auto emit = [&](size_t end) {
        if (end - start > kMaxLine)
            return false;
        folded.append(line, start, end - start);
        folded += kCrlf;
        return true;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (blank(i) && i > minBreak && i > start && !blank(i - 1))
            cand = i;
        if (i - start >= kFoldAt && cand != std::string::npos && cand > start) {
            if (!emit(cand))
                return false;
            start = cand;
            cand = std::string::npos;
        }
    }
    if (!emit(line.size()))
        return false;
    out += folded;
    return true;
}

// A display name: a quoted string when it is plain ASCII, otherwise encoded words.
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
    return EncodedWords(name);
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
// taken too), into one logical line each. A line with a lone CR, an empty
// line (it would end the header) or a line that is not a field is refused.
bool HeaderLines(const char *sz, const char *what, std::vector<std::string> &out, std::string &error)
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
        out.push_back(line);
    }
    return true;
}

bool IsContentField(const std::string &line)
{
    return strncasecmp(line.c_str(), "Content-", 8) == 0;
}

// Writes header fields folded, their non-ASCII text as encoded words.
bool WriteFields(const std::vector<std::string> &lines, std::string &out, std::string &error)
{
    for (const std::string &line : lines) {
        size_t colon = line.find(':');
        size_t v = line.find_first_not_of(" \t", colon + 1);
        std::string value = v == std::string::npos ? "" : line.substr(v);
        if (!FoldHeader(line.substr(0, colon) + ": " + EncodeHeaderText(value), out)) {
            error = "message: the header field " + line.substr(0, colon) +
                    " has a line longer than 998 characters that cannot be folded";
            return false;
        }
    }
    return true;
}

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

// Why a file cannot be attached, in words for the note.
std::string OpenFailure(int err)
{
    switch (err) {
    case ENOENT:
        return "it does not exist";
    case EACCES:
        return "permission denied";
    case ELOOP:
        return "it is a symbolic link";
    default:
        return std::strerror(err);
    }
}

// The attachment's content. Only a regular file is read, opened without
// following a link at its name and without blocking (a FIFO, a device);
// in a sticky world-writable directory (where anyone may plant a file)
// only a file of this user's own; at most kMaxAttachmentBytes, checked
// again while reading for a file that grows.
bool ReadAttachment(const char *szPath, std::string &data, std::string &reason)
{
    std::vector<char> real(std::strlen(szPath) + 4096);
    if (BLIBCRootPath(szPath, real.data(), real.size()) < 0) {
        reason = "the path is not valid";
        return false;
    }
    int fd = open(real.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        reason = OpenFailure(errno);
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
        return false;
    }
    std::string dir(real.data());
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat dst;
    if (stat(dir.c_str(), &dst) == 0 && (dst.st_mode & S_ISVTX) && (dst.st_mode & S_IWOTH) &&
        st.st_uid != geteuid()) {
        reason = "it lies in a shared directory and belongs to another user";
        return false;
    }
    const std::string tooLarge = "it is larger than " + std::to_string(kMaxAttachmentBytes / (1024 * 1024)) + " MiB";
    if (st.st_size > kMaxAttachmentBytes) {
        reason = tooLarge;
        return false;
    }
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            reason = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > static_cast<size_t>(kMaxAttachmentBytes)) {
            reason = tooLarge;
            return false;
        }
    }
    return true;
}

// The last line of a body whose attachment was left out.
std::string AttachmentNote(const char *szPath, const std::string &reason, bool html)
{
    const char *slash = std::strrchr(szPath, '/');
    std::string note = std::string("The file \"") + (slash ? slash + 1 : szPath) + "\" could not be attached (" +
                       reason + ").";
    if (!html)
        return note;
    std::string out;
    for (char c : note) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out + "<BR>";
}

// An address list header: every mailbox, folded like any header.
std::string AddressHeader(const char *name, const BRAXSMTPADDR *list)
{
    std::string line = std::string(name) + ":";
    for (const BRAXSMTPADDR *a = list; a; a = a->pNext)
        line += std::string(a == list ? " " : ", ") + Mailbox(*a);
    return line;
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

bool BuildMessage(const BRAXSMTP &req, std::string &message, std::string &error, std::string *notice)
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
    std::vector<std::string> fields;
    if (!HeaderLines(req.szHeaders, "the header text", fields, error))
        return false;

    std::string file, attachHeaders;
    bool attach = req.hasAttachment != 0;
    std::string body = NormalizeLines(req.szBody);
    if (attach) {
        if (!req.szAttachPath || !req.szBoundary || !*req.szBoundary) {
            error = "attachment: no file or no boundary";
            return false;
        }
        std::vector<std::string> partFields;
        if (!HeaderLines(req.szAttachHeaders, "the attachment header text", partFields, error) ||
            !WriteFields(partFields, attachHeaders, error))
            return false;
        std::string reason;
        if (!ReadAttachment(req.szAttachPath, file, reason)) {
            // The mail goes without the file, and says so at its end.
            attach = false;
            bool html = false;
            for (const std::string &f : fields)
                html = html || (IsContentField(f) && strcasestr(f.c_str(), "text/html") != nullptr);
            if (!body.empty() && body.compare(body.size() - 2, 2, kCrlf) != 0)
                body += kCrlf;
            body += AttachmentNote(req.szAttachPath, reason, html) + kCrlf;
            if (notice)
                *notice = std::string("attachment: ") + req.szAttachPath + " is not attached (" + reason +
                          "); the mail goes without it";
        }
    }

    // With an attachment the Content-* fields describe the body part; every
    // other field belongs to the message.
    std::vector<std::string> top, part;
    for (const std::string &f : fields)
        (attach && IsContentField(f) ? part : top).push_back(f);

    std::string m;
    m += "Date: " + DateHeader() + kCrlf;
    m += "Message-ID: " + MessageId(req.pFrom->szAddress) + kCrlf;
    bool ok = FoldHeader("From: " + Mailbox(*req.pFrom), m) && FoldHeader(AddressHeader("To", req.pTo), m) &&
              (!req.pCc || FoldHeader(AddressHeader("Cc", req.pCc), m)) &&
              FoldHeader("Subject: " + EncodeHeaderText(req.szSubject ? req.szSubject : ""), m);
    if (!ok) {
        error = "message: a header line longer than 998 characters cannot be folded";
        return false;
    }
    m += std::string("MIME-Version: 1.0") + kCrlf;

    if (!attach) {
        std::string headers;
        if (!WriteFields(top, headers, error))
            return false;
        FitBody(headers, body);
        m += headers + kCrlf + body;
    } else {
        std::string headers, partHeaders;
        if (!WriteFields(top, headers, error) || !WriteFields(part, partHeaders, error))
            return false;
        const std::string boundary = req.szBoundary;
        const std::string type = req.szMultipartType && *req.szMultipartType ? req.szMultipartType
                                                                              : "multipart/mixed";
        m += headers;
        if (!FoldHeader("Content-Type: " + type + "; boundary=\"" + boundary + "\"", m)) {
            error = "message: the multipart type or boundary is too long";
            return false;
        }
        m += kCrlf;
        // The CR LF before each boundary line belongs to the delimiter.
        FitBody(partHeaders, body);
        m += "--" + boundary + kCrlf + partHeaders + kCrlf + body + kCrlf;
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
