#include "framework/net/QFIdentity.h"

#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFKey.h"
#include "framework/net/QFKeyRegistry.h"
#include "tests/support/net/NetFixtures.h"

#include <gtest/gtest.h>

namespace {

class QFIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(NetFixtures::folder().isEmpty());
        m_keysBefore = QFKeyRegistry::shared().keyCount();
    }
    void TearDown() override { EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore); }

    static QString rsaIdentityPEM() {
        return NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem")) +
               NetFixtures::text(QStringLiteral("client-rsa-chain.pem"));
    }

    int m_keysBefore = 0;
};

TEST_F(QFIdentityTest, PEMRoundTripInEitherBlockOrder) {
    auto identity = QFIdentity::identityWithPEMString(rsaIdentityPEM());
    ASSERT_TRUE(identity);
    const QString pem = identity->identityAsPEM();
    EXPECT_TRUE(pem.startsWith(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\n")));
    EXPECT_TRUE(
        pem.contains(QStringLiteral("-----END RSA PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----")));
    EXPECT_TRUE(pem.endsWith(QStringLiteral("-----END CERTIFICATE-----")));
    EXPECT_EQ(pem.count(QStringLiteral("BEGIN CERTIFICATE")), 2);

    auto back = QFIdentity::identityWithPEMString(pem);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->certificate()->isEqualToCertificate(identity->certificate().get()));
    EXPECT_EQ(back->key()->keyType(), 1);
    EXPECT_EQ(back->key()->keyClass(), 2);

    const QString certificatesFirst = NetFixtures::text(QStringLiteral("client-rsa-chain.pem")) +
                                      NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem"));
    auto reordered = QFIdentity::identityWithPEMString(certificatesFirst);
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->identityAsPEM(), pem);

    EXPECT_FALSE(QFIdentity::identityWithPEMString(
        NetFixtures::text(QStringLiteral("client-rsa-chain.pem"))));
    EXPECT_FALSE(QFIdentity::identityWithPEMString(
        NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem"))));
    EXPECT_FALSE(QFIdentity::identityWithPEMData(QByteArray("\xff\xfe", 2)));
}

TEST_F(QFIdentityTest, TheKeyStaysInTheRegistryOnlyAsLongAsAsked) {
    auto identity = QFIdentity::identityWithPEMString(rsaIdentityPEM());
    ASSERT_TRUE(identity);
    QFSharedPlatformIdentity platform = identity->secIdentityRef();
    ASSERT_TRUE(platform);
    EXPECT_EQ(X509_check_private_key(platform->certificate.get(), platform->privateKey.get()), 1);
    EXPECT_TRUE(identity->addedToKeychain());
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore);
    EXPECT_EQ(identity->secIdentityRef(), platform); // made once

    auto kept = QFIdentity::identityWithPEMString(rsaIdentityPEM());
    kept->setAutoRemoveFromKeychain(false);
    ASSERT_TRUE(kept->secIdentityRef());
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore + 1);
    EXPECT_TRUE(kept->inKeychain());

    // A second identity of the same certificate and key finds the pairing without adding.
    auto twin = QFIdentity::identityWithCertificate(kept->certificate(), kept->key());
    ASSERT_TRUE(twin->secIdentityRef());
    EXPECT_FALSE(twin->addedToKeychain());
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore + 1);

    EXPECT_TRUE(kept->removeFromKeychain());
    EXPECT_FALSE(kept->inKeychain());
    EXPECT_TRUE(kept->removeFromKeychain()); // not there: nothing to do
}

TEST_F(QFIdentityTest, AKeyThatDoesNotPairLeavesNothingBehind) {
    QStringList systemLog;
    QFLog::setSink([&systemLog](QFLog::Level, const QString&, const QString& text) {
        systemLog.append(text);
    });
    auto mismatched =
        QFIdentity::identityWithPEMString(NetFixtures::text(QStringLiteral("client-ec-sec1.pem")) +
                                          NetFixtures::text(QStringLiteral("client-rsa.pem")));
    ASSERT_TRUE(mismatched);
    mismatched->setAutoRemoveFromKeychain(false); // even so, a failed pairing removes its key
    EXPECT_FALSE(mismatched->secIdentityRef());
    EXPECT_FALSE(mismatched->inKeychain());
    EXPECT_FALSE(mismatched->saveToKeychain());
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), m_keysBefore);
    QFLog::setSink({});
    ASSERT_FALSE(systemLog.isEmpty());
    EXPECT_TRUE(systemLog.first().startsWith(QStringLiteral("Identity creation error: ")));
}

TEST_F(QFIdentityTest, SavedIdentitiesAreFoundBySerialNumber) {
    auto identity =
        QFIdentity::identityWithPEMString(NetFixtures::text(QStringLiteral("client-ec.pem")) +
                                          NetFixtures::text(QStringLiteral("client-ec-enc.pem")));
    ASSERT_TRUE(identity);
    const int identitiesBefore = QFKeyRegistry::shared().identityCount();
    EXPECT_FALSE(identity->inKeychain());
    EXPECT_TRUE(identity->saveToKeychain());
    EXPECT_TRUE(identity->inKeychain());
    EXPECT_EQ(QFKeyRegistry::shared().identityCount(), identitiesBefore + 1);
    auto fromPlatform = QFIdentity::identityWithSecIdentityRef(identity->secIdentityRef());
    ASSERT_TRUE(fromPlatform);
    EXPECT_TRUE(fromPlatform->certificate()->isEqualToCertificate(identity->certificate().get()));
    EXPECT_EQ(fromPlatform->key()->keyType(), 9);
    EXPECT_TRUE(identity->removeFromKeychain());
    EXPECT_FALSE(identity->inKeychain());
    EXPECT_EQ(QFKeyRegistry::shared().identityCount(), identitiesBefore);
}

} // namespace
