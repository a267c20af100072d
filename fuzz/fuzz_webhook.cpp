// The webhook file: any bytes as the file are read, written and read back
// (the written file is UTF-8, the providers come back as written, with
// U+FFFD for bytes that are no part of a character, and a second write gives
// the same text); and one provider made of any bytes (name and strings need
// not be UTF-8) is written and read back the same way.
//
// Input: a selector byte, then either the file, or the provider's name and
// string members separated by 0x1E bytes.
#include <map>
#include <string>
#include <vector>

#include "braxsysnotify.h"
#include "common/utf8.h"
#include "fuzz_root.h"

using namespace brax::fuzz;

namespace {

constexpr const char *kConf = "/usr/brax/etc/braxwebhook.conf";

// The provider as the writer puts it in the file: every string mended.
Json::Value Mended(Json::Value js)
{
    for (const std::string &key : js.getMemberNames())
        if (js[key].isString())
            js[key] = brax::Utf8Mend(js[key].asString());
    return js;
}

void ExpectSameProviders(BRAXWEBHOOKCONF &a, BRAXWEBHOOKCONF &b, const std::string &detail)
{
    if (!brax::IsValidUtf8(detail))
        Fail("the written file is not UTF-8", detail);
    // Names that differ only in bytes that are no part of a character become
    // one name: one of those providers is kept.
    std::map<std::string, int> names;
    for (const auto &entry : a.getProviders())
        ++names[brax::Utf8Mend(entry.first)];
    if (b.getProviders().size() != names.size())
        Fail("a provider was lost or added", detail);
    for (const auto &entry : a.getProviders())
        if (names[brax::Utf8Mend(entry.first)] == 1 &&
            Mended(a.getJsProvider(entry.first)) != b.getJsProvider(brax::Utf8Mend(entry.first)))
            Fail("a provider came back changed", entry.first + "\n" + detail);
}

void RoundTripFile(const std::string &text)
{
    WriteFile(kConf, text);
    BRAXWEBHOOKCONF first;
    first.readProviders();
    if (first.writeProviders() != 0)
        Fail("write failed");
    std::string written = ReadFile(kConf);
    BRAXWEBHOOKCONF second;
    if (second.readProviders() != 0)
        Fail("the written file does not read back", written);
    ExpectSameProviders(first, second, written);
    if (second.writeProviders() != 0 || ReadFile(kConf) != written)
        Fail("a second write gave another text", written);
}

void RoundTripProvider(const std::string &fields, bool needssl, int port)
{
    static const char *const keys[] = {"req_header", "req_method", "template", "type",
                                       "url",        "req_param",  "prefix",   "sepchar"};
    std::vector<std::string> parts;
    size_t at = 0;
    for (int i = 0; i < 9; ++i) {
        size_t sep = fields.find('\x1e', at);
        parts.push_back(at <= fields.size() ? fields.substr(at, sep == std::string::npos ? sep : sep - at) : "");
        at = sep == std::string::npos ? fields.size() + 1 : sep + 1;
    }
    Json::Value js(Json::objectValue);
    js["needssl"] = needssl;
    js["port"] = port;
    for (int i = 0; i < 8; ++i)
        js[keys[i]] = parts[i + 1];
    BRAXWEBHOOKCONF conf;
    if (conf.addProvider(parts[0], js) != (parts[0].empty() ? -1 : 0))
        Fail("a complete provider was not taken", parts[0]);
    ::unlink(Real(kConf).c_str());
    if (conf.writeProviders() != 0)
        Fail("write failed");
    std::string written = ReadFile(kConf);
    BRAXWEBHOOKCONF back;
    if (back.readProviders() != 0)
        Fail("the written file does not read back", written);
    ExpectSameProviders(conf, back, written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    MakeRoot(argv);
    MakeDirs("/usr/brax/etc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        RoundTripProvider(rest, data[0] & 2, static_cast<int>(data[0]) * 131 - 9000);
    else
        RoundTripFile(rest);
    return 0;
}
