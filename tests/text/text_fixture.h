// The fixture of the notification text tests: a root with strings files,
// the settings store, HA, interfaces and the outside programs set up as a
// test needs them.
#ifndef BRAX_TEST_TEXT_FIXTURE_H
#define BRAX_TEST_TEXT_FIXTURE_H

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {

// Holds what the text tests share: owners for the library's C handles and a fixture that writes
// the input files into the test root. NString records and SzHash maps are released through the
// library's own free functions, whatever way a test ends. SetUp makes one record, and ParseText
// passes that same record to the parser on every call within a test.
struct NStringFree {
    void operator()(NString *p) const { BRAXNotifyStringFree(p); }
};
using NStringPtr = std::unique_ptr<NString, NStringFree>;

// A map owner that follows the handle when adding keys moves it.
class Map {
public:
    Map() : map_(BLIBCSzHashAlloc(512)) {}
    // Delegating first gives map_ a handle before the loop calls Set. Pairs are set in list order,
    // so a repeated key reaches the hash again later.
    explicit Map(const std::vector<std::pair<std::string, std::string>> &pairs) : Map()
    {
        for (const auto &p : pairs)
            Set(p.first, p.second);
    }
    // Copies the list into a vector to reach the constructor above, so a test can write Map
    // m{{"A", "1"}, {"B", "2"}}.
    Map(std::initializer_list<std::pair<std::string, std::string>> pairs)
        : Map(std::vector<std::pair<std::string, std::string>>(pairs))
    {
    }
    ~Map() { BLIBCSzHashFree(map_); }
    // A copy would free the same handle a second time.
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;
    // For library calls that may replace the handle. A pointer taken from Get() earlier must not
    // be used after such a call or after Set.
    SzHash **Addr() { return &map_; }
    SzHash *Get() { return map_; }
    void Set(const std::string &k, const std::string &v) { BLIBCSzHashSetValue(&map_, k.c_str(), v.c_str()); }
    // Keeps a missing key (nullopt) apart from an empty value, and copies the text so that it
    // outlives later changes to the map.
    std::optional<std::string> Value(const std::string &k) const
    {
        const char *v = BLIBCSzHashGetValue(map_, k.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    int Count() const { return BLIBCSzHashCount(map_); }

private:
    SzHash *map_;
};

// Turns a null field into nullopt, so a comparison with "" fails instead of reading through a null
// pointer.
inline std::optional<std::string> Field(const char *s)
{
    return s ? std::optional<std::string>(s) : std::nullopt;
}

class TextTest : public RootTest {
protected:
    static constexpr const char *kBuiltinEnglish = "/usr/brax/braxman/webman/texts/enu/mails";
    static constexpr const char *kCacheEnglish = "/var/cache/texts/enu/mails";
    static constexpr const char *kWebStrings = "/usr/brax/braxman/webman/texts/enu/strings";
    static constexpr const char *kInfo = "/etc/braxinfo.conf";

    void SetUp() override
    {
        RootTest::SetUp();
        rec_.reset(BRAXNotifyStringNew());
        ASSERT_NE(rec_, nullptr);
    }

    // Lent to the caller; the fixture frees it.
    NString *Rec() { return rec_.get(); }

    // Parses the tag from a file of the given content.
    int ParseText(const std::string &content, const std::string &tag)
    {
        WriteFile("/tmp/mails", content);
        FILE *fp = std::fopen(P("/tmp/mails").c_str(), "re");
        EXPECT_NE(fp, nullptr);
        // ASSERT cannot be used in a function that returns int, so the failure is recorded above
        // and -100 ends the call before a null FILE is used.
        if (!fp)
            return -100;
        int rc = BRAXNotifyStringGetByFp(fp, tag.c_str(), Rec());
        std::fclose(fp);
        return rc;
    }

    void InstallSampleTexts()
    {
        CopyFromSource("data/root/usr/brax/braxman/webman/texts/enu/mails", kBuiltinEnglish);
        CopyFromSource("data/root/usr/brax/braxman/webman/texts/enu/strings", kWebStrings);
    }

    // The settings store's lines, KEY="VALUE" each.
    void SetInfo(const std::vector<std::pair<std::string, std::string>> &pairs)
    {
        std::string text;
        // Values are written unescaped: {"k", "v"} becomes k="v" and a line feed.
        for (const auto &p : pairs)
            text += p.first + "=\"" + p.second + "\"\n";
        WriteFile(kInfo, text);
    }

    void SetHa(bool running, const std::string &haHostname = "")
    {
        std::string text = std::string("running=\"") + (running ? "yes" : "no") + "\"\n";
        if (!haHostname.empty())
            text += "ha_hostname=\"" + haHostname + "\"\n";
        WriteFile("/usr/brax/etc/platform/ha.conf", text);
    }

    // Interface lines "name flags [address]".
    void SetInterfaces(const std::string &lines) { WriteFile("/usr/brax/etc/platform/interfaces", lines); }

    void SetPorts(const std::string &http, const std::string &https)
    {
        // The ports are pasted into the shell text: "80" and "443" give echo 80 and echo 443.
        // Other options print nothing.
        InstallProgram("/usr/brax/bin/braxw3", "case \"$1\" in --get-hxm-port) echo " + http +
                                                   ";; --get-hxm-ssl-port) echo " + https + ";; esac");
    }

    // The message of a log line after its "name:line " prefix, for lines
    // of the given level that start with the source name.
    bool LogMessage(const std::string &level, const std::string &source, const std::string &message) const
    {
        for (const auto &l : LogLines()) {
            std::string head = level + " " + source + ":";
            if (l.compare(0, head.size(), head) != 0)
                continue;
            // For "err a.c:12 No tag" the search starts after "err a.c:", skips 12 and compares
            // "No tag" whole.
            size_t sp = l.find(' ', head.size());
            if (sp != std::string::npos && l.substr(sp + 1) == message)
                return true;
        }
        return false;
    }

    static std::string LocalHostToken()
    {
        char host[1024] = "";
        gethostname(host, sizeof(host));
        // gethostname may leave a truncated name without its terminator.
        host[sizeof(host) - 1] = '\0';
        std::string h = host;
        // "nas1.lan" gives "nas1"; without a separator the whole name is kept.
        return h.substr(0, h.find_first_of(" .\t"));
    }

private:
    NStringPtr rec_;
};

}  // namespace brax::test

#endif
