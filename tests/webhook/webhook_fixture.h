// The webhook tests' fixture: a fresh root, provider objects and the file.
#ifndef BRAX_TESTS_WEBHOOK_FIXTURE_H
#define BRAX_TESTS_WEBHOOK_FIXTURE_H

#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "brax_test.h"
#include "braxsysnotify.h"
#include "utils/json_io.h"

namespace brax::test {

class WebhookTest : public RootTest {
protected:
    static constexpr const char *kConf = BRAX_WEBHOOK_CONF_FILE;

    // A complete provider object as the file holds it.
    static Json::Value ProviderJs(const std::string &tag = "a")
    {
        Json::Value js(Json::objectValue);
        js["needssl"] = false;
        js["port"] = 8443;
        js["req_header"] = "Content-Type: application/json\nX-Tag: " + tag;
        js["req_method"] = "post";
        js["template"] = "https://hooks.example.com/" + tag;
        js["type"] = "chat";
        js["url"] = "https://hooks.example.com";
        js["req_param"] = "{\"text\":\"@@FULLTEXT@@\"}";
        js["prefix"] = "[%HOSTNAME%] ";
        js["sepchar"] = "+";
        return js;
    }
    // A provider object with the given request templates.
    static Json::Value HookJs(const std::string &url, const std::string &method, const std::string &header,
                              const std::string &body, const std::string &type, const std::string &prefix,
                              const std::string &sepchar)
    {
        Json::Value js = ProviderJs();
        js["template"] = url;
        js["req_method"] = method;
        js["req_header"] = header;
        js["req_param"] = body;
        js["type"] = type;
        js["prefix"] = prefix;
        js["sepchar"] = sepchar;
        return js;
    }
    static std::string UrlDecode(const std::string &s)
    {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    }
    static std::string Text(const Json::Value &root)
    {
        Json::StreamWriterBuilder b;
        return Json::writeString(b, root);
    }
    void WriteConf(const Json::Value &root) { WriteFile(kConf, Text(root)); }
    Json::Value ReadConf() const
    {
        Json::Value root;
        EXPECT_TRUE(brax::json::FromFile(P(kConf), root));
        return root;
    }
    static void ExpectDefault(const BRAXWEBHOOKPROVIDER &p)
    {
        EXPECT_TRUE(p.name.empty());
        EXPECT_TRUE(p.needssl);
        EXPECT_EQ(p.port, 443);
        for (const std::string *s : {&p.req_header, &p.req_method, &p.url_template, &p.type, &p.url, &p.req_param,
                                     &p.prefix, &p.sepchar})
            EXPECT_TRUE(s->empty());
    }
};

}  // namespace brax::test

#endif
