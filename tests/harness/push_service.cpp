/*
 * Plays the push service on top of the loopback HttpServer: the handler installed by the
 * constructor passes requests to Reply, which picks a JSON answer. Parse turns raw HTTP into
 * fields both for Reply and for Requests, so a test checks the same view of a request that the
 * answer was chosen by. The recorded requests stay in server_; mu_ guards the settings and the
 * target counter, which a test may change while requests are being served.
 */
#include "push_service.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace brax::test {

namespace {

// For "a=1&b" the fields are a with "1" and b with "". The bound pos <= size lets a text that ends
// in "&" give one last field with an empty name; an empty text gives none.
void ParseUrlEncoded(const std::string &text, PushRequest &out)
{
    size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        size_t amp = text.find('&', pos);
        std::string pair = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        out.fields.emplace_back(UrlDecode(pair.substr(0, eq)),
                                eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1)));
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
}

// name="..." out of a Content-Disposition line.
std::string DispositionParam(const std::string &line, const std::string &param)
{
    // The leading "; " keeps a search for name from matching inside filename.
    std::string key = "; " + param + "=\"";
    size_t b = line.find(key);
    if (b == std::string::npos)
        return "";
    b += key.size();
    size_t e = line.find('"', b);
    return line.substr(b, e - b);
}

void ParseMultipart(const std::string &body, const std::string &boundary, PushRequest &out)
{
    const std::string delim = "--" + boundary;
    size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0)
            break;
        pos += 2;  // CR LF
        size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos)
            break;
        std::string head = body.substr(pos, headEnd - pos);
        // The CR LF ahead of a delimiter belongs to the delimiter, not to the content, so it is
        // part of the search. Moving on to next + 2 then puts pos on the "--" again, where the
        // loop expects it.
        size_t next = body.find("\r\n" + delim, headEnd + 4);
        if (next == std::string::npos)
            break;
        std::string content = body.substr(headEnd + 4, next - headEnd - 4);
        std::string name = DispositionParam(head, "name");
        // Of files sent under the same field name the last one stays, while repeated text fields
        // are all kept in order.
        if (head.find("; filename=\"") != std::string::npos)
            out.files[name] = {DispositionParam(head, "filename"), content};
        else
            out.fields.emplace_back(name, content);
        pos = next + 2;
    }
}

}  // namespace

std::string PushRequest::Field(const std::string &name) const
{
    for (const auto &kv : fields)
        if (kv.first == name)
            return kv.second;
    return "";
}

// Tells a field sent empty from one not sent; Field returns "" for both.
bool PushRequest::Has(const std::string &name) const
{
    for (const auto &kv : fields)
        if (kv.first == name)
            return true;
    return false;
}

std::vector<std::string> PushRequest::Names() const
{
    std::vector<std::string> names;
    for (const auto &kv : fields)
        names.push_back(kv.first);
    return names;
}

PushRequest PushService::Parse(const HttpRequest &req)
{
    PushRequest out;
    out.method = req.method;
    out.script = req.path.empty() ? "" : req.path.substr(1);
    std::string type = req.Header("content-type");
    out.contentType = type.substr(0, type.find(';'));
    if (out.contentType == "multipart/form-data") {
        // Everything after "boundary=" (9 characters) is taken, so the boundary must be the last
        // parameter and unquoted.
        size_t b = type.find("boundary=");
        if (b != std::string::npos)
            ParseMultipart(req.body, type.substr(b + 9), out);
    } else if (req.method == "POST") {
        // A POST that is not multipart is read this way whatever its content type says, and its
        // query is left aside.
        ParseUrlEncoded(req.body, out);
    } else if (!req.query.empty()) {
        ParseUrlEncoded(req.query, out);
    }
    return out;
}

PushService::PushService(HttpServer::Tls tls) : server_(tls)
{
    // server_ is the last member, so it is built after the state that Reply uses and destroyed
    // before it.
    server_.SetHandler([this](const HttpRequest &req) { return Reply(req); });
}

void PushService::SetToken(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mu_);
    token_ = token;
}

void PushService::SetInterval(long seconds)
{
    std::lock_guard<std::mutex> lock(mu_);
    interval_ = seconds;
}

void PushService::Answer(const std::string &script, const std::string &action, const HttpReply &reply)
{
    std::lock_guard<std::mutex> lock(mu_);
    answers_[{script, action}] = reply;
}

HttpReply PushService::Reply(const HttpRequest &req)
{
    PushRequest r = Parse(req);
    std::string action = r.Field("action");
    std::lock_guard<std::mutex> lock(mu_);
    // The exact action goes before the script's "" entry. An answer found here returns early, so a
    // replaced android_pair does not use up a target id.
    for (const auto &key : {std::make_pair(r.script, action), std::make_pair(r.script, std::string())}) {
        auto it = answers_.find(key);
        if (it != answers_.end())
            return it->second;
    }
    if (r.script == "register.php") {
        if (action == "update_hx_token")
            return {200, "{\"success\":true,\"hx_token\":\"" + token_ + "\"}"};
        if (action == "get_auth_token")
            return {200, "{\"success\":true,\"auth_token\":\"auth-0001\"}"};
        if (action == "android_pair")
            return {200, "{\"success\":true,\"target_id\":" + std::to_string(nextTarget_++) + "}"};
        return {200, "{\"success\":true}"};
    }
    if (r.script == "event.php") {
        if (interval_ >= 0)
            return {200, "{\"success\":true,\"interval\":" + std::to_string(interval_) + "}"};
        return {200, "{\"success\":true}"};
    }
    if (r.script == "connect.php" || r.script == "im.php")
        return {200, "{\"success\":true}"};
    return {404, "{\"success\":false,\"message\":\"ERR_NOTFOUND\"}"};
}

std::vector<PushRequest> PushService::Requests() const
{
    std::vector<PushRequest> out;
    for (const auto &req : server_.Requests())
        out.push_back(Parse(req));
    return out;
}

std::vector<PushRequest> PushService::Requests(const std::string &script, const std::string &action) const
{
    std::vector<PushRequest> out;
    // An empty action matches every request of the script, not only those without an action.
    for (auto &r : Requests())
        if (r.script == script && (action.empty() || r.Field("action") == action))
            out.push_back(r);
    return out;
}

// The certificate as a TLS client sees it: one handshake without verification.
std::string PushService::CertificatePem() const
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_.Port()));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("PushService: cannot connect for the certificate");
    }
    // A new client context does not verify the server's certificate unless told to, so a
    // self-signed one passes.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    std::string pem;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        X509 *cert = SSL_get1_peer_certificate(ssl);
        BIO *bio = BIO_new(BIO_s_mem());
        if (cert && bio && PEM_write_bio_X509(bio, cert) == 1) {
            char *data = nullptr;
            // data points into the BIO's own buffer, so the text is copied before BIO_free.
            long n = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<size_t>(n));
        }
        BIO_free(bio);
        X509_free(cert);
        SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over the descriptor, so it is closed separately; both free calls
    // accept null.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    // A failed handshake or export leaves pem empty and is reported here, once everything has been
    // freed.
    if (pem.empty())
        throw std::runtime_error("PushService: no certificate");
    return pem;
}

}  // namespace brax::test
