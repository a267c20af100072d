// What the set/add subcommands share: secrets read from standard input and
// the checks every value passes before anything is written.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include "braxsysnotify.h"
#include "cli.h"

namespace brax::cli {
namespace {

// Stands between the command line and the stored settings. A Check function returns an empty
// string for a good value or a phrase such as "is empty", worded to follow the value in the
// sentence that RefuseValue builds and Refuse prints. Larger checks rest on smaller ones: mail
// addresses and URLs go through CheckHost, a URL's port through CheckNumber. Secret reads one line
// from standard input, unechoed on a terminal, and wipes its value when destroyed. HasControl,
// used by several of them, takes bytes as unsigned, so those from 0x80 up, as in UTF-8 text, pass.
bool HasControl(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Echo off on the terminal for as long as the object lives.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd)
    {
        on_ = ::tcgetattr(fd, &saved_) == 0;
        if (on_) {
            termios t = saved_;
            // Only ECHO goes off, so line editing and Ctrl-C keep working; TCSAFLUSH also drops
            // input typed before this point.
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(fd, TCSAFLUSH, &t);
        }
    }
    ~NoEcho()
    {
        if (on_)
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    int fd_;
    termios saved_{};
    bool on_ = false;
};

void Wipe(std::string &s)
{
    // Has to come before clear(), after which size() is 0. explicit_bzero is used because a
    // compiler may drop a plain memset of memory that is not read again.
    if (!s.empty())
        ::explicit_bzero(&s[0], s.size());
    s.clear();
}

}  // namespace

std::vector<std::string> GetAll(const ParsedArgs &parsed, const std::string &name)
{
    std::vector<std::string> values;
    for (const auto &o : parsed.options)
        if (o.first == name)
            values.push_back(o.second);
    return values;
}

// Call it before anything is written, as the message promises that nothing was changed. The status
// is returned so that a caller can pass it straight on.
int Refuse(const std::string &msg)
{
    std::fprintf(stderr, "braxnotify: %s; nothing was changed\n", msg.c_str());
    return 2;
}

int RefuseValue(const std::string &what, const std::string &value, const std::string &why)
{
    return Refuse(what + " '" + value + "' " + why);
}

int HeldSettings::Busy() const
{
    return Fail(std::string(file_) + " is being changed by another process; try again");
}

// field must be null or come from malloc, since it is freed here, and it owns the new copy
// afterwards. If strdup fails, field is left null, not dangling, when the exception leaves.
void PutString(char *&field, const std::string &value)
{
    std::free(field);
    field = strdup(value.c_str());
    if (!field)
        throw std::bad_alloc();
}

Secret::~Secret() { Wipe(value_); }

// On any failure the value held before stays as it was, since value_ is touched only after the
// last check.
bool Secret::Read(const std::string &what, std::string &error)
{
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::string line;
    {
        // The inner scope ends the silence: echo is back before the newline below is printed, and
        // on the early return too.
        std::unique_ptr<NoEcho> quiet;
        if (terminal) {
            std::fprintf(stderr, "%s: ", what.c_str());
            std::fflush(stderr);
            quiet = std::make_unique<NoEcho>(STDIN_FILENO);
        }
        // Byte by byte, so that nothing after the line is taken from the input.
        char c;
        ssize_t n;
        // End of input also ends the line, so abc without a newline is accepted.
        while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
            line += c;
        if (n < 0 && errno != 0) {
            Wipe(line);
            error = "cannot read the " + what + " from standard input";
            return false;
        }
    }
    if (terminal)
        std::fprintf(stderr, "\n");
    // Must precede the control character check, which would refuse the carriage return of a CRLF
    // line end.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        error = "no " + what + " on standard input (one line is read)";
        return false;
    }
    if (HasControl(line)) {
        Wipe(line);
        error = "the " + what + " holds a control character";
        return false;
    }
    Wipe(value_);
    value_.swap(line);
    given_ = true;
    return true;
}

std::string Lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ParseYesNo(const std::string &text, bool &on)
{
    const std::string v = Lower(text);
    if (v != "yes" && v != "no")
        return false;
    on = v == "yes";
    return true;
}

std::string CheckHost(const std::string &host)
{
    if (host.empty())
        return "is empty";
    unsigned char buf[sizeof(struct in6_addr)];
    if (host.find(':') != std::string::npos)
        return ::inet_pton(AF_INET6, host.c_str(), buf) == 1 ? "" : "is not an IPv6 address";
    // A fully qualified name may end in one dot.
    const std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.size() > 253)
        return "is longer than 253 characters";
    size_t begin = 0;
    for (;;) {
        // A missing dot gives npos, which min turns into the end of the name, so the last label is
        // checked too. For a..b the second round has begin and end both at 2, and the empty label
        // is refused.
        const size_t end = std::min(name.find('.', begin), name.size());
        const std::string label = name.substr(begin, end - begin);
        if (label.empty())
            return "has an empty label";
        if (label.size() > 63)
            return "has a label longer than 63 characters";
        if (label.front() == '-' || label.back() == '-')
            return "has a label that begins or ends with '-'";
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-' && c != '_')
                return "holds the character '" + std::string(1, static_cast<char>(c)) + "' (not a host name)";
        if (end == name.size())
            return "";
        begin = end + 1;
    }
}

std::string CheckMailAddress(const std::string &addr)
{
    const size_t at = addr.rfind('@');
    if (at == std::string::npos)
        return "has no '@'";
    const std::string local = addr.substr(0, at), domain = addr.substr(at + 1);
    if (local.empty() || domain.empty())
        return "needs a name before and a domain after the '@'";
    if (local.size() > 64 || domain.size() > 255)
        return "is too long (64 characters before the '@', 255 after it)";
    // The colon is refused here, so CheckHost below does not take its IPv6 path for a mail domain.
    for (unsigned char c : addr)
        if (c <= 0x20 || c == 0x7f || std::strchr("<>()[],;:\\\"", c))
            return "holds a blank, a control character or one of <>()[],;:\\\"";
    if (local.find('@') != std::string::npos)
        return "has more than one '@'";
    const std::string d = CheckHost(domain);
    return d.empty() ? "" : "has a domain that " + d;
}

std::string CheckHttpUrl(const std::string &url, UrlParts *parts)
{
    if (HasControl(url) || url.find(' ') != std::string::npos)
        return "holds a blank or a control character";
    const size_t colon = url.find("://");
    if (colon == std::string::npos)
        return "has no scheme://host";
    const std::string scheme = Lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https")
        return "has the scheme '" + url.substr(0, colon) + "' (http or https only)";
    const size_t begin = colon + 3;
    size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // Drops user and password up to the last '@': u:p@h:8443 leaves h:8443.
    const size_t userEnd = authority.rfind('@');
    if (userEnd != std::string::npos)
        authority.erase(0, userEnd + 1);
    std::string host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return "has an unclosed '[' in its host";
        // For [::1]:8080 close is 4, so the host is ::1 and the port starts at close + 2 = 6.
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return "has text after its IPv6 host";
            port = authority.substr(close + 2);
        }
    } else if (const size_t p = authority.find(':'); p != std::string::npos) {
        host = authority.substr(0, p);
        port = authority.substr(p + 1);
    }
    if (host.empty())
        return "has no host";
    const std::string h = CheckHost(host);
    if (!h.empty())
        return "has a host that " + h;
    // CheckNumber writes number only on success, and an empty port, as in h: with nothing after
    // the colon, skips it, so the scheme's default stands.
    long number = scheme == "https" ? 443 : 80;
    if (!port.empty() && !CheckNumber(port, 1, 65535, number).empty())
        return "has the port '" + port + "' (1 to 65535)";
    if (parts) {
        parts->scheme = scheme;
        parts->host = host;
        parts->port = static_cast<int>(number);
    }
    return "";
}

std::string CheckNumber(const std::string &text, long lo, long hi, long &value)
{
    const std::string range = "(" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    // Nine digits at most keep v at or below 999999999, which fits even a 32-bit long. Signs fail
    // the digit test, so -1 is refused.
    if (text.empty() || text.size() > 9)
        return "is not a number " + range;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return "is not a number " + range;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi)
        return "is out of range " + range;
    value = v;
    return "";
}

std::string CheckText(const std::string &text, size_t maxBytes)
{
    if (HasControl(text))
        return "holds a control character";
    if (text.size() > maxBytes)
        return "is longer than " + std::to_string(maxBytes) + " bytes";
    return "";
}

std::string CheckHeaderLine(const std::string &line)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return "is not 'Name: value'";
    for (size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // strchr also matches its terminating zero, so a NUL in the name gets past this line; the
        // HasControl call at the end refuses it.
        if (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c))
            return "has a name that is not an HTTP header name";
    }
    return HasControl(line) ? "holds a control character" : "";
}

std::string CheckName(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return "must have 1 to 64 characters";
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return "may hold only letters, digits, '.', '_' and '-'";
    return "";
}

bool FitsEncrypted(const std::string &plain, size_t maxCipher)
{
    // The cipher text is a few times longer than the clear text at most.
    std::vector<char> buf(4 * plain.size() + 256, '\0');
    // strlen runs only once the encryption has succeeded; a failed encryption counts as not
    // fitting. The limit leaves out the terminating zero, and a 10-byte secret has 4 * 10 + 256 =
    // 296 bytes of room.
    const bool fits = BLIBCCryptSzEncrypt(plain.c_str(), buf.data(), static_cast<int>(buf.size())) &&
                      std::strlen(buf.data()) <= maxCipher;
    ::explicit_bzero(buf.data(), buf.size());
    return fits;
}

}  // namespace brax::cli
