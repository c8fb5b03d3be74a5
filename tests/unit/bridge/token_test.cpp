// Service-account keys, signed assertions and the token cache.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "FakeServer.h"
#include "plugin/bridge/rest/TokenSource.h"

using namespace GoogleCloudSDKCppBridge::rest;
using nlohmann::json;

namespace {

// One RSA key for the whole suite, in the forms Google hands out.
struct TestKey {
    EVP_PKEY* pkey = nullptr;
    std::string pem;
    std::string p12Path;
    std::string jsonKey;

    TestKey() {
        pkey = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(len));
        BIO_free(bio);

        X509* cert = X509_new();
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, pkey);
        X509_sign(cert, pkey, EVP_sha256());
        PKCS12* p12 = PKCS12_create("notasecret", "privatekey", pkey, cert, nullptr, 0, 0, 0, 0, 0);
        p12Path = ::testing::TempDir() + "/bridge-key-" + std::to_string(getpid()) + ".p12";
        FILE* f = std::fopen(p12Path.c_str(), "wb");
        i2d_PKCS12_fp(f, p12);
        std::fclose(f);
        PKCS12_free(p12);
        X509_free(cert);

        jsonKey = json{{"type", "service_account"},
                       {"project_id", "demo-project"},
                       {"private_key_id", "kid-1"},
                       {"private_key", pem},
                       {"client_email", "backup@demo-project.iam.gserviceaccount.com"},
                       {"token_uri", "https://oauth2.googleapis.com/token"}}
                      .dump();
    }
    ~TestKey() {
        EVP_PKEY_free(pkey);
        std::remove(p12Path.c_str());
    }
};

TestKey& Key() {
    static TestKey key;
    return key;
}

std::string Base64UrlDecode(std::string in) {
    for (auto& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (in.size() % 4) in += '=';
    std::string out(in.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    while (!in.empty() && in.back() == '=') {
        in.pop_back();
        out.pop_back();
    }
    return out;
}

}  // namespace

TEST(Base64Url, UrlSafeAlphabetWithoutPadding) {
    EXPECT_EQ(Base64UrlEncode(""), "");
    EXPECT_EQ(Base64UrlEncode("f"), "Zg");
    EXPECT_EQ(Base64UrlEncode("foob"), "Zm9vYg");
    EXPECT_EQ(Base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
}

TEST(ServiceAccountKeyLoad, P12FileJsonFileAndSecretsAllGiveTheKey) {
    ServiceAccountKey key;
    std::string error;
    ASSERT_TRUE(ServiceAccountKey::Load(Key().p12Path, "sa@p.iam.gserviceaccount.com", "", key, error))
        << error;
    EXPECT_EQ(key.strEmail, "sa@p.iam.gserviceaccount.com");
    ASSERT_TRUE(key.pKey);

    ASSERT_TRUE(ServiceAccountKey::Load("", "", Key().jsonKey, key, error)) << error;
    EXPECT_EQ(key.strEmail, "backup@demo-project.iam.gserviceaccount.com") << "e-mail from the JSON key";
    EXPECT_EQ(key.strProjectId, "demo-project");
    EXPECT_EQ(key.strKeyId, "kid-1");

    ASSERT_TRUE(ServiceAccountKey::Load("", "sa@p", Key().pem, key, error)) << error;

    const std::string jsonPath = ::testing::TempDir() + "/bridge-key-" + std::to_string(getpid()) + ".json";
    std::ofstream(jsonPath) << Key().jsonKey;
    ASSERT_TRUE(ServiceAccountKey::Load(jsonPath, "", "ignored", key, error)) << error;
    std::remove(jsonPath.c_str());
}

TEST(ServiceAccountKeyLoad, BadInputFailsClearlyWithoutQuotingIt) {
    ServiceAccountKey key;
    std::string error;
    const std::string secret =
        "-----BEGIN PRIVATE KEY-----\nAAAAsecretmaterialAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(ServiceAccountKey::Load("", "sa@p", secret, key, error));
    EXPECT_NE(error.find("PEM"), std::string::npos);
    EXPECT_EQ(error.find("secretmaterial"), std::string::npos);

    EXPECT_FALSE(ServiceAccountKey::Load("", "sa@p", "plain password text", key, error));
    EXPECT_EQ(error.find("plain password"), std::string::npos);

    EXPECT_FALSE(ServiceAccountKey::Load("/nonexistent/key.p12", "sa@p", "", key, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);

    EXPECT_FALSE(ServiceAccountKey::Load(Key().p12Path, "", "", key, error)) << "a .p12 names no account";
    EXPECT_NE(error.find("e-mail"), std::string::npos);

    const std::string truncated = Key().p12Path + ".cut";
    {
        std::ifstream in(Key().p12Path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    EXPECT_FALSE(ServiceAccountKey::Load(truncated, "sa@p", "", key, error));
    EXPECT_NE(error.find("PKCS#12"), std::string::npos);
    std::remove(truncated.c_str());
}

// Signature, issuer, audience and time window are checked by the emulator's
// token server in the integration suite.
TEST(SignedJwt, KeyIdScopeAndLifetimeAreThoseAskedFor) {
    ServiceAccountKey key;
    std::string error, jwt;
    ASSERT_TRUE(ServiceAccountKey::Load("", "", Key().jsonKey, key, error));
    ASSERT_TRUE(MakeSignedJwt(key, kGoogleTokenUri, kCloudPlatformScope, 1000, 3600, jwt, error)) << error;
    const auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    ASSERT_NE(dot1, dot2);
    const json header = json::parse(Base64UrlDecode(jwt.substr(0, dot1)));
    const json claims = json::parse(Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
    EXPECT_EQ(header["kid"], "kid-1");
    EXPECT_EQ(claims["scope"], kCloudPlatformScope);
    EXPECT_EQ(claims["iat"], 1000);
    EXPECT_EQ(claims["exp"], 4600);
}

class TokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(ServiceAccountKey::Load("", "", Key().jsonKey, key, error));
        fake.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
            fake.Record(req);
            const int n = ++fetches;
            if (refuse) {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
                                "application/json");
                return;
            }
            res.set_content(json{{"access_token", "at-" + std::to_string(n)}, {"expires_in", 600}}.dump(),
                            "application/json");
        });
        fake.Start();
        session.SetSleeper([](int64_t) {});
        source = std::make_unique<TokenSource>(key, fake.base() + "/token", kGoogleTokenUri, session);
        source->clock = [this] { return now; };
    }
    FakeServer fake;
    HttpSession session;
    ServiceAccountKey key;
    std::unique_ptr<TokenSource> source;
    std::atomic<int> fetches{0};
    bool refuse = false;
    int64_t now = 1000000;
};

TEST_F(TokenTest, TokenIsCachedAndRenewedBeforeItExpires) {
    std::string token, error;
    ASSERT_TRUE(source->GetToken(token, error)) << error;
    EXPECT_EQ(token, "at-1");
    ASSERT_TRUE(source->GetToken(token, error));
    EXPECT_EQ(fetches.load(), 1);
    now += 600 - 150 - 1;  // just before the refresh margin (a quarter of 600 s)
    ASSERT_TRUE(source->GetToken(token, error));
    EXPECT_EQ(token, "at-1");
    now += 2;
    ASSERT_TRUE(source->GetToken(token, error));
    EXPECT_EQ(token, "at-2") << "renewed before expiry";
    source->Invalidate();
    ASSERT_TRUE(source->GetToken(token, error));
    EXPECT_EQ(token, "at-3") << "renewed after a refusal";
    EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(TokenTest, RefusedKeyGivesAClearErrorWithoutTheAssertion) {
    refuse = true;
    std::string token, error;
    EXPECT_FALSE(source->GetToken(token, error));
    EXPECT_NE(error.find("invalid_grant"), std::string::npos) << error;
    EXPECT_NE(error.find("backup@demo-project"), std::string::npos);
    EXPECT_EQ(error.find("eyJ"), std::string::npos) << "no JWT in the text";
}
