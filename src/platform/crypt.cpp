// Stored secrets: AES-256-GCM under a random key of this appliance.
//
// The key is 32 random bytes in /etc/braxcrypt.key (mode 0600), made on first
// use. It is written to a temporary file and linked into place, so a reader
// never sees a partial key and two processes making it at once end up with
// the one that was linked first.
//
// A stored secret is base64 of IV (12 bytes) | cipher text | tag (16 bytes),
// so n bytes of plain text take 4 * ceil((n + 28) / 3) characters (plain
// text of up to 116 bytes fits a 193-byte buffer).
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "svcconf.h"

namespace {

const char kKeyFile[] = "/etc/braxcrypt.key";
const size_t kKeySize = 32;
const size_t kIvSize = 12;
const size_t kTagSize = 16;
// Binds every stored secret to this format.
const unsigned char kAad[] = "braxcrypt v1";

// Bytes wiped when they go out of scope.
struct Secret {
    std::vector<unsigned char> bytes;
    explicit Secret(size_t n = 0) : bytes(n) {}
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char *data() { return bytes.data(); }
};

bool ReadKey(const std::string &path, Secret &key)
{
    blibc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok())
        return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
        errno = EINVAL;
        return false;
    }
    key.bytes.assign(kKeySize, 0);
    ssize_t n = ::read(fd.get(), key.data(), kKeySize);
    if (n != static_cast<ssize_t>(kKeySize)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Makes a new key file unless another process got there first.
bool CreateKey(const std::string &path)
{
    std::string tmp = path.substr(0, path.rfind('/')) + "/.braxcrypt.key.XXXXXX";
    // mkostemp creates with O_CREAT|O_EXCL, mode 0600, so it follows no link.
    blibc::UniqueFd fd(::mkostemp(&tmp[0], O_CLOEXEC));
    if (!fd.ok())
        return false;
    auto dropTemp = blibc::OnScopeExit([&] { ::unlink(tmp.c_str()); });
    Secret key(kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(kKeySize)) != 1 || ::fchmod(fd.get(), 0600) != 0 ||
        ::write(fd.get(), key.data(), kKeySize) != static_cast<ssize_t>(kKeySize) || ::fsync(fd.get()) != 0)
        return false;
    // link fails with EEXIST when the key is already there: that key stands.
    return ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
}

bool LoadKey(Secret &key)
{
    std::string path = blibc::Rooted(kKeyFile);
    if (ReadKey(path, key))
        return true;
    if (errno != ENOENT)
        return false;
    std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    if (!CreateKey(path))
        return false;
    return ReadKey(path, key);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const unsigned char *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += i + 1 < n ? kB64[v >> 6 & 63] : '=';
        out += i + 2 < n ? kB64[v & 63] : '=';
    }
    return out;
}

// Strict decoding: whole groups of four, padding only at the end.
bool Unbase64(const std::string &s, std::vector<unsigned char> &out)
{
    if (s.size() % 4 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = s[i + j];
            const char *at = c ? std::strchr(kB64, c) : nullptr;
            bool last = i + 4 == s.size();
            if (c == '=' && last && j >= 2 && (j == 3 || s[i + 3] == '=')) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (!at || pad)
                return false;
            v = v << 6 | static_cast<unsigned>(at - kB64);
        }
        // Bits beyond the data must be zero: one text per value.
        if (v & ((1u << (8 * pad)) - 1))
            return false;
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2)
            out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1)
            out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool Encrypt(const char *szPlain, std::string &out)
{
    Secret key;
    if (!LoadKey(key))
        return false;
    const size_t n = std::strlen(szPlain);
    std::vector<unsigned char> buf(kIvSize + n + kTagSize);
    unsigned char *iv = buf.data(), *ct = iv + kIvSize, *tag = ct + n;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    if (!ctx || RAND_bytes(iv, kIvSize) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, kAad, sizeof(kAad) - 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char *>(szPlain),
                          static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return false;
    out = Base64(buf.data(), buf.size());
    return true;
}

bool Decrypt(const char *szCipher, Secret &plain)
{
    std::vector<unsigned char> buf;
    if (!Unbase64(szCipher, buf) || buf.size() < kIvSize + kTagSize)
        return false;
    Secret key;
    if (!LoadKey(key))
        return false;
    const size_t n = buf.size() - kIvSize - kTagSize;
    unsigned char *iv = buf.data(), *ct = iv + kIvSize, *tag = ct + n;
    plain.bytes.assign(n + 1, 0);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &len, kAad, sizeof(kAad) - 1) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1 &&
           std::memchr(plain.data(), '\0', n) == nullptr;
}

}  // namespace

extern "C" {

int BLIBCCryptSzEncrypt(const char *szPlain, char *szOut, int cbOut)
{
    BRAX_CHECK_ARG(szPlain && szOut && cbOut > 0, 0);
    return brax::svc::Guard(0, __func__, [&] {
        std::string text;
        if (!Encrypt(szPlain, text)) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            return 0;
        }
        if (text.size() + 1 > static_cast<size_t>(cbOut)) {
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return 0;
        }
        std::memcpy(szOut, text.c_str(), text.size() + 1);
        return 1;
    });
}

int BLIBCCryptSzDecrypt(const char *szCipher, char *szOut, int cbOut)
{
    BRAX_CHECK_ARG(szCipher && szOut && cbOut > 0, 0);
    return brax::svc::Guard(0, __func__, [&] {
        if (!*szCipher) {
            szOut[0] = '\0';
            return 1;
        }
        Secret plain;
        if (!Decrypt(szCipher, plain)) {
            BRAX_ERR_SET(BLIBC_ERR_FAILURE);
            return 0;
        }
        size_t n = plain.bytes.size() - 1;
        if (n + 1 > static_cast<size_t>(cbOut)) {
            BRAX_ERR_SET(BLIBC_ERR_BAD_ARG);
            return 0;
        }
        std::memcpy(szOut, plain.data(), n + 1);
        return 1;
    });
}

}  // extern "C"
