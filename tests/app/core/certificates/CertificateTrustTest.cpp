// Server trust verdicts over a PKI made at test time; the test's root stands as the system's.
#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "tests/support/system/TestPKI.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class CertificateTrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new TestPKI(); }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    void SetUp() override {
        // OpenSSL's default trust store honours these: the system's roots are the test root.
        QFile roots(m_folder.filePath(QStringLiteral("roots.pem")));
        ASSERT_TRUE(roots.open(QIODevice::WriteOnly));
        roots.write(s_pki->root.pem().toUtf8());
        roots.close();
        qputenv("SSL_CERT_FILE", roots.fileName().toUtf8());
        qputenv("SSL_CERT_DIR", m_folder.filePath(QStringLiteral("no-dir")).toUtf8());
        CertificateTrustPrompts::clearRecorded();
    }
    void TearDown() override {
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        CertificateTrustPrompts::clearRecorded();
    }
    /// The chain as the engine passes it: the server's chain in PEM.
    static std::shared_ptr<Certificate> served(const TestIssued& leaf,
                                               bool withIntermediate = true) {
        return Certificate::withPEM(leaf.pem() +
                                    (withIntermediate ? s_pki->intermediate.pem() : QString()));
    }
    static const TestPKI& pki() { return *s_pki; }

    static TestPKI* s_pki;
    QTemporaryDir m_folder;
};
TestPKI* CertificateTrustTest::s_pki = nullptr;

const QString kHost = QStringLiteral("server.test");
const QString kApp = QStringLiteral("Ravelock Pathmoor");

TEST_F(CertificateTrustTest, VerdictsWithoutPrompt) {
    struct Case {
        const char* name;
        std::shared_ptr<Certificate> chain;
        QString host;
        CertificateTrustState expected;
    } const cases[] = {
        {"valid chain", served(pki().leaf), kHost, CertificateTrustState::trusted},
        {"host name case", served(pki().leaf), QStringLiteral("SERVER.test"),
         CertificateTrustState::trusted},
        {"intermediate missing", served(pki().leaf, false), kHost,
         CertificateTrustState::untrusted},
        {"wrong host", served(pki().leaf), QStringLiteral("other.test"),
         CertificateTrustState::untrusted},
        {"names another host", served(pki().otherHost), kHost, CertificateTrustState::untrusted},
        {"expired", served(pki().expired), kHost, CertificateTrustState::untrusted},
        {"self-signed", served(pki().selfSigned, false), kHost, CertificateTrustState::untrusted},
        {"unknown CA", Certificate::withPEM(pki().strangerLeaf.pem() + pki().strangerRoot.pem()),
         kHost, CertificateTrustState::untrusted},
        {"IP address server", served(pki().addressLeaf), QStringLiteral("127.0.0.1"),
         CertificateTrustState::trusted},
        {"IP address by name", served(pki().addressLeaf), QStringLiteral("localhost"),
         CertificateTrustState::untrusted},
        {"name for an address", served(pki().leaf), QStringLiteral("127.0.0.1"),
         CertificateTrustState::untrusted},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.chain) << c.name;
        EXPECT_EQ(c.chain->isTrustedBySystemForHostName(c.host, false, kApp), c.expected) << c.name;
        // A chain the system trusts shows no prompt whatever promptUser says.
        if (c.expected == CertificateTrustState::trusted) {
            EXPECT_EQ(c.chain->isTrustedBySystemForHostName(c.host, true, kApp), c.expected)
                << c.name;
        }
    }
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty());
}

TEST_F(CertificateTrustTest, ABadSignatureIsDeniedWithoutPrompt) {
    // The leaf claims the intermediate as issuer but the stranger root signed it.
    TestCertificateSpec spec;
    spec.subject = {{QStringLiteral("CN"), kHost}};
    spec.dnsNames = {kHost};
    TestIssued forger = pki().strangerRoot;
    TestIssued forged = TestPKI::issue(spec, &forger);
    X509_set_issuer_name(forged.certificate.get(),
                         X509_get_subject_name(pki().intermediate.certificate.get()));
    X509_sign(forged.certificate.get(), pki().strangerRoot.key.get(), EVP_sha256());
    const auto chain = Certificate::withPEM(forged.pem() + pki().intermediate.pem());
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::denied);
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty());
}

TEST_F(CertificateTrustTest, TheUserMayAcceptWhatTheSystemCannotDecide) {
    const auto selfSigned = served(pki().selfSigned, false);
    CertificateTrustPrompts::setNextAnswer(true);
    EXPECT_EQ(selfSigned->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::trusted);
    CertificateTrustPrompts::setNextAnswer(false);
    EXPECT_EQ(selfSigned->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::untrusted);
    // Nothing is remembered: the next call asks again (no answer queued, no presenter: not
    // Continue).
    EXPECT_EQ(selfSigned->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::untrusted);

    const auto shown = CertificateTrustPrompts::shown();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown.first().message,
              QStringLiteral(
                  "Ravelock Pathmoor can't verify the identity of the server \"server.test\"."));
    EXPECT_EQ(shown.first().informativeText,
              QStringLiteral(
                  "The certificate for this server is invalid. You might be connecting to a server "
                  "that is pretending to be \"server.test\", which could put your confidential "
                  "information at risk. Would you like to connect to the server anyway?"));
    ASSERT_EQ(shown.first().chain.size(), 1);

    // Wrong host and expiry are the user's to override too; without an application name nobody is
    // asked.
    CertificateTrustPrompts::setNextAnswer(true);
    EXPECT_EQ(served(pki().expired)->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::trusted);
    EXPECT_EQ(served(pki().otherHost)->isTrustedBySystemForHostName(kHost, true, QString()),
              CertificateTrustState::untrusted);
    EXPECT_EQ(CertificateTrustPrompts::shown().size(), 4);
}

TEST_F(CertificateTrustTest, AnAdditionalCAStandsBesideTheSystemsRoots) {
    const auto stranger = Certificate::withPEM(pki().strangerLeaf.pem());
    const auto strangerRoot = Certificate::withDER(pki().strangerRoot.der());
    EXPECT_EQ(stranger->isTrustedBySystemForHostName(kHost, false, kApp, strangerRoot),
              CertificateTrustState::trusted);
    EXPECT_EQ(served(pki().leaf)->isTrustedBySystemForHostName(kHost, false, kApp, strangerRoot),
              CertificateTrustState::trusted)
        << "the system's roots stay trusted";
}

TEST_F(CertificateTrustTest, EvaluationAgainstOneCA) {
    const auto intermediate = Certificate::withDER(pki().intermediate.der());
    const auto root = Certificate::withDER(pki().root.der());
    const auto strangerRoot = Certificate::withDER(pki().strangerRoot.der());
    const auto leaf = served(pki().leaf);
    EXPECT_EQ(leaf->isTrustedByCA(*root, kHost), CertificateTrustState::trusted);
    EXPECT_EQ(Certificate::withPEM(pki().leaf.pem())->isTrustedByCA(*intermediate, kHost),
              CertificateTrustState::trusted)
        << "an intermediate given as the CA is an anchor";
    EXPECT_EQ(leaf->isTrustedByCA(*strangerRoot, kHost), CertificateTrustState::untrusted)
        << "a chain ending at a system root but not at the CA";
    EXPECT_EQ(leaf->isTrustedByCA(*root, QString()), CertificateTrustState::trusted);
    EXPECT_EQ(served(pki().otherHost)->isTrustedByCA(*root, QString()),
              CertificateTrustState::trusted)
        << "without a host name no name is checked";
    EXPECT_EQ(leaf->isTrustedByCA(*strangerRoot, QString(), true, kApp),
              CertificateTrustState::untrusted);
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty()) << "no host name: never a prompt";
}

TEST_F(CertificateTrustTest, StatesFromIntegers) {
    EXPECT_EQ(certificateTrustStateFromInteger(0), CertificateTrustState::trusted);
    EXPECT_EQ(certificateTrustStateFromInteger(1), CertificateTrustState::denied);
    EXPECT_EQ(certificateTrustStateFromInteger(2), CertificateTrustState::untrusted);
    EXPECT_FALSE(certificateTrustStateFromInteger(3).has_value());
    EXPECT_FALSE(certificateTrustStateFromInteger(-1).has_value());
}

} // namespace
