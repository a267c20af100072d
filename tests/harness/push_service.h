// A stand-in of the remote push notification service for tests: the loopback
// HttpServer answering "register.php", "event.php", "connect.php" and
// "im.php" by their "action" field, recording every request's fields.
//
//   brax::test::PushService service;              // or PushService(Tls::SelfSigned)
//   WriteFile("/etc.defaults/braxinfo.conf", "pushservice_server=\"" + service.BaseUrl() + "\"\n");
//   ... BRAXPushserviceUpdateHxToken(answer, sizeof(answer)) ...
//   ASSERT_EQ(service.Requests().size(), 1u);
//   EXPECT_EQ(service.Requests()[0].script, "register.php");
//   EXPECT_EQ(service.Requests()[0].Field("action"), "update_hx_token");
//
// Answers (JSON on one line, HTTP 200):
//   register.php  update_hx_token  {"success":true,"hx_token":TOKEN}
//                 hx_info          {"success":true}
//                 get_auth_token   {"success":true,"auth_token":"auth-0001"}
//                 android_pair     {"success":true,"target_id":N} (N = 101, 102, ...)
//                 other actions    {"success":true}
//   event.php                      {"success":true,"interval":INTERVAL} (0 unless set; none when < 0)
//   connect.php, im.php            {"success":true}
// Answer(script, action, reply) replaces the answer of one action (action ""
// matches any action of the script), e.g. {"success":false,"message":"ERR_NOTFOUND"}.
#ifndef BRAX_TEST_PUSH_SERVICE_H
#define BRAX_TEST_PUSH_SERVICE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_server.h"

namespace brax::test {

struct PushFile {
    std::string filename;
    std::string content;
};

struct PushRequest {
    std::string script;                                      // "register.php"
    std::string method;                                      // "POST" or "GET"
    std::string contentType;                                 // without parameters
    std::vector<std::pair<std::string, std::string>> fields; // text fields in order, decoded
    std::map<std::string, PushFile> files;                   // multipart parts with a file name

    // The value of the first field of that name; "" when there is none.
    std::string Field(const std::string &name) const;
    bool Has(const std::string &name) const;
    // The field names in order.
    std::vector<std::string> Names() const;
};

class PushService {
public:
    explicit PushService(HttpServer::Tls tls = HttpServer::Tls::Off);

    // "http://127.0.0.1:<port>/" (https with TLS): the value of pushservice_server.
    std::string BaseUrl() const { return server_.Url("/"); }
    // The server certificate (PEM), for a test root's CA bundle.
    std::string CertificatePem() const;

    void SetToken(const std::string &token);
    void SetInterval(long seconds);
    void Answer(const std::string &script, const std::string &action, const HttpReply &reply);

    std::vector<PushRequest> Requests() const;
    // Requests of one script (and action, when given).
    std::vector<PushRequest> Requests(const std::string &script, const std::string &action = "") const;
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        return server_.WaitForRequests(n, timeout);
    }
    HttpServer &Server() { return server_; }

    // Parses a recorded HTTP request as the service reads it.
    static PushRequest Parse(const HttpRequest &req);

private:
    HttpReply Reply(const HttpRequest &req);

    mutable std::mutex mu_;
    std::string token_ = "tok-0123456789abcdef";
    long interval_ = 0;
    long nextTarget_ = 101;
    std::map<std::pair<std::string, std::string>, HttpReply> answers_;
    HttpServer server_;
};

}  // namespace brax::test

#endif
