// The certificate model against certificates the test makes: forms, facts, chains and matching.
#include "app/core/certificates/Certificate.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks the certificate model through its public functions: PEM, DER, base64 or a file goes in
// through the factories, and the tests read back bytes, names, fingerprints and chain links. Input
// that a factory cannot use gives an empty result, not a partial one. The suite shares one
// TestPKI, made before the first test and freed after the last, and the tests reach it through a
// const accessor. Expected bytes come from the DER of those issued certificates, so the
// comparisons need no stored sample files.
class CertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new TestPKI(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite; outside that span s_pki is null.
    static const TestPKI& pki() { return *s_pki; }
    static TestPKI* s_pki;
};
TestPKI* CertificateTest::s_pki = nullptr;

// Text outside the BEGIN and END lines is ignored, and blocks are linked in the order they stand:
// the first is the head, the second its chained certificate, which has none of its own here. One
// unreadable block must fail the whole import.
TEST_F(CertificateTest, PEMImportMakesTheChainInTextOrderOrNothing) {
    const QString twoBlocks = QStringLiteral("# a comment line\n") + pki().leaf.pem() +
                              QStringLiteral("between\r\n") + pki().intermediate.pem() +
                              QStringLiteral("trailing");
    const auto chain = Certificate::withPEM(twoBlocks);
    ASSERT_TRUE(chain);
    ASSERT_TRUE(chain->chainedCertificate());
    EXPECT_FALSE(chain->chainedCertificate()->chainedCertificate());
    EXPECT_EQ(chain->certificateChainAsDER(),
              (QList<QByteArray>{pki().leaf.der(), pki().intermediate.der()}));

    QString damaged = twoBlocks;
    const qsizetype second = damaged.lastIndexOf(QStringLiteral("-----BEGIN CERTIFICATE-----"));
    // Only the second block is damaged. The BEGIN line has 27 characters, so an offset of 40 lands
    // inside the base64 body. Putting 4 characters in place of 30 leaves the body 26 short, so the
    // decoded bytes no longer fill the length the DER declares.
    damaged.replace(second + 40, 30, QStringLiteral("AAAA"));
    EXPECT_FALSE(Certificate::withPEM(damaged)) << "no partial chain";
    EXPECT_FALSE(Certificate::withPEM(QStringLiteral("no block at all")));

    // CR LF line ends and stray blanks inside the body import like the clean form.
    QString messy = pki().leaf.pem();
    // The replacement also touches the line ends next to BEGIN and END, so the END line now starts
    // with a blank and must still be recognised.
    messy.replace(QStringLiteral("\n"), QStringLiteral(" \r\n "));
    const auto fromMessy = Certificate::withPEM(messy);
    ASSERT_TRUE(fromMessy);
    EXPECT_EQ(fromMessy->certificateAsDER(), pki().leaf.der());

    // A character outside the alphabet is skipped also when it is not ASCII (a no-break space
    // or a letter picked up by copying the text), in any block of the chain.
    for (const QChar stray : {QChar(0x00A0), QChar(0x00E9), QChar(0x2028)}) {
        QString strayText = twoBlocks;
        // This insert lands near the end of the last block, the next one 13 characters past the
        // BEGIN line of the first block. Each position is looked up afresh, so one insert cannot
        // misplace the other.
        strayText.insert(strayText.lastIndexOf(QStringLiteral("-----END CERTIFICATE-----")) - 10,
                         stray);
        strayText.insert(strayText.indexOf(QStringLiteral("-----BEGIN CERTIFICATE-----")) + 40,
                         stray);
        const auto fromStray = Certificate::withPEM(strayText);
        ASSERT_TRUE(fromStray) << static_cast<int>(stray.unicode());
        EXPECT_EQ(fromStray->certificateChainAsDER(),
                  (QList<QByteArray>{pki().leaf.der(), pki().intermediate.der()}));
    }
}

// withData decides between the two forms by the start of the trimmed input, while withPEMData
// searches the text for blocks. That is why the same bytes behind an extra line fail in the first
// and import in the second.
TEST_F(CertificateTest, DataPicksPEMOnlyWhenTheTrimmedTextBeginsWithTheHeader) {
    const QByteArray pem = pki().leaf.pem().toUtf8();
    EXPECT_TRUE(Certificate::withData(pki().leaf.der()));
    EXPECT_TRUE(Certificate::withData("\n\n  " + pem + "\n\n"));
    EXPECT_FALSE(Certificate::withData("another line\n" + pem)) << "read as DER";
    EXPECT_TRUE(Certificate::withPEMData("another line\n" + pem));
    // The bytes FF and FE cannot occur in UTF-8, so the input is refused although a complete block
    // follows them.
    EXPECT_FALSE(Certificate::withPEMData("\xff\xfe" + pem)) << "not UTF-8";
    EXPECT_FALSE(Certificate::withDER(pki().leaf.der() + QByteArray("x")))
        << "bytes after the certificate";
    EXPECT_FALSE(Certificate::withDER({}));
    EXPECT_FALSE(Certificate::withSecCertificate(nullptr));

    const QString base64 = QString::fromLatin1(pki().leaf.der().toBase64());
    QString spaced;
    for (qsizetype i = 0; i < base64.size(); i += 10) {
        // Groups of 10 do not line up with base64's groups of 4, so the blank, line feed and
        // asterisk fall inside a group and must be dropped before decoding, not treated as its
        // end.
        spaced += base64.mid(i, 10) + QStringLiteral(" \n*");
    }
    const auto decoded = Certificate::withBase64EncodedString(spaced);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->certificateAsDER(), pki().leaf.der());
    // Nothing is left once the characters outside the alphabet are dropped, and empty data is no
    // certificate.
    EXPECT_FALSE(Certificate::withBase64EncodedString(QStringLiteral("!!!")));

    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("leaf.pem")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pem);
    // Closing flushes the buffered bytes; without it withURL could read a file that is still
    // empty.
    file.close();
    EXPECT_TRUE(Certificate::withURL(QUrl::fromLocalFile(file.fileName())));
    EXPECT_FALSE(
        Certificate::withURL(QUrl::fromLocalFile(folder.filePath(QStringLiteral("missing")))));
}

TEST_F(CertificateTest, PEMExportUsesCRLFBetweenBase64LinesAndBareLineFeedsAround) {
    for (const TestIssued* issued : {&pki().leaf, &pki().root, &pki().addressLeaf}) {
        const auto certificate = Certificate::withDER(issued->der());
        ASSERT_TRUE(certificate);
        const QString pem = certificate->certificateAsPEM();
        EXPECT_TRUE(pem.startsWith(QStringLiteral("-----BEGIN CERTIFICATE-----\n")));
        EXPECT_TRUE(pem.endsWith(QStringLiteral("\n-----END CERTIFICATE-----")));
        // The BEGIN line with its line feed takes 28 characters and the line feed with the END
        // line takes 26, so the base64 body alone remains.
        const QString body = pem.mid(28, pem.size() - 28 - 26);
        const QStringList lines = body.split(QStringLiteral("\r\n"));
        // The last line is left out because it may be shorter: of lines of 64, 64 and 20
        // characters, only the first two must be full.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines.at(i).size(), 64);
        }
        // The split removed only CR LF pairs, so a bare line feed inside the body would still show
        // here.
        EXPECT_FALSE(lines.last().contains(QLatin1Char('\n')));
        EXPECT_LE(lines.last().size(), 64);
        EXPECT_FALSE(lines.last().isEmpty());
        EXPECT_EQ(QByteArray::fromBase64(lines.join(QString()).toLatin1()), issued->der());
        EXPECT_FALSE(certificate->certificateAsBase64().contains(QLatin1Char('\n')));
        EXPECT_FALSE(certificate->certificateAsBase64().contains(QLatin1Char('\r')));
    }

    const auto chain = Certificate::withPEM(pki().leaf.pem() + pki().intermediate.pem());
    ASSERT_TRUE(chain);
    // Two blocks have one seam, joined by a single line feed; a CR LF or a blank line there would
    // bring the count to 0.
    EXPECT_EQ(chain->certificateChainAsPEM().count(
                  QStringLiteral("-----END CERTIFICATE-----\n-----BEGIN")),
              1);
    EXPECT_EQ(chain->certificateChainAsBase64().size(), 2);
    const auto again = Certificate::withPEM(chain->certificateChainAsPEM());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isEqual(*chain));
}

// 48 bytes encode to exactly 64 base64 characters. A DER of 480 bytes must therefore give 10 full
// lines, not 10 full lines and an empty eleventh.
TEST_F(CertificateTest, PEMOfADERWhoseLengthIsAMultipleOf48HasNoEmptyLastLine) {
    // Search for a certificate whose DER is a whole number of 48-byte groups.
    for (int attempt = 0; attempt < 400; ++attempt) {
        TestCertificateSpec spec;
        // The name length runs from 1 to 40 and the serial grows from one digit to three, which
        // varies the DER length from one attempt to the next.
        spec.subject = {{QStringLiteral("CN"), QString(attempt % 40 + 1, QLatin1Char('x'))}};
        spec.serial = QByteArray::number(attempt);
        const TestIssued issued = TestPKI::issue(spec, nullptr);
        if (issued.der().size() % 48 != 0) {
            continue;
        }
        const QString pem = Certificate::withDER(issued.der())->certificateAsPEM();
        const QStringList lines = pem.mid(28, pem.size() - 28 - 26).split(QStringLiteral("\r\n"));
        EXPECT_EQ(lines.last().size(), 64);
        // An empty last line would put the CR LF of the line before it directly against the line
        // feed ahead of END.
        EXPECT_FALSE(pem.contains(QStringLiteral("\r\n\n")));
        return;
    }
    GTEST_SKIP() << "no certificate of such a length came up";
}

TEST_F(CertificateTest, FactsOfTheLeaf) {
    const auto leaf = Certificate::withDER(pki().leaf.der());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->commonName(), QStringLiteral("server.test"));
    EXPECT_EQ(leaf->description(), QStringLiteral("server.test"));
    // AB has its top bit set, so the DER integer needs the leading 00 to stay positive, and the
    // model keeps that byte.
    EXPECT_EQ(leaf->serialNumber(), QByteArray::fromHex("00AB0F"));
    EXPECT_EQ(leaf->serialNumberString(), QStringLiteral("00AB0F"));
    const auto subject = leaf->subjectName();
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->organizationName(), QStringLiteral("Pathmoor Tests"));
    // A repeated attribute keeps all its values, in order, under one key.
    EXPECT_EQ(subject->attributes().at(AttributeType::organizationalUnitName),
              (QStringList{QStringLiteral("VPN"), QStringLiteral("Edge")}));
    ASSERT_TRUE(leaf->issuerName());
    EXPECT_EQ(leaf->issuerName()->commonName(), QStringLiteral("Test Intermediate"));

    const QByteArray der = pki().leaf.der();
    EXPECT_EQ(leaf->sha1Fingerprint(),
              QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex())
                  .toUpper());
    EXPECT_EQ(leaf->sha1Fingerprint().size(), 40);
    EXPECT_EQ(leaf->sha256Fingerprint().size(), 64);
    EXPECT_TRUE(leaf->matchesFingerprint(leaf->sha1Fingerprint()));
    EXPECT_TRUE(leaf->matchesFingerprint(leaf->sha256Fingerprint()));
    // Matching is exact: upper-case hex without separators. The lower-case and the colon forms of
    // the same digest are both refused.
    EXPECT_FALSE(leaf->matchesFingerprint(leaf->sha1Fingerprint().toLower()));
    QString colons = leaf->sha1Fingerprint();
    // Working from the end keeps the positions still to come unshifted. For 40 characters i runs
    // 38, 36 and so on down to 2, giving 19 colons.
    for (qsizetype i = colons.size() - 2; i > 0; i -= 2) {
        colons.insert(i, QLatin1Char(':'));
    }
    EXPECT_FALSE(leaf->matchesFingerprint(colons));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_LT(leaf->notValidBefore(), now);
    EXPECT_GT(leaf->notValidAfter(), now);
    EXPECT_FALSE(leaf->expired());
    const auto expired = Certificate::withDER(pki().expired.der());
    EXPECT_TRUE(expired->expired());

    TestCertificateSpec justEnded;
    justEnded.subject = {{QStringLiteral("CN"), QStringLiteral("a")}};
    justEnded.notAfter = -1;
    EXPECT_TRUE(Certificate::withDER(TestPKI::issue(justEnded, nullptr).der())->expired());
    EXPECT_FALSE(leaf->publicKeyHash().isEmpty());
}

TEST_F(CertificateTest, SerialIsTheContentOfTheDERInteger) {
    struct Case {
        const char* serial;
        const char* text;
    } const cases[] = {{"7F", "7F"},
                       {"80AB0F", "0080AB0F"},
                       {"0102030405060708090A0B0C0D0E0F10", "0102030405060708090A0B0C0D0E0F10"}};
    for (const Case& c : cases) {
        TestCertificateSpec spec;
        spec.subject = {{QStringLiteral("CN"), QStringLiteral("serial")}};
        spec.serial = QByteArray::fromHex(c.serial);
        const auto certificate = Certificate::withDER(TestPKI::issue(spec, nullptr).der());
        ASSERT_TRUE(certificate);
        EXPECT_EQ(certificate->serialNumberString(), QString::fromLatin1(c.text)) << c.serial;
    }
}

TEST_F(CertificateTest, EqualityComparesWholeChains) {
    const auto leaf = Certificate::withDER(pki().leaf.der());
    const auto copy = Certificate::withCopiedSecCertificate(leaf->secCertificate().get());
    ASSERT_TRUE(copy);
    // The copy has a handle of its own, so the equality below can rest only on content, not on the
    // pointer.
    EXPECT_NE(copy->secCertificate().get(), leaf->secCertificate().get());
    EXPECT_TRUE(leaf->isEqual(*copy));
    EXPECT_TRUE(Certificate::areEqual(leaf, copy));
    const auto chained = Certificate::withPEM(pki().leaf.pem() + pki().intermediate.pem());
    // Both begin with the same leaf, but one has a chained certificate, and that is enough to make
    // them unequal.
    EXPECT_FALSE(leaf->isEqual(*chained));
    // Two nulls do not count as equal, so callers cannot read a true result as "the same or both
    // absent".
    EXPECT_FALSE(Certificate::areEqual(nullptr, nullptr));
    EXPECT_FALSE(Certificate::areEqual(leaf, nullptr));
    const auto wrapped = Certificate::withSecCertificate(leaf->secCertificate());
    EXPECT_EQ(wrapped->secCertificate().get(), leaf->secCertificate().get()) << "the very handle";
}

TEST_F(CertificateTest, KeyedFormRoundTripsAndRefusesBadInput) {
    const auto chain = Certificate::withPEM(pki().leaf.pem() + pki().intermediate.pem());
    const QVariantMap keyed = chain->encode();
    EXPECT_EQ(keyed.keys(), QStringList{QStringLiteral("pemData")});
    const auto decoded = Certificate::fromDecoder(keyed);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(decoded.value()->isEqual(*chain));
    // Three kinds of bad input are refused: the key missing, a number in place of text, and text
    // that holds no certificate.
    EXPECT_FALSE(Certificate::fromDecoder({}).ok());
    EXPECT_FALSE(Certificate::fromDecoder({{QStringLiteral("pemData"), 5}}).ok());
    EXPECT_FALSE(
        Certificate::fromDecoder({{QStringLiteral("pemData"), QStringLiteral("junk")}}).ok());
}

TEST_F(CertificateTest, MatchingBySubjectIssuerAndFingerprintKeepsOrder) {
    const QList<std::shared_ptr<Certificate>> all{Certificate::withDER(pki().root.der()),
                                                  Certificate::withDER(pki().leaf.der()),
                                                  Certificate::withDER(pki().otherHost.der()),
                                                  Certificate::withDER(pki().intermediate.der())};
    const auto testNames = DistinguishedName::withString(QStringLiteral("CN=*.test"));
    // The star is a wildcard. Pointers are compared, so the results must be the very objects from
    // the list, in list order: leaf at 1, then otherHost at 2.
    EXPECT_EQ(Certificate::certificatesMatchingSubject(all, *testNames),
              (QList{all.at(1), all.at(2)}));
    const auto byIntermediate = DistinguishedName::withString(QStringLiteral("CN=Test Inter*"));
    EXPECT_EQ(Certificate::certificatesMatchingIssuer(all, *byIntermediate),
              (QList{all.at(1), all.at(2)}));
    EXPECT_EQ(Certificate::certificatesMatchingFingerprint(all, all.at(3)->sha256Fingerprint()),
              QList{all.at(3)});
}

TEST_F(CertificateTest, ALongChainIsReleasedWithoutDeepRecursion) {
    const auto leaf = Certificate::withDER(pki().leaf.der());
    auto head = leaf;
    for (int i = 0; i < 200000; ++i) {
        // Every link needs its own object, because chaining one object to itself would form an
        // ownership cycle. They all share one X509 handle, which keeps 200000 links cheap.
        auto next = Certificate::withSecCertificate(leaf->secCertificate());
        next->setChainedCertificate(head);
        head = next;
    }
    // Each link owns the next, so plain nested destructors would go one level deeper per link. The
    // first leaf survives, since the local variable still holds it.
    head.reset(); // must not overflow the stack
    SUCCEED();
}

} // namespace
