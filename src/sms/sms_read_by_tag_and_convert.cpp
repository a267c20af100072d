// The text of an SMS: the subject lines of the tag's section of a mails
// file, converted in a temporary file of this process.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/edge.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "sms_internal.h"

namespace brax::sms {
namespace {

// Builds the message in steps that share one temporary file: ExtractSubjects copies the tag's
// subject texts into it, ConvertFile replaces the placeholders in place, and ReadBack copies the
// result to the caller's buffer. The values come from the caller's map or a local one, into which
// SetSystemValues first puts host, address and time; a caller's map keeps them after the call. The
// writing stream must be closed before the conversion, which edits the file by name. TempFile
// removes the file whether or not a step failed.
constexpr const char *kNotificationDir = brax::kCustomContentDir;

// Without a directory the cached texts of szLang are used; the notification directory holds
// "mails" directly; any other directory is read in "enu", whatever szLang says. That last form
// adds no slash: "/a/b/" gives "/a/b/enu/mails", so the caller must supply the final one.
std::string MailsPath(const char *szLang, const char *szTextDir)
{
    char szPath[128];
    if (!szTextDir)
        std::snprintf(szPath, sizeof(szPath), "%s%s/mails", brax::kCachedTextsDir, szLang);
    else if (std::strcmp(szTextDir, kNotificationDir) == 0)
        std::snprintf(szPath, sizeof(szPath), "%s/mails", szTextDir);
    else
        std::snprintf(szPath, sizeof(szPath), "%senu/mails", szTextDir);
    return szPath;
}

// The temporary file of one conversion: "/tmp/tempSMS.<pid>" followed by a
// unique part, created exclusively with mode 0600, so a file or link planted
// at any name can neither be followed nor block the call. Only the file this
// call created is removed.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (!real_.empty())
            ::unlink(real_.c_str());
    }
    // The appliance path; before Create() the name's fixed part.
    const char *path() const { return path_.c_str(); }

    // Opens the new file for writing; nullptr (errno set) when it cannot be made.
    UniqueFile Create()
    {
        char szBase[128];
        std::snprintf(szBase, sizeof(szBase), "/tmp/tempSMS.%d", static_cast<int>(::getpid()));
        path_ = szBase;
        std::string real = Path(path_ + ".XXXXXX");
        int fd = ::mkostemp(&real[0], O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // Carries the dot and the six generated characters over to the appliance path: for
        // "/tmp/tempSMS.42.a1B2c3", path_ grows from "/tmp/tempSMS.42" by ".a1B2c3".
        path_ += real.substr(real.size() - 7);
        // Set before fdopen, so the file is removed even when no stream can be made for it.
        real_ = real;
        UniqueFile f(::fdopen(fd, "we"));
        if (!f)
            ::close(fd);
        return f;
    }

private:
    std::string path_ = "/tmp/tempSMS";
    std::string real_;
};

enum class Extract { Ok, NotFound, WriteFailed };

// Copies what follows "Subject: " on each line of the tag's section to out.
Extract ExtractSubjects(FILE *in, FILE *out, const char *szTag)
{
    char *line = nullptr;
    size_t cap = 0;
    // getline may move the buffer as it grows; the capture by reference frees the final one.
    auto freeLine = OnScopeExit([&] { std::free(line); });
    bool inSection = false;
    ssize_t n;
    while ((n = ::getline(&line, &cap, in)) >= 0) {
        std::string s(line, static_cast<size_t>(n));
        size_t close = s.rfind(']');
        // In "[Tag]\n" close is 4, and the name compared is the 3 characters from position 1.
        bool bracketed = s.size() > 2 && s[0] == '[' && close != std::string::npos;
        if (!inSection) {
            inSection = bracketed && s.compare(1, close - 1, szTag) == 0;
            continue;
        }
        // A header ends the section only if at most one character follows its bracket. "[Next]\n"
        // has close 5 and size 7, so 7 >= 7 stops; "[1] text\n" gives 4 against 9 and is read as
        // content.
        if (bracketed && close + 2 >= s.size())
            break;
        size_t at = s.find("Subject: ");
        if (at == std::string::npos)
            continue;
        // The line feed is copied too and dropped by ConvertFile, so two subject lines are joined
        // without a gap.
        std::string rest = s.substr(at + std::strlen("Subject: "));
        // Flushed on each line so that a full disk is noticed here; the later close does not check
        // its result.
        if (std::fwrite(rest.data(), 1, rest.size(), out) != rest.size() || std::fflush(out) != 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to write [%s] to file. (%s)", s.c_str(), std::strerror(errno));
            return Extract::WriteFailed;
        }
    }
    // A section without subject lines counts as found and gives an empty text.
    return inSection ? Extract::Ok : Extract::NotFound;
}

bool Set(SzHash **ppHash, const char *szKey, const std::string &value)
{
    return BLIBCSzHashSetValue(ppHash, szKey, value.c_str()) >= 0;
}

bool Has(SzHash **ppHash, const char *szKey) { return BLIBCSzHashGetValue(*ppHash, szKey) != nullptr; }

// The first word of a host name: leading spaces, full stops and tabs
// skipped, cut at the next one.
std::string ShortHostname(const char *szHost)
{
    std::string h(szHost);
    size_t begin = h.find_first_not_of(" .\t");
    if (begin == std::string::npos)
        return "";
    // In " .nas.lan" begin is 2 and end is 5, which leaves "nas".
    size_t end = h.find_first_of(" .\t", begin);
    return h.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The interfaces' IPv4 addresses joined by ", " and their web URLs.
bool Addresses(std::string &ips, std::string &urls)
{
    CPtr<BLIBNETIFINFO> table(static_cast<BLIBNETIFINFO *>(std::calloc(8, sizeof(BLIBNETIFINFO))));
    if (!table) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return false;
    }
    int n = BLIBNetGetInterfaceInfo(table.get(), 8, 2);
    if (n < 0)
        return false;
    for (int i = 0; i < n && i < 8; ++i) {
        BLIBNETIFCFG cfg{};
        if (BLIBNetGetIfCfg(table.get()[i].szName, &cfg) <= 0)
            continue;
        char szAddr[INET_ADDRSTRLEN] = "";
        struct in_addr in {};
        in.s_addr = cfg.ipAddr;
        if (!::inet_ntop(AF_INET, &in, szAddr, sizeof(szAddr)) || std::strcmp(szAddr, "0.0.0.0") == 0)
            continue;
        size_t len = std::strlen(szAddr);
        // Keeps both texts within 255 characters and a terminator; an entry adds 2 characters to
        // the address in ips and 15 in urls. Eight addresses of 15 characters make 240 in urls, so
        // this matters once the table grows: a ninth needs 240 + 31 = 271.
        if (ips.size() + len + 3 > 256 || urls.size() + len + 16 > 256)
            break;
        ips += std::string(szAddr) + ", ";
        urls += "http://" + std::string(szAddr) + ":5000/, ";
    }
    // Takes off the last ", ". On an empty list size() - 2 would wrap; having no address is not an
    // error.
    for (std::string *list : {&ips, &urls})
        if (!list->empty())
            list->resize(list->size() - 2);
    return true;
}

// Puts the system values into the map (see the conversion below).
bool SetSystemValues(SzHash **ppHash)
{
    char szBuf[256] = "";
    int ret = BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "mailfrom", szBuf, sizeof(szBuf));
    // A failed read gives the default name, a result of 0 an empty one. This overwrites a value of
    // the caller, as the address, date and time values below do.
    if (!Set(ppHash, "%COMPANY_NAME%", ret < 0 ? "Har Box" : ret == 0 ? "" : szBuf))
        return false;
    // Kept when the caller has set it; here a result of 0 also falls back to the default.
    if (!Has(ppHash, "%OSNAME%")) {
        szBuf[0] = '\0';
        ret = BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "os_name", szBuf, sizeof(szBuf));
        if (!Set(ppHash, "%OSNAME%", ret > 0 ? szBuf : "HXM"))
            return false;
    }
    if (!Has(ppHash, "%HARBOX%")) {
        szBuf[0] = '\0';
        ret = BLIBCFileGetKeyValue(BLIBC_INFO_FILE, "product", szBuf, sizeof(szBuf));
        if (!Set(ppHash, "%HARBOX%", ret > 0 ? szBuf : "HarBox"))
            return false;
    }
    szBuf[0] = '\0';
    // The caller's host name wins over the appliance's but is cut to its first word as well; with
    // neither, the value is empty.
    if (const char *own = BLIBCSzHashGetValue(*ppHash, "%HOSTNAME%"))
        std::snprintf(szBuf, sizeof(szBuf), "%s", own);
    else if (BRAXNotifyGetHostname(szBuf, sizeof(szBuf)) < 0)
        szBuf[0] = '\0';
    if (!Set(ppHash, "%HOSTNAME%", ShortHostname(szBuf)))
        return false;
    if (!Has(ppHash, "%HOST_SN%")) {
        // Otherwise a call that returned 0 without writing would leave the host name as serial
        // number.
        szBuf[0] = '\0';
        ret = BLIBGetOriginalSerialNumber(szBuf, sizeof(szBuf));
        if (!Set(ppHash, "%HOST_SN%", ret < 0 ? "Unknown SN" : szBuf))
            return false;
    }

    std::string ips, urls;
    if (!Addresses(ips, urls) || !Set(ppHash, "%IP_ADDR%", ips) || !Set(ppHash, "%HTTP_URL%", urls))
        return false;

    time_t now = std::time(nullptr);
    struct tm tm {};
    if (now == static_cast<time_t>(-1) || !::localtime_r(&now, &tm))
        return false;
    // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 5 become "2024/03/05".
    std::snprintf(szBuf, sizeof(szBuf), "%d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (!Set(ppHash, "%DATE%", szBuf))
        return false;
    std::snprintf(szBuf, sizeof(szBuf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return Set(ppHash, "%TIME%", szBuf);
}

// Fills the map's values (and the system values) into the file, replaces
// every space by the separator and removes every line feed. 0 or -1.
int ConvertFile(const char *szFile, SzHash **ppHash, const char *szSepChar)
{
    if (!ppHash || !szSepChar) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad parameter.");
        return -1;
    }
    ListPtr keys(BLIBCSzListAlloc(512));
    if (!keys) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to malloc for list.");
        return -1;
    }
    // Must come before the keys are listed, or the system values would not be filled in.
    if (!SetSystemValues(ppHash))
        return -1;
    SzList *raw = keys.release();
    int n = BLIBCSzHashEnumKey(*ppHash, &raw);
    keys.reset(raw);
    if (n < 0)
        return -1;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = BLIBCSzListGet(keys.get(), i);
        const char *value = key ? BLIBCSzHashGetValue(*ppHash, key) : nullptr;
        if (!value || BLIBCFileReplaceSubStr(szFile, key, value) < 0)
            return -1;
    }
    // Comes after the values so that spaces inside them become the separator too. A separator of "
    // " keeps the spaces, which is how the version 1 sender calls this.
    if (BLIBCFileReplaceSubStr(szFile, " ", szSepChar) < 0 || BLIBCFileReplaceSubStr(szFile, "\n", "") < 0)
        return -1;
    return 0;
}

// Copies the converted file into the caller's buffer (cut to cbOut - 1).
int ReadBack(const char *szFile, char *szOut, int cbOut)
{
    if (cbOut <= 0 || !szOut) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad parameter.");
        return -1;
    }
    UniqueFd fd(::open(Path(szFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s. (%s)", szFile, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to stat file. (%s)", std::strerror(errno));
        return -1;
    }
    long long size = static_cast<long long>(st.st_size);
    CPtr<char> text(static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!text) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to malloc(%lld).", size);
        return -1;
    }
    // From here szOut is a valid string, empty if the read below fails, and the zeros end the
    // copied text. Earlier failures leave it untouched.
    std::memset(szOut, 0, static_cast<size_t>(cbOut));
    long long got = 0;
    // read may deliver less than asked, so it is repeated; an early end of file leaves got short
    // of size and fails the call.
    while (got < size) {
        ssize_t r = ::read(fd.get(), text.get() + got, static_cast<size_t>(size - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += r;
    }
    if (got != size) {
        BRAX_LOG(LOG_ERR, "%s:%d read file failed. (%d) != (%lld)", static_cast<int>(got), size);
        return -1;
    }
    // A cut never ends inside a character.
    const std::string_view all(text.get(), static_cast<size_t>(size));
    // With cbOut 4 and "ab" followed by a two-byte character, three bytes would split it, so only
    // "ab" is copied.
    std::memcpy(szOut, all.data(), Utf8Cut(all, static_cast<size_t>(cbOut - 1)));
    return 0;
}

int ReadByTagAndConvert(const char *szLang, const char *szTag, const char *szSepChar, char *szOut, int cbOut,
                        SzHash **ppHashParam, const char *szTextDir)
{
    SzHash *local = nullptr;
    auto freeLocal = OnScopeExit([&] { BLIBCSzHashFree(local); });
    if (!ppHashParam || !*ppHashParam) {
        local = BLIBCSzHashAlloc(512);
        if (!local) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to alloc memory for hash.");
            return -1;
        }
        // Points at local itself, so if setting a value replaces the map, the guard above still
        // frees the current one. A caller's null map pointer stays null.
        ppHashParam = &local;
    }
    // Declared before the streams, so they are closed before its destructor removes the file.
    TempFile temp;

    auto readFailed = [&] {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to read SMS message tag [%s].", szTag ? szTag : "(null)");
        return -1;
    };
    if (!szLang || !szTag) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad parameter.");
        return readFailed();
    }
    std::string mails = MailsPath(szLang, szTextDir);
    UniqueFile in(std::fopen(Path(mails).c_str(), "re"));
    if (!in) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s. (%s)", mails.c_str(), std::strerror(errno));
        return readFailed();
    }
    UniqueFile out = temp.Create();
    if (!out) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to open %s. (%s)", temp.path(), std::strerror(errno));
        return readFailed();
    }
    if (ExtractSubjects(in.get(), out.get(), szTag) != Extract::Ok)
        return readFailed();
    out.reset();

    if (ConvertFile(temp.path(), ppHashParam, szSepChar) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to convert SMS message.");
        return -1;
    }
    if (ReadBack(temp.path(), szOut, cbOut) < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get SMS message content from temp file.");
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace brax::sms

// Returns 0 with the text in szOut, even if it was cut to fit, or -1. A map passed in is changed:
// its host name is shortened and its company, address, date and time values are replaced.
extern "C" int BRAXSmsReadByTagAndConvert(const char *szLang, const char *szTag, const char *szSepChar,
                                          char *szOut, int cbOut, SzHash **ppHashParam, const char *szTextDir)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] {
        return brax::sms::ReadByTagAndConvert(szLang, szTag, szSepChar, szOut, cbOut, ppHashParam, szTextDir);
    });
}
