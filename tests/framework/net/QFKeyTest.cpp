#include "framework/net/QFKey.h"

#include "framework/net/QFCertificate.h"
#include "framework/net/QFKeyRegistry.h"
#include "framework/net/QFPEMBlock.h"
#include "tests/support/TestNames.h"
#include "tests/support/net/NetFixtures.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>

namespace {

/// The decoded body of the first PEM block of a fixture.
QByteArray pemBody(const QString& name) {
    static const QRegularExpression block(QStringLiteral("-----BEGIN [^-]+-----(.*?)-----END"),
                                          QRegularExpression::DotMatchesEverythingOption);
    return QFPEMBlock::decodeBody(block.match(NetFixtures::text(name)).captured(1));
}

QFSharedX509 certificateOf(const QString& name) {
    auto certificate = QFCertificate::certificateWithPEMString(NetFixtures::text(name));
    return certificate ? certificate->secCertificateRef() : QFSharedX509();
}

struct KeyCase {
    const char* file;
    int type;
    int keyClass;
    qint64 bits;
    const char* certificate; // the certificate the key belongs to
};

class QFKeyImport : public ::testing::TestWithParam<KeyCase> {};

TEST_P(QFKeyImport, ReadsTypeClassAndTheKeyOfItsCertificate) {
    const KeyCase c = GetParam();
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    auto key = QFKey::keyWithPEMString(NetFixtures::text(QString::fromLatin1(c.file)));
    ASSERT_TRUE(key) << c.file;
    EXPECT_EQ(key->keyType(), c.type);
    EXPECT_EQ(key->keyClass(), c.keyClass);
    EXPECT_EQ(key->keySize(), c.bits);
    QFSharedX509 certificate = certificateOf(QString::fromLatin1(c.certificate));
    ASSERT_TRUE(certificate);
    if (c.keyClass == 2) {
        EXPECT_EQ(X509_check_private_key(certificate.get(), key->secKeyRef().get()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key->secKeyRef().get()), 1);
    }
    // What it writes, it reads back as the same key.
    const QString pem = key->keyAsPEM();
    auto again = QFKey::keyWithPEMString(pem);
    ASSERT_TRUE(again) << pem.toStdString();
    EXPECT_EQ(EVP_PKEY_eq(again->secKeyRef().get(), key->secKeyRef().get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, QFKeyImport,
    ::testing::Values(KeyCase{"client-rsa-pkcs1.pem", 1, 2, 2048, "client-rsa.pem"},
                      KeyCase{"client-rsa-pkcs8.pem", 1, 2, 2048, "client-rsa.pem"},
                      KeyCase{"client-rsa-enc.pem", 1, 2, 2048, "client-rsa.pem"},
                      KeyCase{"client-rsa-public.pem", 1, 1, 2048, "client-rsa.pem"},
                      KeyCase{"client-rsa-public-pkcs1.pem", 1, 1, 2048, "client-rsa.pem"},
                      KeyCase{"client-ec-sec1.pem", 9, 2, 256, "client-ec.pem"},
                      KeyCase{"client-ec-pkcs8.pem", 9, 2, 256, "client-ec.pem"},
                      KeyCase{"client-ec-enc.pem", 9, 2, 256, "client-ec.pem"},
                      KeyCase{"client-ec-public.pem", 9, 1, 256, "client-ec.pem"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
        return testNameFromText(info.param.file, info.index);
    });

TEST(QFKey, RawDataIsTheImportedBodyWithTheZeroByteOnlyWhereNothingUnwrappedIt) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    const QByteArray pkcs1 = pemBody(QStringLiteral("client-rsa-pkcs1.pem"));

    auto traditional =
        QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem")));
    ASSERT_TRUE(traditional);
    EXPECT_EQ(traditional->rawData(), pkcs1 + QByteArray(1, '\0'));
    EXPECT_EQ(traditional->keyAsPEM(),
              QFPEMBlock::encode(QStringLiteral("RSA PRIVATE KEY"), pkcs1 + QByteArray(1, '\0')));

    for (const char* file : {"client-rsa-pkcs8.pem", "client-rsa-enc.pem"}) {
        auto unwrapped = QFKey::keyWithPEMString(NetFixtures::text(QString::fromLatin1(file)));
        ASSERT_TRUE(unwrapped) << file;
        EXPECT_EQ(unwrapped->rawData(), pkcs1) << file;
    }

    auto spki = QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-rsa-public.pem")));
    ASSERT_TRUE(spki);
    EXPECT_EQ(spki->rawData(),
              pemBody(QStringLiteral("client-rsa-public.pem")) + QByteArray(1, '\0'));
    EXPECT_TRUE(spki->keyAsPEM().startsWith(QStringLiteral("-----BEGIN RSA PUBLIC KEY-----\n")));
}

TEST(QFKey, RefusesOtherPassphrasesSchemesAndLabels) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    EXPECT_FALSE(
        QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-rsa-enc-otherpass.pem"))));
    EXPECT_FALSE(
        QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-rsa-enc-aes.pem"))));
    const QString body = QFPEMBlock::base64Line(pemBody(QStringLiteral("client-rsa-public.pem")));
    EXPECT_FALSE(QFKey::keyWithPEMString(QStringLiteral("-----BEGIN ENCRYPTED PUBLIC KEY-----\n") +
                                         body + QStringLiteral("\n-----END PUBLIC KEY-----")));
    EXPECT_FALSE(QFKey::keyWithPEMString(QStringLiteral("-----BEGIN FOO PRIVATE KEY-----\n") +
                                         body + QStringLiteral("\n-----END FOO PRIVATE KEY-----")));
    EXPECT_FALSE(QFKey::keyWithPEMString(QString()));
    EXPECT_FALSE(QFKey::keyWithPEMString(QStringLiteral("no key here")));
}

TEST(QFKey, TakesTheFirstKeyBlockAfterACertificate) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    const QString text = NetFixtures::text(QStringLiteral("client-ec.pem")) +
                         NetFixtures::text(QStringLiteral("client-ec-pkcs8.pem")) +
                         NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem"));
    auto key = QFKey::keyWithPEMString(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->keyType(), 9);
}

TEST(QFKey, ExportsAKeyWithoutImportBytesThroughTheWrappedForm) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    auto imported =
        QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-ec-pkcs8.pem")));
    ASSERT_TRUE(imported);
    const int before = QFKeyRegistry::shared().keyCount();
    auto privateKey = QFKey::keyWithSecKeyRef(imported->secKeyRef());
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(QFKeyRegistry::shared().keyCount(), before); // attributes read, nothing left behind
    EXPECT_EQ(privateKey->keyType(), 9);
    EXPECT_EQ(privateKey->keyClass(), 2);
    EXPECT_TRUE(privateKey->rawData().isNull());
    auto back = QFKey::keyWithPEMString(privateKey->keyAsPEM());
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back->secKeyRef().get(), imported->secKeyRef().get()), 1);

    auto certificate = QFCertificate::certificateWithPEMString(
        NetFixtures::text(QStringLiteral("client-rsa.pem")));
    ASSERT_TRUE(certificate);
    auto publicKey = certificate->publicKey();
    ASSERT_TRUE(publicKey);
    EXPECT_EQ(publicKey->keyClass(), 1);
    EXPECT_TRUE(publicKey->keyAsPEM().startsWith(QStringLiteral("-----BEGIN RSA PUBLIC KEY-----")));
    auto publicBack = QFKey::keyWithPEMString(publicKey->keyAsPEM());
    ASSERT_TRUE(publicBack);
    EXPECT_EQ(EVP_PKEY_eq(publicBack->secKeyRef().get(), publicKey->secKeyRef().get()), 1);
}

TEST(QFKey, RegistrySaveAndRemove) {
    ASSERT_FALSE(NetFixtures::folder().isEmpty());
    auto key = QFKey::keyWithPEMString(NetFixtures::text(QStringLiteral("client-rsa-pkcs1.pem")));
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->inKeychain());
    EXPECT_TRUE(key->saveToKeychain());
    EXPECT_TRUE(key->inKeychain());
    EXPECT_TRUE(key->saveToKeychain()); // already there
    EXPECT_TRUE(key->removeFromKeychain());
    EXPECT_FALSE(key->inKeychain());
    EXPECT_TRUE(key->removeFromKeychain()); // not there
    QFKey empty;
    EXPECT_FALSE(empty.saveToKeychain());
    EXPECT_FALSE(empty.removeFromKeychain());
    EXPECT_EQ(empty.keySize(), -1);
    EXPECT_TRUE(empty.keyAsPEM().isNull());
}

TEST(QFKeyDER, ReadsFieldsAndRejectsWhatItCannotBound) {
    QFKey::DERHeader header;
    quint32 length = 0;
    struct Case {
        QByteArray bytes;
        QVariant value;
    };
    const QList<Case> cases = {
        {QByteArray::fromHex("020180"), QVariant(-128)},
        {QByteArray::fromHex("0203010001"), QVariant(65537)},
        {QByteArray::fromHex("02050100000000"), QVariant(QByteArray::fromHex("0100000000"))},
        {QByteArray::fromHex("030200ff"), QVariant(QByteArray::fromHex("ff"))},
        {QByteArray::fromHex("0302080f"), QVariant()}, // unused bits > 7
        {QByteArray::fromHex("06092a864886f70d010101"),
         QVariant(QStringLiteral("1.2.840.113549.1.1.1"))},
        {QByteArray::fromHex("06022a86"), QVariant()}, // arc cut off
        {QByteArray::fromHex("06032a8648"), QVariant(QStringLiteral("1.2.840"))},
        {QByteArray::fromHex("0c03616263"), QVariant(QStringLiteral("abc"))},
        {QByteArray::fromHex("1302c3a9"), QVariant(QByteArray::fromHex("c3a9"))}, // not ASCII
        {QByteArray::fromHex("3000"), QVariant()},                                // empty content
        {QByteArray::fromHex("3080020100"), QVariant()},     // indefinite length
        {QByteArray::fromHex("30850000000001"), QVariant()}, // 5 length bytes
        {QByteArray::fromHex("3084ffffffff00"), QVariant()}, // beyond the data
        {QByteArray::fromHex("1f0100"), QVariant()},         // high tag number
        {QByteArray::fromHex("04"), QVariant()},
    };
    for (const Case& c : cases) {
        const QVariant value = QFKey::parseNextDERField(c.bytes, &header, &length);
        EXPECT_EQ(value, c.value) << c.bytes.toHex().toStdString();
    }
    EXPECT_EQ(QFKey::parseNextDERField(QByteArray::fromHex("0481800102"), &header, &length),
              QVariant());
    const QByteArray longForm = QByteArray::fromHex("048180") + QByteArray(128, 'x');
    EXPECT_EQ(QFKey::parseNextDERField(longForm, &header, &length).toByteArray().size(), 128);
    EXPECT_EQ(length, 131u);
    EXPECT_TRUE(header.longForm);
    EXPECT_EQ(header.lengthBits, 1);

    const QVariantList fields = QFKey::parseDERSequenceData(QByteArray::fromHex("3006020101020102"
                                                                                "0401aa"
                                                                                "3000"));
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields.at(0).toList(), (QVariantList{1, 2}));
    EXPECT_EQ(fields.at(1).toByteArray(), QByteArray::fromHex("aa"));
    EXPECT_EQ(QFKey::oidToKeyType(QStringLiteral("1.2.840.10045.2.1")), 9);
    EXPECT_EQ(QFKey::oidToKeyType(QStringLiteral("1.2.3")), 0);
}

TEST(QFKeyDER, DerivesKeysLikeRFC6070) {
    EXPECT_EQ(QFKey::keyForPassword("password", "salt", 20, 2, 1).toHex(),
              QByteArray("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));
    EXPECT_TRUE(QFKey::keyForPassword("password", "salt", 20, 2, 2).isNull());
    EXPECT_TRUE(QFKey::keyForPassword("password", "salt", 20, 0, 1).isNull());
    EXPECT_TRUE(QFKey::DES3DecryptData(QByteArray(16, 'x'), QByteArray(7, 'i'), QByteArray(24, 'k'))
                    .isNull());
}

} // namespace
