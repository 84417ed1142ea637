// The helper program admitting clients by their code signature, through its real socket.
#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/SignedTestClient.h"
#include "tests/support/system/TemporaryRoot.h"
#include "tools/codesign/DevelopmentIdentity.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Valid for the command table; the helper answers a full-access client with an error of its own
// (no helper files, no "remote"), never with INVALID, and starts nothing.
const QString kStart =
    QStringLiteral(R"(startOstrelleSSL={"configuration": "# no remote", "configDir": "/tmp"})");
const QString kPing = QStringLiteral("ping");

class HelperAdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "the helper reads its clients' mapped files, which needs root";
        const QString identityFolder =
            QFileInfo(QString::fromLatin1(PATHMOOR_CODESIGN_ANCHOR)).absolutePath();
        auto identity =
            QFSigningIdentity::fromFiles(DevelopmentIdentity::signingKeyPath(identityFolder),
                                         DevelopmentIdentity::signingChainPath(identityFolder));
        ASSERT_TRUE(identity) << identity.error().message.toStdString();
        m_identity = std::make_unique<QFSigningIdentity>(identity.value());
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        m_helper =
            std::make_unique<ChildProcess>(QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                                           QStringList{QStringLiteral("--socket"), m_socketPath});
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socketPath); }));
    }

    QString client(const QString& name, const SignedTestClient& how = {}) {
        const QFResult<QString> path = how.make(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT),
                                                m_root.path(), name, *m_identity);
        EXPECT_TRUE(path) << path.error().message.toStdString();
        return path ? path.value() : QString();
    }

    /// Runs `program` against the helper and returns the status it printed for each request.
    QStringList run(const QString& program, const QStringList& requests) {
        QProcess process;
        killWithTest(process);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, QStringList{QStringLiteral("--socket"), m_socketPath} + requests);
        EXPECT_TRUE(process.waitForFinished(30000)) << program.toStdString();
        return QString::fromUtf8(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    TemporaryRoot m_root;
    QString m_socketPath = m_root.file(QStringLiteral("helper.socket"));
    std::unique_ptr<QFSigningIdentity> m_identity;
    std::unique_ptr<ChildProcess> m_helper;
};

TEST_F(HelperAdmissionTest, ASignedClientHasFullAccessAndAnUnsignedOneIsDropped) {
    EXPECT_EQ(run(client(QStringLiteral("signed")), {kPing, kStart}),
              (QStringList{QStringLiteral("OK"), QStringLiteral("ERROR")}));
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    EXPECT_EQ(run(client(QStringLiteral("unsigned"), unsigned_), {kPing}),
              QStringList{QStringLiteral("NOREPLY")});
    SignedTestClient tampered;
    tampered.tamper = true;
    EXPECT_EQ(run(client(QStringLiteral("tampered"), tampered), {kPing}),
              QStringList{QStringLiteral("NOREPLY")});
}

TEST_F(HelperAdmissionTest, AnOlderClientMayOnlyPingEvenWithItsVeryFirstRequest) {
    SignedTestClient older;
    older.version = QStringLiteral("1297");
    // Sent the moment the socket connects, before the helper has judged the client: the
    // limited-access mark must already be on the channel when this first request is read.
    EXPECT_EQ(
        run(client(QStringLiteral("older"), older), {kStart, kPing, kStart}),
        (QStringList{QStringLiteral("INVALID"), QStringLiteral("OK"), QStringLiteral("INVALID")}));
}

TEST_F(HelperAdmissionTest, ASignedClientThatExecsAnotherProgramIsNoLongerServed) {
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString other = client(QStringLiteral("unsigned"), unsigned_);
    const QString signedClient = client(QStringLiteral("signed"));
    EXPECT_EQ(run(signedClient, {kPing, QStringLiteral("--exec"), other, kPing}),
              (QStringList{QStringLiteral("OK"), QStringLiteral("NOREPLY")}));
    // Even a program the helper would admit on its own: the channel was granted to another file.
    const QString alsoSigned = client(QStringLiteral("also-signed"));
    EXPECT_EQ(run(signedClient, {kPing, QStringLiteral("--exec"), alsoSigned, kPing}),
              (QStringList{QStringLiteral("OK"), QStringLiteral("NOREPLY")}));
}

} // namespace
