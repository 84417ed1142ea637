// Server trust verdicts over a PKI made at test time; the test's root stands as the system's.
#include "app/core/certificates/Certificate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "framework/core/QFLog.h"
#include "tests/support/system/signing/TestPKI.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <mutex>

namespace {

// Checks the verdicts of isTrustedBySystemForHostName and isTrustedByCA: trusted, untrusted or
// denied. Before each test SetUp writes the test root to a file and points OpenSSL's environment
// variables at it, so the machine's own roots play no part. Prompts are recorded instead of merely
// answered, and tests queue an answer first and count the prompts afterwards. The prompt record,
// the log sink and the environment belong to the whole process, so TearDown resets them; the PKI
// is shared by the suite, while the folder and log list are new for each test.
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
        // A path that does not exist, so no certificate directory of the machine can add further
        // roots.
        qputenv("SSL_CERT_DIR", m_folder.filePath(QStringLiteral("no-dir")).toUtf8());
        CertificateTrustPrompts::clearRecorded();
        // Set for every test, since one test switches recording off and TearDown does not switch
        // it back on.
        CertificateTrustPrompts::setRecording(true);
    }
    void TearDown() override {
        // The sink from recordLog captures this fixture, so it must be gone before the fixture is
        // destroyed.
        QFLog::setSink({});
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

    /// The system's roots: the test root, marked as rejected for servers when asked.
    void useRoot(bool rejectedForServers) {
        QFile roots(m_folder.filePath(QStringLiteral("roots.pem")));
        ASSERT_TRUE(roots.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!rejectedForServers) {
            roots.write(s_pki->root.pem().toUtf8());
            return;
        }
        // A trust store's own marking travels as a TRUSTED CERTIFICATE block.
        QFX509Ptr marked(X509_dup(s_pki->root.certificate.get()));
        X509_add1_reject_object(marked.get(), OBJ_nid2obj(NID_server_auth));
        QFBIOPtr bio(BIO_new(BIO_s_mem()));
        // The AUX form is needed here: the plain X509 writer leaves out the trust settings, and
        // the root would load as an ordinary one.
        PEM_write_bio_X509_AUX(bio.get(), marked.get());
        char* data = nullptr;
        // data points into memory the BIO owns: it is not freed here and must be written out
        // before bio goes out of scope.
        const long size = BIO_get_mem_data(bio.get(), &data);
        roots.write(data, size);
    }

    void recordLog() {
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            // The lock lets log lines arrive from a thread other than the one that calls takeLog.
            std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    QStringList takeLog() {
        std::scoped_lock lock(m_logLock);
        // Hands over the lines and empties the list in one step under the lock, so no line is lost
        // or returned twice.
        return std::exchange(m_log, {});
    }

    static TestPKI* s_pki;
    QTemporaryDir m_folder;
    std::mutex m_logLock; // guards m_log
    QStringList m_log;
};
TestPKI* CertificateTrustTest::s_pki = nullptr;

const QString kHost = QStringLiteral("server.test");
const QString kApp = QStringLiteral("Ravelock Pathmoor");

// Each row changes one thing about a good connection. With the intermediate missing there is no
// path from the leaf to the root; an address certificate does not cover "localhost", nor does a
// name certificate cover 127.0.0.1.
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
        // promptUser is false here, so an untrusted verdict comes back directly without asking
        // anyone.
        EXPECT_EQ(c.chain->isTrustedBySystemForHostName(c.host, false, kApp), c.expected) << c.name;
        // A chain the system trusts shows no prompt whatever promptUser says.
        if (c.expected == CertificateTrustState::trusted) {
            EXPECT_EQ(c.chain->isTrustedBySystemForHostName(c.host, true, kApp), c.expected)
                << c.name;
        }
    }
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty());
}

TEST_F(CertificateTrustTest, HostNamesWeakCryptoAndPurposesDecideTheVerdict) {
    TestCertificateSpec ca;
    ca.subject = {{QStringLiteral("CN"), QStringLiteral("RSA Test CA")}};
    ca.isCA = true;
    ca.rsaBits = 2048;
    const TestIssued rsaCA = TestPKI::issue(ca, &pki().intermediate);
    // The same specification is used again with only the key size changed, so the two CAs differ
    // in strength and not in name or issuer.
    ca.rsaBits = 1024;
    const TestIssued weakCA = TestPKI::issue(ca, &pki().intermediate);
    TestCertificateSpec server;
    server.subject = {{QStringLiteral("CN"), kHost}};
    server.dnsNames = {kHost};
    // Issues a server leaf under the given CA and returns it with the certificates needed to reach
    // the root. The CA is compared by address, so pass pki().intermediate itself: a copy would put
    // the intermediate into the chain twice.
    const auto leafUnder = [&](const TestIssued& issuer, int rsaBits, const char* digest) {
        TestCertificateSpec spec = server;
        spec.rsaBits = rsaBits;
        spec.digest = digest;
        const TestIssued leaf = TestPKI::issue(spec, &issuer);
        return Certificate::withPEM(
            leaf.pem() + issuer.pem() +
            (&issuer == &pki().intermediate ? QString() : pki().intermediate.pem()));
    };
    // Read as a C string, this would end at the NUL and become "server.test", which the leaf does
    // match. The verdict must rest on the full length of the name.
    const QString withNul = kHost + QChar(0) + QStringLiteral(".evil.test");
    const QString addressWithNul = QStringLiteral("127.0.0.1") + QChar(0) + QStringLiteral("x");

    struct Case {
        const char* name;
        std::shared_ptr<Certificate> chain;
        QString host;
        bool rootRejectedForServers;
        CertificateTrustState expected;
        const char* logSays; ///< a part of the log line that says why; null for `trusted`
    } const cases[] = {
        {"EC chain", served(pki().leaf), kHost, false, CertificateTrustState::trusted, nullptr},
        {"RSA-2048, SHA-256", leafUnder(rsaCA, 2048, "SHA256"), kHost, false,
         CertificateTrustState::trusted, nullptr},
        {"address", served(pki().addressLeaf), QStringLiteral("127.0.0.1"), false,
         CertificateTrustState::trusted, nullptr},
        {"NUL inside the name", served(pki().leaf), withNul, false,
         CertificateTrustState::untrusted, "NUL"},
        {"NUL at the end of the name", served(pki().leaf), kHost + QChar(0), false,
         CertificateTrustState::untrusted, "NUL"},
        {"NUL after an address", served(pki().addressLeaf), addressWithNul, false,
         CertificateTrustState::untrusted, "NUL"},
        {"empty name", served(pki().leaf), QStringLiteral(""), false,
         CertificateTrustState::untrusted, "no host name"},
        {"no name", served(pki().leaf), QString(), false, CertificateTrustState::untrusted,
         "no host name"},
        {"RSA-512 leaf", leafUnder(pki().intermediate, 512, "SHA256"), kHost, false,
         CertificateTrustState::untrusted, "key too weak"},
        {"RSA-1024 leaf", leafUnder(pki().intermediate, 1024, "SHA256"), kHost, false,
         CertificateTrustState::untrusted, "key too weak"},
        {"RSA-1024 CA", leafUnder(weakCA, 0, "SHA256"), kHost, false,
         CertificateTrustState::untrusted, "key too weak"},
        {"SHA-1 signature", leafUnder(rsaCA, 2048, "SHA1"), kHost, false,
         CertificateTrustState::untrusted, "too weak"},
        {"MD5 signature", leafUnder(rsaCA, 2048, "MD5"), kHost, false,
         CertificateTrustState::untrusted, "too weak"},
        {"root rejected for servers", served(pki().leaf), kHost, true,
         CertificateTrustState::denied, "rejected"},
    };
    recordLog();
    for (const Case& c : cases) {
        ASSERT_TRUE(c.chain) << c.name;
        // The root file is set anew for each row, so a row's verdict does not depend on the row
        // before it.
        useRoot(c.rootRejectedForServers);
        // Drops the lines logged so far, so that the search below sees only what this row's
        // evaluation wrote.
        takeLog();
        EXPECT_EQ(c.chain->isTrustedBySystemForHostName(c.host, false, kApp), c.expected) << c.name;
        const QString log = takeLog().join(QLatin1Char('|'));
        if (c.logSays != nullptr) {
            EXPECT_TRUE(log.contains(QString::fromLatin1(c.logSays), Qt::CaseInsensitive))
                << c.name << ": " << log.toStdString();
        }
    }
    // The last row left the root marked as rejected; with that still in place the next call would
    // give denied and never reach the prompt.
    useRoot(false);
    // An untrusted weak chain is the user's to decide like any other untrusted chain.
    CertificateTrustPrompts::setNextAnswer(false);
    EXPECT_EQ(leafUnder(rsaCA, 2048, "SHA1")->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::untrusted);
    // The rows above ran with promptUser false, so the one prompt counted is from the call just
    // made.
    EXPECT_EQ(CertificateTrustPrompts::shown().size(), 1);
}

TEST_F(CertificateTrustTest, ABadSignatureIsDeniedWithoutPrompt) {
    // The leaf claims the intermediate as issuer but the stranger root signed it.
    TestCertificateSpec spec;
    spec.subject = {{QStringLiteral("CN"), kHost}};
    spec.dnsNames = {kHost};
    TestIssued forger = pki().strangerRoot;
    TestIssued forged = TestPKI::issue(spec, &forger);
    // Changing the issuer name alters the signed part and spoils the first signature, so the
    // certificate is signed again below, still with the stranger's key. The result names the
    // intermediate as issuer, but the intermediate's key cannot verify it.
    X509_set_issuer_name(forged.certificate.get(),
                         X509_get_subject_name(pki().intermediate.certificate.get()));
    X509_sign(forged.certificate.get(), pki().strangerRoot.key.get(), EVP_sha256());
    // The intermediate is sent along so that the named issuer is found and the signature really
    // gets checked against its key.
    const auto chain = Certificate::withPEM(forged.pem() + pki().intermediate.pem());
    ASSERT_TRUE(chain);
    // promptUser is true and an application name is given, so a prompt would be possible; denied
    // must come back without one.
    EXPECT_EQ(chain->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::denied);
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty());
}

TEST_F(CertificateTrustTest, TheUserMayAcceptWhatTheSystemCannotDecide) {
    const auto selfSigned = served(pki().selfSigned, false);
    // A queued answer serves one prompt only, which is why it is set again before the second call.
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
    // The third call counts too: a prompt is recorded even when no answer is queued for it.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown.first().message,
              QStringLiteral(
                  "Ravelock Pathmoor can't verify the identity of the server \"server.test\"."));
    EXPECT_EQ(shown.first().informativeText,
              QStringLiteral(
                  "The certificate for this server is invalid. You might be connecting to a server "
                  "that is pretending to be \"server.test\", which could put your confidential "
                  "information at risk. Would you like to connect to the server anyway?"));
    // The self-signed certificate was served without the intermediate, so the prompt shows that
    // one certificate.
    ASSERT_EQ(shown.first().chain.size(), 1);

    // Wrong host and expiry are the user's to override too; without an application name nobody is
    // asked.
    CertificateTrustPrompts::setNextAnswer(true);
    EXPECT_EQ(served(pki().expired)->isTrustedBySystemForHostName(kHost, true, kApp),
              CertificateTrustState::trusted);
    // promptUser is true, but the null application name suppresses the prompt and the verdict
    // stays untrusted.
    EXPECT_EQ(served(pki().otherHost)->isTrustedBySystemForHostName(kHost, true, QString()),
              CertificateTrustState::untrusted);
    // Three prompts from before and one for the expired certificate; the call without an
    // application name added none.
    EXPECT_EQ(CertificateTrustPrompts::shown().size(), 4);
}

TEST_F(CertificateTrustTest, AnAnsweredPromptKeepsNothingOfItsRequest) {
    // A recorded prompt keeps its chain, as the shown().first().chain check in the test above
    // relies on, so recording would itself hold the certificate and hide what is measured here.
    CertificateTrustPrompts::setRecording(false); // as in the application
    // A weak pointer watches the X509 handle without owning it, so it expires as soon as the last
    // real owner lets go.
    std::weak_ptr<X509> asked;
    {
        // Declared in the inner block so that the test's own reference ends there. After the block
        // only something the prompt kept could hold the handle.
        const auto selfSigned = served(pki().selfSigned, false);
        asked = selfSigned->certificateChain().first();
        CertificateTrustPrompts::setNextAnswer(false);
        EXPECT_EQ(selfSigned->isTrustedBySystemForHostName(kHost, true, kApp),
                  CertificateTrustState::untrusted);
        // No presenter: answered as not Continue at once.
        EXPECT_EQ(selfSigned->isTrustedBySystemForHostName(kHost, true, kApp),
                  CertificateTrustState::untrusted);
    }
    EXPECT_TRUE(asked.expired()) << "the chain of an answered prompt is still held";
}

TEST_F(CertificateTrustTest, AnAdditionalCAStandsBesideTheSystemsRoots) {
    const auto stranger = Certificate::withPEM(pki().strangerLeaf.pem());
    const auto strangerRoot = Certificate::withDER(pki().strangerRoot.der());
    // The served chain is the leaf alone, so the path to its root can be completed only through
    // the additional CA.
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
    // The CA replaces the system's roots here instead of joining them: the same chain passes with
    // its own root and fails below with the stranger's, although the system store still holds the
    // test root.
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
    // promptUser and the application name would both allow a prompt, but there is no host name to
    // put in it, so the untrusted verdict is returned as it is.
    EXPECT_EQ(leaf->isTrustedByCA(*strangerRoot, QString(), true, kApp),
              CertificateTrustState::untrusted);
    EXPECT_TRUE(CertificateTrustPrompts::shown().isEmpty()) << "no host name: never a prompt";
}

TEST_F(CertificateTrustTest, StatesFromIntegers) {
    EXPECT_EQ(certificateTrustStateFromInteger(0), CertificateTrustState::trusted);
    EXPECT_EQ(certificateTrustStateFromInteger(1), CertificateTrustState::denied);
    EXPECT_EQ(certificateTrustStateFromInteger(2), CertificateTrustState::untrusted);
    // Only 0, 1 and 2 have a state. Values just outside on either side give an empty optional, not
    // a nearest or default state, so a caller must check before using the result.
    EXPECT_FALSE(certificateTrustStateFromInteger(3).has_value());
    EXPECT_FALSE(certificateTrustStateFromInteger(-1).has_value());
}

} // namespace
