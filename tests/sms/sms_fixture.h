// The SMS tests' fixture: settings and defaults files written into a fresh
// root, and readers of what the library wrote.
#ifndef BRAX_TEST_SMS_FIXTURE_H
#define BRAX_TEST_SMS_FIXTURE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brax_test.h"
#include "braxsysnotify.h"

namespace brax::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class SmsTest : public RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        MakeDir("/usr/brax/etc");  // there on every appliance
    }

    static constexpr const char *kConf = "/usr/brax/etc/braxsms.conf";
    static constexpr const char *kDefaults = "/usr/brax/etc.defaults/braxsms.conf";

    // A value as the settings files hold it: backslash, double quote, CR
    // and LF escaped.
    static std::string Escaped(const std::string &value)
    {
        std::string out;
        for (char c : value) {
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
            }
        }
        return out;
    }

    // One section in the settings files' form.
    static std::string Section(const std::string &name, const Pairs &pairs)
    {
        std::string s = "[" + name + "]\n";
        for (const auto &p : pairs)
            s += "\t" + p.first + "=\"" + Escaped(p.second) + "\"\n";
        return s;
    }

    static std::string Encrypt(const std::string &plain)
    {
        char sz[193] = "";
        EXPECT_NE(0, BLIBCCryptSzEncrypt(plain.c_str(), sz, sizeof(sz)));
        return sz;
    }

    // A complete settings section (version 2), password "pw".
    static Pairs ConfPairs()
    {
        return {{"passwd", Encrypt("pw")}, {"sms_enable", "yes"}, {"phone1code", "886"},
                {"phone1num", "123456789"}, {"phone2code", "1"},  {"phone2num", "5550100"},
                {"server", "acme"},         {"user", "joe"},      {"interval", "15"},
                {"sender", "NAS"}};
    }

    // The API key of the provider sections below, stored encrypted.
    static constexpr const char *kAcmeKey = "acme-key-1";

    // A complete provider section (version 2).
    static Pairs ProviderPairs()
    {
        return {{"sepchar", "+"},
                {"url", "https://sms.example.com/send?api_id=42&to=1&text=hi"},
                {"template", "https://sms.example.com/send?api_id=42&to=@@PHONE@@&text=@@TEXT@@"},
                {"port", "8443"},
                {"needssl", "yes"},
                {"req_method", "post"},
                {"req_header", "X-Key:@@APIKEY@@\r"},
                {"req_param", "{\"to\":\"@@PHONE@@\"}"},
                {"api_key", Encrypt(kAcmeKey)}};
    }

    static Pairs Without(Pairs pairs, const std::string &key)
    {
        for (auto it = pairs.begin(); it != pairs.end();)
            it = it->first == key ? pairs.erase(it) : it + 1;
        return pairs;
    }

    static Pairs With(Pairs pairs, const std::string &key, const std::string &value)
    {
        for (auto &p : pairs)
            if (p.first == key) {
                p.second = value;
                return pairs;
            }
        pairs.emplace_back(key, value);
        return pairs;
    }

    // A defaults file as the appliance ships it: the settings section and providers.
    void WriteDefaults(const std::string &extra = "")
    {
        WriteFile(kDefaults, Section("braxsms", ConfPairs()) + Section("acme", ProviderPairs()) + extra);
    }

    // Section names of a settings file, in file order.
    std::vector<std::string> Sections(const char *file)
    {
        std::vector<std::string> names;
        SzList *list = BLIBCSzListAlloc(16);
        int n = BLIBCFileEnumSection(file, &list);
        for (int i = 0; i < n; ++i)
            names.push_back(BLIBCSzListGet(list, i));
        BLIBCSzListFree(list);
        return names;
    }

    // The pairs of one section of a file (empty when it is not there).
    std::map<std::string, std::string> SectionOf(const char *file, const std::string &name)
    {
        std::map<std::string, std::string> out;
        SzHash *h = BLIBCSzHashAlloc(512);
        if (BLIBCFileGetSection(file, name.c_str(), &h) > 0) {
            SzList *keys = BLIBCSzListAlloc(16);
            int n = BLIBCSzHashEnumKey(h, &keys);
            for (int i = 0; i < n; ++i)
                out[BLIBCSzListGet(keys, i)] = BLIBCSzHashGetValue(h, BLIBCSzListGet(keys, i));
            BLIBCSzListFree(keys);
        }
        BLIBCSzHashFree(h);
        return out;
    }

    // True when no log line holds the text.
    bool LogFree(const std::string &text) const
    {
        for (const auto &l : LogLines())
            if (l.find(text) != std::string::npos)
                return false;
        return true;
    }
};

}  // namespace brax::test

#endif
