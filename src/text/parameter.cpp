// Replacement patterns: the system values a notification text may use
// (host name, addresses, web interface URLs, date and time), translation
// references in parameter values, and the substitution of a parameter map
// into an NString.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <strings.h>
#include <unistd.h>

#include "common/background.h"
#include "common/edge.h"
#include "common/log.h"
#include "common/path.h"
#include "common/raii.h"
#include "common/names.h"
#include "text/port_queries.h"
#include "text_internal.h"

namespace brax::text {

namespace {

// Fills a parameter map with the system values a notification text may name, translates values
// that refer to a strings file, and substitutes the map into the three texts of an NString.
// GetReplacePattens takes the two port queries first, reads the info file while they run, builds
// the address and URL lists, and ends with host name, OS name, date and time. PortQueriesAhead can
// start the queries earlier and hands them over through a pointer kept per thread. Translation has
// to precede ParamReplace, which puts the values into the texts as they stand at that moment.
constexpr const char *kInfoFile = BLIBC_INFO_FILE;
constexpr const char *kW3Program = "/usr/brax/bin/braxw3";
constexpr const char *kDdnsProgram = "/usr/brax/sbin/braxddnsinfo";
constexpr const char *kDateTimeFormatFile = "/usr/brax/etc/date_time_format";

constexpr int kDefaultHttpPort = 5000;
constexpr int kDefaultHttpsPort = 5001;
constexpr size_t kEntryBuffer = 1024;
constexpr size_t kIpListBuffer = 4096;
constexpr size_t kLinkChars = 1023;
constexpr int kMaxInterfaces = 32;
constexpr int kInterfaceSelector = 24;
constexpr int kListedFlag = 2;
constexpr int kMaxPasses = 5;

// Closes a pipe of the platform's popen when the scope ends.
struct PipeCloser {
    void operator()(FILE *fp) const { if (fp) BLIBCPclose(fp); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

// The line without its line end.
void StripLineEnd(char *line) { line[std::strcspn(line, "\r\n")] = '\0'; }

// Zero means that no port is known: PortOf(0, true) gives 5001, while PortOf(8080, true) stays
// 8080.
int PortOf(int port, bool secure)
{
    return port != 0 ? port : (secure ? kDefaultHttpsPort : kDefaultHttpPort);
}

// The port a line of the web server control program gives; 0 when nothing
// could be read.
int ReadW3Port(const UniquePipe &pipe)
{
    char line[64];
    if (!pipe || !std::fgets(line, sizeof(line), pipe.get()))
        return 0;
    // Text that does not begin with a number parses as 0, the same as no answer, and so ends at
    // the default in PortOf. The clamp keeps a long beyond the int range from being narrowed to an
    // unrelated port.
    long v = std::strtol(line, nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// The variable argument list ends at a null pointer; the cast gives that end marker the same
// pointer type as the options before it.
FILE *StartW3(const char *szOption) { return BLIBCPopen(kW3Program, "r", szOption, static_cast<char *>(nullptr)); }
constexpr const char *kHttpPortOption = "--get-hxm-port";
constexpr const char *kHttpsPortOption = "--get-hxm-ssl-port";

// The two runs of the web server control program (HTTP and HTTPS port),
// started together so that they run side by side with each other and with
// the reads that come before their answers are needed.
struct W3Runs {
    UniquePipe http;
    UniquePipe https;
};

}  // namespace

// Runs started ahead of the pattern fill: the HTTPS query from a thread of
// its own while this one starts the HTTP query, so that the caller is held
// for one start only.
struct PortQueriesAhead::Runs {
    // Members are built in this order: the thread is launched, then the HTTP program is started on
    // the calling thread. Swapped, the HTTPS start would begin only after the HTTP start was over.
    Background<FILE *> https{[] { return StartW3(kHttpsPortOption); }};
    UniquePipe http{StartW3(kHttpPortOption)};
    bool taken = false;
    ~Runs()
    {
        // Waiting yields the pipe of a query that was not taken, so that it can be closed here.
        // Once TakeW3Runs has taken it, the pipe has another owner and must not be asked for
        // again. The HTTP pipe closes itself through its own member.
        if (!taken)
            UniquePipe unused(https.Wait());
    }
};

namespace {
// The innermost live PortQueriesAhead of this thread, or null. It does not own the runs.
thread_local PortQueriesAhead::Runs *t_ahead = nullptr;
}  // namespace

// outer_ reads the previous pointer before the body replaces it, which lets objects nest. They
// must be destroyed in reverse order of creation and on the thread that created them.
PortQueriesAhead::PortQueriesAhead() : runs_(new Runs), outer_(t_ahead) { t_ahead = runs_.get(); }
// The pointer is set back before runs_ is destroyed, so t_ahead does not outlive the runs it
// points to.
PortQueriesAhead::~PortQueriesAhead() { t_ahead = outer_; }

namespace {

// The runs started ahead on this thread, or new ones.
W3Runs TakeW3Runs()
{
    // Just the innermost object is asked. When its runs are already taken, new ones are started,
    // even if an outer object still has some to give.
    if (t_ahead && !t_ahead->taken) {
        // Set before the wait, so that the destructor of Runs does not wait for the same answer a
        // second time.
        t_ahead->taken = true;
        return W3Runs{std::move(t_ahead->http), UniquePipe(t_ahead->https.Wait())};
    }
    // Both programs are started before either pipe is read, so they run at the same time.
    return W3Runs{UniquePipe(StartW3(kHttpPortOption)), UniquePipe(StartW3(kHttpsPortOption))};
}

bool EndsWith(const char *s, const char *suffix)
{
    // The length is tested first because s + n - m would point before the string when the suffix
    // is the longer one.
    size_t n = std::strlen(s), m = std::strlen(suffix);
    return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// Appends ", scheme://host:port/link", cut to the room the list has left.
void AppendUrlEntry(char *szList, size_t cbList, const char *szScheme, const char *szHost,
                    const char *szPort, const char *szLink)
{
    size_t len = std::strlen(szList);
    if (len + 1 < cbList)
        std::snprintf(szList + len, cbList - len, ", %s://%s:%s/%s", szScheme, szHost, szPort, szLink);
}

// The host names the DDNS program prints on its first line; false when it
// cannot be started.
bool ReadDdnsHostnames(char *szLine, size_t cbLine)
{
    szLine[0] = '\0';
    UniquePipe pipe(BLIBCPopen(kDdnsProgram, "r", "--get-hostname", static_cast<char *>(nullptr)));
    if (!pipe) {
        BRAX_LOG(LOG_ERR, "%s:%d failed to popen 'braxddnsinfo --get-hostname', errno=%m");
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get DDNS info by select name %s.", "");
        return false;
    }
    // A program that prints nothing is not a failure: the line is empty and the result is still
    // true.
    if (!std::fgets(szLine, static_cast<int>(cbLine), pipe.get()))
        szLine[0] = '\0';
    StripLineEnd(szLine);
    return true;
}

// Whether the list already holds the entry as one of its items: at its
// start or after a separator, so that "10.0.0.1, " is not taken for a part
// of "110.0.0.1, ".
bool HoldsEntry(const char *szList, const char *szEntry)
{
    // A hit in the middle of an item does not end the search, which goes on one character later.
    // The distance test keeps p[-2] from reading before the start of the list.
    for (const char *p = std::strstr(szList, szEntry); p; p = std::strstr(p + 1, szEntry))
        if (p == szList || (p - szList >= 2 && p[-2] == ',' && p[-1] == ' '))
            return true;
    return false;
}

// Appends an entry that the list does not hold yet. False (with the
// message) when the entry does not fit.
bool AppendUnique(char *szList, size_t cbList, const char *szEntry, bool exceedsAtLimit,
                  const char *szMessage)
{
    // A duplicate counts as success, so two interfaces with the same address give one item and the
    // build goes on.
    if (HoldsEntry(szList, szEntry))
        return true;
    size_t total = std::strlen(szList) + std::strlen(szEntry);
    // In whole numbers both forms set the same limit, which leaves one byte for the terminator:
    // with cbList 4096 a total of 4095 fits and 4096 does not.
    if (exceedsAtLimit ? total > cbList - 1 : total >= cbList) {
        BRAX_LOG(LOG_ERR, szMessage);
        return false;
    }
    std::strcat(szList, szEntry);
    return true;
}

void CutTrailingSeparator(char *szList)
{
    if (EndsWith(szList, ", "))
        szList[std::strlen(szList) - 2] = '\0';
}

// cbUrl is the size of http and of https alike, while ip has kIpListBuffer bytes. The three
// buffers are null until BuildInterfaceLists has allocated them.
struct UrlLists {
    size_t cbUrl;
    std::unique_ptr<char[]> ip, http, https;
};

bool ListedInterface(const BLIBNETIFINFO &i)
{
    return (i.flags & kListedFlag) && i.szAddr[0] && std::strcmp(i.szAddr, "0.0.0.0") != 0 &&
           strncasecmp(i.szName, "tun", 3) != 0;
}

// The IP list and the two URL lists from the interfaces. 0 / -1.
int BuildInterfaceLists(UrlLists &lists, int httpPort, int httpsPort, const char *szLink)
{
    std::unique_ptr<BLIBNETIFINFO[]> info(new (std::nothrow) BLIBNETIFINFO[kMaxInterfaces]());
    if (!info) {
        BRAX_ERR_SET(BLIBC_ERR_FAILURE);
        return -1;
    }
    int n = BLIBNetGetInterfaceInfo(info.get(), kMaxInterfaces, kInterfaceSelector);
    if (n < 0)
        return -1;
    // Keeps the loop inside the array whatever count the call reports.
    n = std::min(n, kMaxInterfaces);
    // An entry has at most 1023 characters, so 1024 bytes per interface hold them all. With 10
    // interfaces that is 10240 bytes; with 3, or none, the minimum of 4096 applies and leaves room
    // for the URLs that are added later.
    lists.cbUrl = std::max(kEntryBuffer * static_cast<size_t>(n), kIpListBuffer);
    lists.ip.reset(new (std::nothrow) char[kIpListBuffer]());
    lists.http.reset(new (std::nothrow) char[lists.cbUrl]());
    lists.https.reset(new (std::nothrow) char[lists.cbUrl]());
    if (!lists.ip || !lists.http || !lists.https)
        return -1;

    char entry[kEntryBuffer];
    for (int i = 0; i < n; ++i) {
        const BLIBNETIFINFO &itf = info[i];
        if (!ListedInterface(itf))
            continue;
        std::snprintf(entry, sizeof(entry), "%s, ", itf.szAddr);
        if (!AppendUnique(lists.ip.get(), kIpListBuffer, entry, true, "%s:%d Out of szBuf"))
            return -1;
        std::snprintf(entry, sizeof(entry), "http://%s:%d/%s, ", itf.szAddr, PortOf(httpPort, false), szLink);
        if (!AppendUnique(lists.http.get(), lists.cbUrl, entry, false, "%s:%d Out of szBuf2"))
            return -1;
        std::snprintf(entry, sizeof(entry), "https://%s:%d/%s, ", itf.szAddr, PortOf(httpsPort, true), szLink);
        if (!AppendUnique(lists.https.get(), lists.cbUrl, entry, false, "%s:%d Out of szBuf3"))
            return -1;
    }
    // The last separator goes now because the external URLs that follow bring their own leading
    // one.
    CutTrailingSeparator(lists.ip.get());
    CutTrailingSeparator(lists.http.get());
    CutTrailingSeparator(lists.https.get());
    return 0;
}

int GetReplacePattens(SzHash **ppParams)
{
    if (!ppParams || !*ppParams) {
        BRAX_LOG(LOG_ERR, "%s (%d) Bad parameter.");
        return -1;
    }
    // Taken before the file reads below, so that the programs work during them. The answers are
    // first read at ReadW3Port.
    W3Runs w3 = TakeW3Runs();

    char buf[4096] = "";
    int rc = BLIBCFileGetKeyValue(kInfoFile, "mailfrom", buf, sizeof(buf));
    // Three cases: a failed read gives the default name, an empty entry gives an empty name, and
    // otherwise the entry is used. The product name below differs in that an empty entry falls
    // back to its default as well.
    if (AddIfAbsent(ppParams, "%COMPANY_NAME%", rc < 0 ? "Har Box" : rc == 0 ? "" : buf) < 0)
        return -1;
    buf[0] = '\0';
    rc = BLIBCFileGetKeyValue(kInfoFile, "product", buf, 256);
    if (AddIfAbsent(ppParams, "%HARBOX%", rc > 0 && buf[0] ? buf : "HarBox") < 0)
        return -1;
    buf[0] = '\0';
    rc = BLIBGetOriginalSerialNumber(buf, sizeof(buf));
    if (AddIfAbsent(ppParams, "%HOST_SN%", rc >= 0 && buf[0] ? buf : "Unknown SN") < 0)
        return -1;

    const char *link = BLIBCSzHashGetValue(*ppParams, "%LINK_URI%");
    // The link comes from the caller's own parameters; none counts as an empty link, and one
    // longer than 1023 characters is cut.
    std::string linkText(link ? link : "", link ? strnlen(link, kLinkChars) : 0);

    const int httpPort = ReadW3Port(w3.http);
    const int httpsPort = ReadW3Port(w3.https);
    UrlLists lists;
    if (BuildInterfaceLists(lists, httpPort, httpsPort, linkText.c_str()) != 0)
        return -1;
    // The results are not checked on purpose of the fill going on: when there is no external
    // address, AppendExternalUrls returns -1 before it has changed the list, and the local URLs
    // remain.
    AppendExternalUrls(lists.http.get(), lists.cbUrl, httpPort, linkText.c_str(), false);
    AppendExternalUrls(lists.https.get(), lists.cbUrl, httpsPort, linkText.c_str(), true);
    // Has to come after the external URLs, since a configured notification URL replaces everything
    // gathered so far. Both lists then hold that same URL, whatever its scheme; the IP list is not
    // touched.
    AppendNotifyHttpUrl(lists.http.get(), lists.cbUrl, linkText.c_str());
    AppendNotifyHttpUrl(lists.https.get(), lists.cbUrl, linkText.c_str());

    if (AddIfAbsent(ppParams, "%IP_ADDR%", lists.ip.get()) < 0 ||
        AddIfAbsent(ppParams, "%HTTP_URL%", lists.http.get()) < 0 ||
        AddIfAbsent(ppParams, "%HTTPS_URL%", lists.https.get()) < 0)
        return -1;
    return BRAXNotifyParamGetSystemInfo(ppParams) == -1 ? -1 : 0;
}

int GetOsname(char *szBuf, int cbBuf)
{
    BRAX_CHECK_ARG(szBuf && cbBuf > 0, -1);
    char value[256] = "";
    int rc = BLIBCFileGetKeyValue(kInfoFile, "os_name", value, sizeof(value));
    // A missing or empty entry gives "HXM". The result is the length after any cut, so a buffer of
    // 3 bytes receives "HX" and the call returns 2.
    std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", rc > 0 && value[0] ? value : "HXM");
    return static_cast<int>(std::strlen(szBuf));
}

int GetSystemInfo(SzHash **ppParams)
{
    BRAX_CHECK_ARG(ppParams && *ppParams, -1);
    // The value is looked for first, so that a host name given by the caller spares the system
    // call.
    if (!BLIBCSzHashGetValue(*ppParams, "%HOSTNAME%")) {
        char host[1024] = "";
        if (gethostname(host, sizeof(host)) != 0)
            host[0] = '\0';
        // POSIX leaves open whether a name cut to the buffer gets a terminator, so one is set
        // here.
        host[sizeof(host) - 1] = '\0';
        // Keeps the short name: "box.home.lan" becomes "box".
        host[std::strcspn(host, " .\t")] = '\0';
        if (AddIfAbsent(ppParams, "%HOSTNAME%", host) < 0)
            return -1;
    }
    if (!BLIBCSzHashGetValue(*ppParams, "%OSNAME%")) {
        char os[256];
        GetOsname(os, sizeof(os));
        if (AddIfAbsent(ppParams, "%OSNAME%", os) < 0)
            return -1;
    }
    return BRAXNotifyParamGetDateTime(ppParams);
}

int GetDateTime(SzHash **ppParams)
{
    BRAX_CHECK_ARG(ppParams && *ppParams, -1);
    char date[1024] = "";
    char time[1024] = "";
    // A failure is logged but does not end the fill; what the buffers hold, empty from the start,
    // is passed on and the result is still 0.
    if (BRAXSysNotifyGetDateTime(static_cast<long>(std::time(nullptr)), date, sizeof(date), time,
                                 sizeof(time)) == -1)
        BRAX_LOG(LOG_ERR, "%s:%d get time error");
    if (AddIfAbsent(ppParams, "%DATE%", date) < 0 || AddIfAbsent(ppParams, "%TIME%", time) < 0)
        return -1;
    return 0;
}

// Reads a whole file of the appliance; false (0x0900 recorded) when it
// cannot be opened or read.
bool ReadTextFile(const char *szFile, std::string &out)
{
    UniqueFile fp(std::fopen(Path(szFile).c_str(), "re"));
    if (!fp) {
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), fp.get())) > 0)
        out.append(chunk, n);
    // fread returns 0 at the end of the file and on an error alike; this test tells a complete
    // file from a broken read.
    if (std::ferror(fp.get())) {
        BRAX_ERR_SET(BLIBC_ERR_FILE_OPEN);
        return false;
    }
    return true;
}

// Every occurrence of `from` replaced by `to`, left to right.
void ReplaceEvery(std::string &s, const char *from, const char *to)
{
    size_t fromLen = std::strlen(from), toLen = std::strlen(to);
    // The search resumes behind the inserted text. The replacement may contain the pattern, as
    // "%Y" contains "Y", and a search from pos would find it again without end.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + toLen))
        s.replace(pos, fromLen, to);
}

// The strftime layout of a date format in the web interface's letters.
std::string DateLayout(const char *szFormat)
{
    constexpr const char *kDefault = "%Y-%m-%d";
    if (!szFormat)
        return kDefault;
    try {
        std::string layout = szFormat;
        // Each letter gets its percent sign in turn: "Y/m/d" becomes "%Y/m/d", then "%Y/%m/d",
        // then "%Y/%m/%d". Other characters stay as they are.
        ReplaceEvery(layout, "Y", "%Y");
        ReplaceEvery(layout, "m", "%m");
        ReplaceEvery(layout, "d", "%d");
        return layout;
    } catch (const std::bad_alloc &) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
        return kDefault;
    }
}

// strftime returns 0 when the result does not fit and leaves the buffer's content undefined, so
// the output is emptied in that case.
void FormatInto(char *szOut, int cbOut, const char *szLayout, const struct tm &tm)
{
    if (std::strftime(szOut, static_cast<size_t>(cbOut), szLayout, &tm) == 0)
        szOut[0] = '\0';
}

int SysGetDateTime(long timestamp, char *szDate, int cbDate, char *szTime, int cbTime)
{
    if (timestamp < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d timestamp is negative value. %ld", timestamp);
        return -1;
    }
    BRAX_CHECK_ARG(szDate && cbDate > 0 && szTime && cbTime > 0, -1);
    SzHash *formats = BLIBCSzHashAlloc(512);
    if (!formats) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory");
        return -1;
    }
    // The lambda refers to the variable itself, so it frees whatever formats points to at the end,
    // also if the JSON reader was to change it through its address.
    auto freeFormats = OnScopeExit([&] { BLIBCSzHashFree(formats); });
    std::string json;
    // Neither an unreadable file nor bad JSON ends the call. Where formats has no entry, the date
    // falls back to year-month-day and the time to the 24-hour clock.
    if (!ReadTextFile(kDateTimeFormatFile, json))
        BRAX_LOG(LOG_ERR, "%s:%d /usr/brax/etc/date_time_format read failed [0x%04X %s:%d]", BLIBCErrGet(),
                 BLIBCErrorGetFile(), BLIBCErrorGetLine());
    else if (BRAXJsonStringToHash(json.c_str(), &formats) != 0)
        BRAX_LOG(LOG_ERR, "%s:%d BRAXJsonStringToHash failed [0x%04X %s:%d]", BLIBCErrGet(),
                 BLIBCErrorGetFile(), BLIBCErrorGetLine());

    time_t t = static_cast<time_t>(timestamp);
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        BRAX_LOG(LOG_ERR, "%s:%d get local time error");
        return -1;
    }
    FormatInto(szDate, cbDate, DateLayout(BLIBCSzHashGetValue(formats, "date_format")).c_str(), tm);
    const char *timeFormat = BLIBCSzHashGetValue(formats, "time_format");
    // Just the presence of "h:i a" is tested: five past three in the afternoon reads "03:05 PM"
    // with it, in the C locale, and "15:05" with any other format or none.
    FormatInto(szTime, cbTime, timeFormat && std::strstr(timeFormat, "h:i a") ? "%I:%M %p" : "%H:%M", tm);
    return 0;
}

constexpr int kTranslationBuffer = 512;

int L10NString(SzHash **ppParams, const char *szLang)
{
    // The loop walks this separate list of keys, since values of the map are set on the way.
    ListPtr keys = ppParams ? Keys(*ppParams) : nullptr;
    if (!keys) {
        BRAX_LOG(LOG_ERR, "%s:%d Failed to get param");
        return -1;
    }
    int result = 0;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = keys->ppItem[i];
        const char *value = BLIBCSzHashGetValue(*ppParams, key);
        if (!value)
            continue;
        // strsep writes terminators into the text it splits, so it works on a copy. The fields
        // point into that copy, which has to live until the conversion is done.
        CPtr<char> copy(strdup(value));
        if (!copy) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to strdup params' value. %s", value);
            continue;
        }
        char *rest = copy.get();
        const char *field[3];
        int nField = 0;
        while (nField < 3 && rest)
            field[nField++] = strsep(&rest, ":");
        if (nField < 3)
            continue;
        char text[kTranslationBuffer];
        // Zero, an empty translation, is treated like a failure, so the original value stays.
        if (BRAXNotifyParamI18NConvert(szLang, field[0], field[1], field[2], text, sizeof(text)) <= 0)
            continue;
        // A value that cannot be stored makes the result -1, but the remaining keys are still
        // translated.
        if (BLIBCSzHashSetValue(ppParams, key, text) < 0) {
            BRAX_LOG(LOG_ERR, "%s:%d Failed to set value %s %s (%m)", key, text);
            result = -1;
        }
    }
    return result;
}

// A package or language name that stays one path component.
bool SafeComponent(const char *s)
{
    return *s && !std::strchr(s, '/') && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0;
}

constexpr size_t kTextPathBuffer = 256;

// Formats a path into a buffer of kTextPathBuffer bytes; false when it does
// not fit, since a cut path names some other file.
template <class... Args>
bool FormatPath(char *szOut, const char *szFormat, Args... args)
{
    // snprintf returns the length the whole path needs, not what was written: 255 characters fit,
    // 256 do not.
    int n = std::snprintf(szOut, kTextPathBuffer, szFormat, args...);
    return n > 0 && static_cast<size_t>(n) < kTextPathBuffer;
}

// The strings file that holds the package's texts in the language; false
// when it cannot be named.
bool TranslationFile(const char *szLang, const char *szPackage, char *szFile)
{
    if (!SafeComponent(szLang) || !SafeComponent(szPackage))
        return false;
    // The built-in texts serve "hxm" with a three-letter language, such as "enu". Other
    // combinations go through a package's INFO file: package "Foo" with hxmuidir "ui" leads to
    // /var/packages/Foo/target/ui/texts/enu/strings.
    if (std::strcmp(szPackage, "hxm") == 0 && std::strlen(szLang) == 3)
        return FormatPath(szFile, "%s%s/strings", brax::kBuiltinTextsDir, szLang);
    char info[kTextPathBuffer];
    if (!FormatPath(info, "/var/packages/%s/INFO", szPackage) || !BLIBCFileExist(info))
        return false;
    char uiDir[kTextPathBuffer] = "";
    if (BLIBCFileGetKeyValue(info, "hxmuidir", uiDir, sizeof(uiDir)) <= 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Cannot read hxmuidir settings in the file:%s", info);
        return false;
    }
    return FormatPath(szFile, "/var/packages/%s/target/%s/texts/%s/strings", szPackage, uiDir, szLang);
}

int I18NConvert(const char *szLang, const char *szPackage, const char *szSection, const char *szKey,
                char *szOut, int cbOut)
{
    if (!szLang || !szPackage || !szSection || !szKey || !szOut || cbOut <= 0)
        return -1;
    char file[kTextPathBuffer];
    if (!TranslationFile(szLang, szPackage, file)) {
        BRAX_LOG(LOG_DEBUG, "%s:%d get text path failed. %s,%s,%s, lang=%s", szPackage, szSection, szKey,
                 szLang);
        return -1;
    }
    if (BLIBCFileGetSectionValue(file, szSection, szKey, szOut, cbOut) != 0) {
        BRAX_LOG(LOG_ERR, "%s:%d can not find %s:%s in %s", szSection, szKey, file);
        return -1;
    }
    // An empty text gives 0, which differs from the -1 of a text that was not found; L10NString
    // and IsI18N treat the 0 differently.
    return static_cast<int>(std::strlen(szOut));
}

bool HoldsPattern(const char *value)
{
    const char *first = std::strchr(value, '%');
    return first && std::strchr(first + 1, '%');
}

// One phase of a pass: the keys whose values do (phase A) or do not hold a
// pattern, substituted into the three texts. True when a text changed.
bool ReplacePhase(NString *rec, const SzHash *params, const SzList *keys, bool patternValues)
{
    bool changed = false;
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = keys->ppItem[i];
        const char *value = BLIBCSzHashGetValue(params, key);
        if (!value || HoldsPattern(value) != patternValues)
            continue;
        // ReplaceAll stands before the || so that it runs for each text; the other way round, the
        // first change would short-circuit the rest.
        for (char **text : {&rec->desktop, &rec->subject, &rec->content})
            changed = ReplaceAll(text, key, value) || changed;
    }
    return changed;
}

int ParamReplace(NString *pNString, SzHash *pParams)
{
    BRAX_CHECK_ARG(pNString && pNString->valid >= 1, -1);
    if (!pParams)
        return 0;
    ListPtr keys = Keys(pParams);
    if (!keys) {
        BRAX_LOG(LOG_ERR, "%s:%d Alloc blib list failed");
        return -1;
    }
    // Values may name other patterns, so passes repeat until one changes nothing. The limit ends
    // the case of a value that contains its own key, which would change the text in each pass.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool changed = ReplacePhase(pNString, pParams, keys.get(), true);
        changed = ReplacePhase(pNString, pParams, keys.get(), false) || changed;
        if (!changed)
            break;
    }
    return 0;
}

}  // namespace

// Replaces the text by a new malloc block and frees the old one, so *pszText must come from malloc
// or strdup, and pointers into the old text end here. False means that the text is unchanged, be
// it for lack of a match, an empty argument or lack of memory.
bool ReplaceAll(char **pszText, const char *szPattern, const char *szReplacement)
{
    char *text = *pszText;
    if (!text || !*text || !szPattern || !*szPattern || !szReplacement)
        return false;
    const size_t patLen = std::strlen(szPattern);
    size_t count = 0;
    for (const char *p = std::strstr(text, szPattern); p; p = std::strstr(p + patLen, szPattern))
        ++count;
    if (count == 0)
        return false;
    const size_t textLen = std::strlen(text);
    const size_t repLen = std::strlen(szReplacement);
    const size_t grow = repLen > patLen ? repLen - patLen : 0;
    // Checks that textLen + count * grow + 1 still fits into size_t, by division so that the check
    // itself cannot overflow.
    if (grow && count > (SIZE_MAX - textLen - 1) / grow) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
        return false;
    }
    // For "%A%-%A%" with "%A%" replaced by "Bob1": 7 - 2 * 3 + 2 * 4 = 9 characters.
    const size_t newLen = textLen - count * patLen + count * repLen;
    char *out = static_cast<char *>(std::malloc(newLen + 1));
    if (!out) {
        BRAX_LOG(LOG_ERR, "%s:%d out of memory.");
        return false;
    }
    char *w = out;
    const char *r = text;
    // Steps over whole matches just as the counting loop does, so both find the same number and
    // the buffer is filled exactly. Inserted text is not searched here; that is left to a later
    // pass.
    for (const char *p = std::strstr(r, szPattern); p; p = std::strstr(r, szPattern)) {
        std::memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        std::memcpy(w, szReplacement, repLen);
        w += repLen;
        r = p + patLen;
    }
    // Copies the rest behind the last match, and the + 1 brings the terminator along.
    std::memcpy(w, r, textLen - static_cast<size_t>(r - text) + 1);
    std::free(text);
    *pszText = out;
    return true;
}

// Each -1 is returned before the list is touched. The list must be terminated and, as
// AppendUrlEntry starts with a separator, must not end in one.
int AppendExternalUrls(char *szList, size_t cbList, int localPort, const char *szLink, bool secure)
{
    if (!szList || cbList == 0 || localPort < 0) {
        BRAX_LOG(LOG_ERR, "%s:%d Bad parameter.");
        return -1;
    }
    const char *link = szLink ? szLink : "";
    char host[1024] = "";
    char port[16] = "";
    if (BLIBCFileGetKeyValue(kInfoFile, "external_host_ip", host, sizeof(host)) < 0)
        return -1;
    if (BLIBCFileGetKeyValue(kInfoFile, secure ? "external_port_hxm_https" : "external_port_hxm_http", port,
                             sizeof(port)) < 0)
        return -1;
    const char *scheme = secure ? "https" : "http";
    const std::string localPortText = std::to_string(PortOf(localPort, secure));

    // Without DDNS the configured host is the one external name. If its port is not set, the local
    // one is used, so an empty port entry with localPort 0 and secure gives 5001.
    if (!BLIBCFileCheckKeyValue(kInfoFile, "ddns_update", "yes")) {
        if (!host[0])
            return -1;
        AppendUrlEntry(szList, cbList, scheme, host, port[0] ? port : localPortText.c_str(), link);
        return 0;
    }
    char names[512];
    if (!ReadDdnsHostnames(names, sizeof(names)))
        return -1;
    // With DDNS on, a complete pair of host and port takes precedence over the host names that
    // were read.
    if (host[0] && port[0]) {
        AppendUrlEntry(szList, cbList, scheme, host, port, link);
        return 0;
    }
    ListPtr hosts = Split(names, " ", 16);
    for (int i = 0; hosts && i < hosts->nItem; ++i) {
        const char *name = hosts->ppItem[i];
        // Several blanks in a row yield empty items, which are not host names.
        if (!*name)
            continue;
        // The -1 is for the terminator. A name that cannot fit ends the loop, so that no cut host
        // name enters the list.
        size_t room = cbList - std::strlen(szList) - 1;
        if (std::strlen(name) > room)
            break;
        AppendUrlEntry(szList, cbList, scheme, name, localPortText.c_str(), link);
    }
    return 0;
}

// Writes from the start of the list and so replaces its content; without a configured URL the list
// stays as it is.
void AppendNotifyHttpUrl(char *szList, size_t cbList, const char *szLink)
{
    char url[1024] = "";
    if (BLIBCFileGetKeyValue(kInfoFile, "notify_http_url", url, sizeof(url)) <= 0 || !url[0])
        return;
    if (!szLink || !*szLink)
        std::snprintf(szList, cbList, "%s", url);
    else
        std::snprintf(szList, cbList, EndsWith(url, "/") ? "%s%s" : "%s/%s", url, szLink);
}

}  // namespace brax::text

using namespace brax::text;

extern "C" {

int BRAXNotifyParamGetReplacePattens(SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetReplacePattens(ppParams); });
}

int BRAXNotifyParamGetSystemInfo(SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetSystemInfo(ppParams); });
}

int BRAXNotifyParamGetDateTime(SzHash **ppParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetDateTime(ppParams); });
}

int BRAXSysNotifyGetDateTime(long timestamp, char *szDate, int cbDate, char *szTime, int cbTime)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return SysGetDateTime(timestamp, szDate, cbDate, szTime, cbTime); });
}

int BRAXNotifyParamGetOsname(char *szBuf, int cbBuf)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return GetOsname(szBuf, cbBuf); });
}

int BRAXNotifyParamL10NString(SzHash **ppParams, const char *szLang)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return L10NString(ppParams, szLang); });
}

int BRAXNotifyParamReplace(NString *pNString, SzHash *pParams)
{
    return brax::Edge(-1, BRAX_HERE, __func__, [&] { return ParamReplace(pNString, pParams); });
}

int BRAXNotifyParamI18NConvert(const char *szLang, const char *szPackage, const char *szSection,
                               const char *szKey, char *szOut, int cbOut)
{
    return brax::Edge(-1, BRAX_HERE, __func__,
                      [&] { return I18NConvert(szLang, szPackage, szSection, szKey, szOut, cbOut); });
}

}  // extern "C"
