#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "plugin/GoogleCloudInfo.h"
#include "plugin/host/ArcCrypto.h"
#include "plugin/host/HostUtils.h"
#include "tests/support/GMockNames.h"
#include "tests/support/MockBridge.h"

namespace {
// Wraps a secret the way the credential store does: marker character, then
// the hex of the RFC 3394 wrap under SHA-256 of the pass phrase.
std::string WrapSecret(const std::string& secret) {
    std::string phrase = GoogleCloudConst::kSecretPassPhrase;
    ArcBucket key = Arc::sha256(phrase.data(), phrase.size());
    ArcAES aes;
    aes.setKey(key);
    ArcKeyWrap wrap(aes);
    ArcBucket w = wrap.wrap(ArcBucket(secret.data(), secret.size()));
    return "#" + Arc::bin2hex(w.getData(), w.getSize());
}

struct Fixture {
    NiceMock<MockBridge>* bridge = new NiceMock<MockBridge>();
    CGoogleCloudInfo obj{VS_INSTANCE_GOOGLE_CLOUD, bridge};
};
}  // namespace

TEST(Connect, KeyFileCredentialPassesPathUserAndPassword) {
    Fixture f;
    EXPECT_CALL(*f.bridge, Connect("/keys/sa.p12.bak", "sa@p.iam.gserviceaccount.com", "pw"))
        .WillOnce(Return(true));
    // A third field is ignored; ".p12" in the middle still names a key file.
    EXPECT_EQ(f.obj.Connect("url", "/keys/sa.p12.bak|sa@p.iam.gserviceaccount.com|extra", "pw"), 1);
}

TEST(Connect, UnusableCredentialsFailWithoutCallingTheBridge) {
    for (const char* cred : {"no-separator-at-all", "/k/sa.p12|", ""}) {
        Fixture f;
        EXPECT_CALL(*f.bridge, Connect).Times(0);
        EXPECT_EQ(f.obj.Connect("url", cred, "pw"), 0) << cred;
        EXPECT_EQ(f.obj.GetLastVMError(), 0) << cred;
    }
}

// The first character is a marker and never decoded, even a hex digit.
TEST(Connect, WrappedSecretIsUnwrappedForTheBridge) {
    std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
    secret.append((8 - secret.size() % 8) % 8, '\n');  // key wrap works on 8-byte blocks
    ASSERT_EQ(secret.size() % 8, 0u);
    for (const char marker : {'#', 'a'}) {
        Fixture f;
        std::string wrapped = WrapSecret(secret);
        wrapped[0] = marker;
        EXPECT_CALL(*f.bridge, Connect("", "sa@p.iam.gserviceaccount.com", secret)).WillOnce(Return(true));
        EXPECT_EQ(f.obj.Connect("url", wrapped + "|sa@p.iam.gserviceaccount.com", "pw"), 1) << marker;
    }
}

TEST(Connect, DamagedWrappedSecretsFailCleanly) {
    std::string good = WrapSecret(std::string(32, 's'));
    std::string flipped = good;
    flipped[5] = flipped[5] == '0' ? '1' : '0';
    for (const std::string& bad : {good.substr(0, 17), good.substr(0, good.size() - 1), flipped,
                                   std::string("#zz"), std::string("#"), std::string("x")}) {
        Fixture f;
        // The bridge gets an empty secret and refuses it.
        EXPECT_CALL(*f.bridge, Connect("", "u@x", "")).WillOnce(Return(false));
        EXPECT_CALL(*f.bridge, GetLastError()).WillRepeatedly(Return("no usable private key"));
        EXPECT_EQ(f.obj.Connect("url", bad + "|u@x", ""), 0);
        EXPECT_EQ(f.obj.GetLastVMError(), VMINFO_ERR_CONNECTION);
        EXPECT_EQ(f.obj.GetLastVMErrorDetails(), "no usable private key");
    }
}

TEST(Connect, NoSecretReachesTheLog) {
    char tmpl[] = "/tmp/gceconnlogXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log = dir + "/plugin.log";
    EvDebug::Configure(log, 5);
    const std::string secret = "TOPSECRETKEYMATERIAL-0123456789ABCDEF";  // 37 bytes: padded below
    std::string padded = secret + std::string(8 - secret.size() % 8, ' ');
    std::string wrapped = WrapSecret(padded);
    {
        Fixture f;
        ON_CALL(*f.bridge, Connect(_, _, _)).WillByDefault(Return(false));
        f.obj.Connect("url", wrapped + "|u@x", "password-xyz");
        f.obj.Connect("url", wrapped, "password-xyz");  // no separator: logged as withheld
    }
    EvDebug::Configure("", 1);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(log, text));
    EXPECT_NE(text.find("Connecting to Url=[url] User=[u@x]"), std::string::npos);
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(text.find(wrapped.substr(1, 32)), std::string::npos);
    EXPECT_EQ(text.find("password-xyz"), std::string::npos);
    CLuDirectory::RemoveRecursive(dir);
}
