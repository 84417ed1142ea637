/*
 * Checks certificates read from fixture files: conversion between PEM, DER and base64, the fields,
 * dates and key they report, and trust for a host name. load() parses a fixture and gives a null
 * pointer when the text is not usable, so the tests assert the pointer before following it. A
 * certificate owns the next one in its chain; writing the chain, comparing and releasing therefore
 * involve the linked certificates too, whereas copy() and hash() concern the first one alone.
 */
#include "framework/net/QFCertificate.h"

#include "framework/net/QFKey.h"
#include "framework/net/QFPEMBlock.h"
#include "tests/support/net/NetFixtures.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Reads PEM only; DER fixtures go through certificateWithData() or
// certificateWithCertificateFile().
std::shared_ptr<QFCertificate> load(const char* name) {
    return QFCertificate::certificateWithPEMString(NetFixtures::text(QString::fromLatin1(name)));
}

class QFCertificateTest : public ::testing::Test {
protected:
    // Fails at once when the fixture folder cannot be found, instead of letting each test fail on
    // a null certificate.
    void SetUp() override { ASSERT_FALSE(NetFixtures::folder().isEmpty()); }
};

TEST_F(QFCertificateTest, WritesPEMByteForByteAndReadsTheChainBack) {
    auto chain = load("server-chain.pem");
    ASSERT_TRUE(chain);
    ASSERT_TRUE(chain->chainedCertificate());
    const QByteArray der = chain->certificateAsDER();
    const QString pem = chain->certificateAsPEM();
    ASSERT_TRUE(pem.startsWith(QStringLiteral("-----BEGIN CERTIFICATE-----\n")));
    ASSERT_TRUE(pem.endsWith(QStringLiteral("\n-----END CERTIFICATE-----")));
    // Cuts off the marker lines: the BEGIN marker has 27 characters plus its line feed, which
    // makes 28, and the END marker has 25 plus the line feed before it, which makes 26.
    const QString body = pem.mid(28, pem.size() - 28 - 26);
    const QStringList lines = body.split(QStringLiteral("\r\n"));
    // The last line is left out because it holds the remainder and may be shorter than 64
    // characters.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines.at(i).size(), 64);
    }
    EXPECT_LE(lines.last().size(), 64);
    EXPECT_EQ(body.count(QLatin1Char('\n')),
              body.count(QStringLiteral("\r\n"))); // no bare line feeds
    EXPECT_EQ(QByteArray::fromBase64(lines.join(QString()).toLatin1()), der);

    const QString chainPEM = chain->certificatesAsPEM();
    EXPECT_EQ(chainPEM, chain->certificateAsPEM() + QLatin1Char('\n') +
                            chain->chainedCertificate()->certificateAsPEM());
    auto back = QFCertificate::certificateWithPEMString(chainPEM);
    ASSERT_TRUE(back);
    // Equality takes in the chain, so this also proves that the second certificate was read back.
    EXPECT_TRUE(back->isEqualToCertificate(chain.get()));
    EXPECT_EQ(back->certificatesAsDER().size(), 2);
    EXPECT_EQ(chain->certificatesAsBase64().first(), chain->certificateAsBase64());
}

TEST_F(QFCertificateTest, ReadsAnyLineEndsWhiteSpaceAndSurroundingText) {
    auto reference = load("server-chain.pem");
    ASSERT_TRUE(reference);
    QString text = reference->certificatesAsPEM();
    QString unix = text;
    // The written text mixes line ends: bare line feeds next to the markers and CR LF inside the
    // body. It is brought to plain line feeds first, because replacing "\n" directly would turn
    // the existing "\r\n" into "\r\r\n".
    unix.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString windows = unix;
    windows.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    QString spaced = unix;
    spaced.replace(QStringLiteral("\n"), QStringLiteral(" \n\t"));
    for (const QString& variant :
         {unix, windows, spaced,
          QStringLiteral("subject=x\n") + unix + QStringLiteral("\ntrailer")}) {
        auto read = QFCertificate::certificateWithPEMString(variant);
        ASSERT_TRUE(read) << variant.left(80).toStdString();
        EXPECT_TRUE(read->isEqualToCertificate(reference.get()));
    }
    // A character outside the alphabet is skipped also when it is not ASCII (a no-break space, a
    // letter or a line separator picked up by copying the text), in any block of the chain.
    for (const QChar stray : {QChar(0x00A0), QChar(0x00E9), QChar(0x2028)}) {
        // One stray character goes near the end of the last block and one into the first: 40
        // characters from the BEGIN marker is 12 characters into the body, after the 28 of the
        // marker line.
        QString strayText = unix;
        strayText.insert(strayText.lastIndexOf(QStringLiteral("-----END CERTIFICATE-----")) - 10,
                         stray);
        strayText.insert(strayText.indexOf(QStringLiteral("-----BEGIN CERTIFICATE-----")) + 40,
                         stray);
        auto read = QFCertificate::certificateWithPEMString(strayText);
        ASSERT_TRUE(read) << static_cast<int>(stray.unicode());
        EXPECT_TRUE(read->isEqualToCertificate(reference.get()));
    }
    // One bad block spoils the whole text.
    const QString bad =
        text + QStringLiteral("\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----");
    // "AAAA" is valid base64 for three zero bytes, so the added block decodes but holds no
    // certificate. The good blocks before it do not rescue the result.
    EXPECT_FALSE(QFCertificate::certificateWithPEMString(bad));
    EXPECT_FALSE(QFCertificate::certificateWithPEMString(QStringLiteral("no blocks")));
    EXPECT_FALSE(QFCertificate::certificateWithPEMString(QString()));
}

TEST_F(QFCertificateTest, DataIsPEMWhenItLooksLikeItElseDER) {
    auto fromDER =
        QFCertificate::certificateWithData(NetFixtures::read(QStringLiteral("client-rsa.der")));
    // The blank lines in front show that leading white space does not make PEM data pass for DER.
    auto fromPEM = QFCertificate::certificateWithData(
        "\n\n  \r\n" + NetFixtures::read(QStringLiteral("client-rsa.pem")));
    auto fromFile = QFCertificate::certificateWithCertificateFile(
        NetFixtures::path(QStringLiteral("client-rsa.der")));
    ASSERT_TRUE(fromDER && fromPEM && fromFile);
    EXPECT_TRUE(fromDER->isEqualToCertificate(fromPEM.get()));
    EXPECT_TRUE(fromFile->isEqualToCertificate(fromPEM.get()));
    EXPECT_FALSE(QFCertificate::certificateWithCertificateFile(
        NetFixtures::path(QStringLiteral("missing.der"))));
    EXPECT_FALSE(QFCertificate::certificateWithDERData("not a certificate"));
    auto fromBase64 =
        QFCertificate::certificateWithBase64EncodedData(fromDER->certificateAsBase64());
    ASSERT_TRUE(fromBase64);
    EXPECT_TRUE(fromBase64->isEqualToCertificate(fromDER.get()));
    EXPECT_FALSE(QFCertificate::certificateWithBase64EncodedData(QStringLiteral("!!!")));
}

TEST_F(QFCertificateTest, CopiesDropTheChain) {
    auto chain = load("server-chain.pem");
    ASSERT_TRUE(chain);
    // Two copies are needed because equality includes the chain: a copy differs from its original,
    // which still has one, but equals another copy.
    auto copy = chain->copy();
    auto second = chain->copy();
    EXPECT_FALSE(copy->isEqualToCertificate(chain.get()));
    EXPECT_TRUE(copy->isEqualToCertificate(second.get()));
    EXPECT_FALSE(copy->isEqualToCertificate(nullptr));
    // The hash does not depend on the chain, so it stays the same although the two certificates
    // compare as different.
    EXPECT_EQ(copy->hash(), chain->hash());
}

TEST_F(QFCertificateTest, AnswersFieldsAndDatesIn64Bits) {
    auto client = load("client-rsa.pem");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->commonName(), QStringLiteral("Pathmoor RSA Client"));
    EXPECT_EQ(client->emailAddress(), QStringLiteral("client@example.test"));
    EXPECT_FALSE(client->serialNumber().isEmpty());
    auto root = load("ca.pem");
    ASSERT_TRUE(root);
    const QVariantMap issuer = root->issuer();
    EXPECT_EQ(issuer.value(QStringLiteral("CountryName")).toString(), QStringLiteral("DE"));
    EXPECT_EQ(issuer.value(QStringLiteral("StateProvinceName")).toString(),
              QStringLiteral("Berlin"));
    EXPECT_EQ(issuer.value(QStringLiteral("LocalityName")).toString(), QStringLiteral("Berlin"));
    EXPECT_EQ(issuer.value(QStringLiteral("OrganizationName")).toString(),
              QStringLiteral("Pathmoor Test"));
    EXPECT_EQ(issuer.value(QStringLiteral("CommonName")).toString(),
              QStringLiteral("Pathmoor Test Root"));
    // A name field the certificate does not have is left out of the map rather than present with
    // an empty value.
    EXPECT_FALSE(issuer.contains(QStringLiteral("EmailAddress")));

    auto expired = load("expired.pem");
    auto farFuture = load("far-future.pem");
    ASSERT_TRUE(expired && farFuture);
    EXPECT_TRUE(expired->expired());
    EXPECT_EQ(expired->notValidBefore(), QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE(farFuture->expired());
    // This date is 253402300799 seconds after 1970, far beyond what a signed 32-bit count can
    // hold, which ends in 2038.
    EXPECT_EQ(farFuture->notValidAfter(),
              QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC));
    EXPECT_FALSE(client->expired());
}

TEST_F(QFCertificateTest, PublicKeyAndItsHash) {
    auto client = load("client-rsa.pem");
    ASSERT_TRUE(client);
    auto key = client->publicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->keyType(), 1);
    EXPECT_EQ(key->keyClass(), 1);
    EXPECT_EQ(key->keySize(), 2048);
    // The hash is SHA-1 of the subject public key bits: the SPKI's bit string without its
    // unused-bit count.
    const QByteArray spki =
        QFPEMBlock::decodeBody(NetFixtures::text(QStringLiteral("client-rsa-public.pem"))
                                   .section(QStringLiteral("-----"), 2, 2));
    // Splitting the PEM text at each "-----" gives an empty piece, the BEGIN label and then the
    // body, hence section 2 above. The parsed result has one field, the outer sequence.
    const QVariantList fields = QFKey::parseDERSequenceData(spki);
    ASSERT_EQ(fields.size(), 1);
    // The sequence holds the algorithm at index 0 and the key's bit string at index 1.
    const QByteArray bits = fields.first().toList().at(1).toByteArray();
    EXPECT_EQ(client->publicKeyHash(), QCryptographicHash::hash(bits, QCryptographicHash::Sha1));
}

TEST_F(QFCertificateTest, SystemTrustForAHostName) {
    // OpenSSL takes its default trusted certificates from the file named here, so the test root
    // counts as a system root. The variable is unset at the end so that it does not reach later
    // tests in the same process.
    qputenv("SSL_CERT_FILE", NetFixtures::path(QStringLiteral("ca.pem")).toLocal8Bit());
    auto chain = load("server-chain.pem");
    auto rogue = load("rogue-server.pem");
    auto leafAlone = load("server.pem");
    ASSERT_TRUE(chain && rogue && leafAlone);
    // 0 means trusted and 2 not trusted. The same chain gives both, depending on the host name, so
    // the name is checked along with the signatures.
    EXPECT_EQ(chain->isTrustedBySystemForHostName(QStringLiteral("localhost")), 0);
    EXPECT_EQ(chain->isTrustedBySystemForHostName(QStringLiteral("127.0.0.1")), 0); // its IP entry
    EXPECT_EQ(chain->isTrustedBySystemForHostName(QStringLiteral("127.0.0.2")), 2);
    EXPECT_EQ(chain->isTrustedBySystemForHostName(QStringLiteral("vpn.example.test")), 2);
    EXPECT_EQ(rogue->isTrustedBySystemForHostName(QStringLiteral("localhost")), 2);
    // This is asked for a name that the full chain is trusted for, so the difference lies in the
    // chained certificate that is absent here.
    EXPECT_EQ(leafAlone->isTrustedBySystemForHostName(QStringLiteral("localhost")), 2);
    qunsetenv("SSL_CERT_FILE");
}

TEST_F(QFCertificateTest, ALongChainIsReleasedWithoutRecursion) {
    auto leaf = load("client-rsa.pem");
    ASSERT_TRUE(leaf);
    {
        // Starts from a copy, so the long chain hangs on a certificate of its own and `leaf` stays
        // as it was loaded.
        auto head = leaf->copy();
        auto tail = head;
        // If each certificate released its successor from within its own destructor, 200000 nested
        // calls would use up the stack.
        for (int i = 0; i < 200000; ++i) {
            // Every link wraps the same underlying certificate, so building the chain needs no
            // parsing.
            auto next = std::make_shared<QFCertificate>(leaf->secCertificateRef());
            tail->setChainedCertificate(next);
            tail = next;
        }
    }
    // The check is getting here at all: the chain is released when the block above ends, and
    // running out of stack would crash the process.
    SUCCEED();
}

} // namespace
