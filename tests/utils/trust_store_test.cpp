// The hashed certificate directory made from the root's CA bundle: its
// layout, that HTTPS peers are verified through it as through the bundle,
// that a changed bundle is picked up, and that nothing planted at its place
// is followed or trusted.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brax_test.h"
#include "common/path.h"
#include "common/trust_store.h"
#include "http_server.h"
#include "utils/http_request.h"

namespace {

using brax::test::HttpServer;
using ::testing::HasSubstr;

constexpr const char kParent[] = "/var/cache/braxnotify";

class TrustStoreTest : public brax::test::RootTest {
protected:
    void SetUp() override
    {
        RootTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the directory is made by root only";
    }

    // The entries of a real directory, sorted ("." and ".." left out).
    static std::vector<std::string> Entries(const std::string &dir)
    {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (struct dirent *e = ::readdir(d)) {
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The subject hash as the openssl program names the certificate.
    std::string OpensslHash(const std::string &pem)
    {
        WriteFile("/var/one.pem", pem);
        brax::test::CliResult r =
            brax::test::RunProgram("/usr/bin/openssl", {"x509", "-noout", "-subject_hash", "-in", P("/var/one.pem")});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    static int Get(const HttpServer &server, sysnotify::utils::HttpOutcome &out)
    {
        return sysnotify::utils::ExecRequest("get", server.Url("/").c_str(), "", "", &out);
    }
};

TEST_F(TrustStoreTest, DirectoryHoldsEachBundleCertificateOnceUnderItsSubjectHash)
{
    // Two self-signed certificates of the same subject (CN=127.0.0.1) and
    // one of them twice.
    HttpServer a(HttpServer::Tls::SelfSigned), b(HttpServer::Tls::SelfSigned);
    const std::string pa = a.CertificatePem(), pb = b.CertificatePem();
    WriteFile(brax::kCaBundleFile, pa + "# a comment line\n" + pb + pa);

    const brax::TrustStore store = brax::CurrentTrustStore();
    ASSERT_FALSE(store.caPath.empty());
    EXPECT_EQ(store.caFile, "");
    EXPECT_EQ(store.caPath.rfind(P(kParent) + "/certs-", 0), 0u) << store.caPath;

    const std::string hash = OpensslHash(pa);
    ASSERT_EQ(hash, OpensslHash(pb));
    EXPECT_EQ(Entries(store.caPath), (std::vector<std::string>{hash + ".0", hash + ".1"}));
    EXPECT_EQ(std::set<std::string>({ReadFile(store.caPath.substr(Root().size()) + "/" + hash + ".0"),
                                     ReadFile(store.caPath.substr(Root().size()) + "/" + hash + ".1")}),
              std::set<std::string>({pa, pb}));

    struct stat st;
    for (const std::string &dir : {P(kParent), store.caPath}) {
        SCOPED_TRACE(dir);
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    for (const std::string &file : Entries(store.caPath)) {
        SCOPED_TRACE(file);
        ASSERT_EQ(::lstat((store.caPath + "/" + file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // Asked again with the bundle unchanged: the same directory, nothing else beside it.
    EXPECT_EQ(brax::CurrentTrustStore().caPath, store.caPath);
    EXPECT_EQ(Entries(P(kParent)).size(), 1u);

    // A bundle the file loader finds no certificate in is named itself, as before.
    WriteFile(brax::kCaBundleFile, "not a certificate\n");
    const brax::TrustStore none = brax::CurrentTrustStore();
    EXPECT_EQ(none.caPath, "");
    EXPECT_EQ(none.caFile, P(brax::kCaBundleFile));
}

TEST_F(TrustStoreTest, HttpsPeerIsTrustedOnceItsCertificateIsAddedToTheBundle)
{
    HttpServer server(HttpServer::Tls::SelfSigned), other(HttpServer::Tls::SelfSigned);
    server.SetReply({200, "secure"});
    WriteFile(brax::kCaBundleFile, other.CertificatePem());

    sysnotify::utils::HttpOutcome out;
    EXPECT_EQ(Get(server, out), -1);
    EXPECT_EQ(out.stage, "tls");
    EXPECT_THAT(out.detail, HasSubstr("certificate"));
    EXPECT_TRUE(server.Requests().empty());
    const std::string before = brax::CurrentTrustStore().caPath;
    ASSERT_FALSE(before.empty());

    // Added after the directory was made: the next request is verified
    // against the new bundle, and the old directory is gone.
    WriteFile(brax::kCaBundleFile, other.CertificatePem() + server.CertificatePem());
    EXPECT_EQ(Get(server, out), 0) << out.detail;
    EXPECT_EQ(out.status, 200);
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string after = brax::CurrentTrustStore().caPath;
    EXPECT_NE(after, before);
    EXPECT_EQ(Entries(P(kParent)), std::vector<std::string>{after.substr(after.rfind('/') + 1)});

    // Taken out again: refused again.
    WriteFile(brax::kCaBundleFile, other.CertificatePem());
    EXPECT_EQ(Get(server, out), -1);
    EXPECT_EQ(out.stage, "tls");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TrustStoreTest, NothingPlantedWhereTheDirectoryIsMadeIsFollowedOrTrusted)
{
    HttpServer server(HttpServer::Tls::SelfSigned), planted(HttpServer::Tls::SelfSigned);
    server.SetReply({200, "secure"});
    WriteFile(brax::kCaBundleFile, server.CertificatePem());
    // What a planted directory would make trusted: a peer the bundle does not name.
    const std::string hash = OpensslHash(planted.CertificatePem());
    const std::string storeName = [&] {
        std::string path = brax::CurrentTrustStore().caPath;
        return path.substr(path.rfind('/') + 1);
    }();
    ASSERT_EQ(storeName.rfind("certs-", 0), 0u);

    struct Case {
        const char *name;
        std::function<void()> plant;
        bool directoryUsed;  // a directory of root's own is made and used
    } cases[] = {
        {"link in place of the parent",
         [&] { ASSERT_EQ(::symlink(P("/var/elsewhere").c_str(), P(kParent).c_str()), 0); }, false},
        {"link in place of the directory",
         [&] {
             MakeDir(kParent);
             ASSERT_EQ(::symlink(P("/var/elsewhere").c_str(), P(std::string(kParent) + "/" + storeName).c_str()), 0);
         },
         true},
        {"parent others may write",
         [&] {
             MakeDir(kParent);
             ASSERT_EQ(::chmod(P(kParent).c_str(), 0777), 0);
         },
         false},
        {"parent of another user",
         [&] {
             MakeDir(kParent);
             ASSERT_EQ(::chown(P(kParent).c_str(), 4321, 4321), 0);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        brax::test::RemoveTree(P(kParent));
        brax::test::RemoveTree(P("/var/elsewhere"));
        MakeDir("/var/elsewhere");
        WriteFile("/var/elsewhere/" + hash + ".0", planted.CertificatePem());
        c.plant();

        sysnotify::utils::HttpOutcome out;
        EXPECT_EQ(Get(server, out), 0) << out.detail;
        EXPECT_EQ(sysnotify::utils::ExecRequest("get", planted.Url("/").c_str(), "", "", &out), -1);
        EXPECT_EQ(out.stage, "tls");
        EXPECT_TRUE(planted.Requests().empty());
        EXPECT_EQ(Entries(P("/var/elsewhere")), std::vector<std::string>{hash + ".0"});

        const brax::TrustStore store = brax::CurrentTrustStore();
        if (c.directoryUsed) {
            EXPECT_EQ(store.caPath, P(std::string(kParent) + "/" + storeName));
            struct stat st;
            ASSERT_EQ(::lstat(store.caPath.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_EQ(store.caPath, "");
            EXPECT_EQ(store.caFile, P(brax::kCaBundleFile));
        }
    }
    EXPECT_EQ(server.Requests().size(), 4u);
}

}  // namespace
