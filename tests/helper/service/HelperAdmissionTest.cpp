// The helper program admitting clients by their code signature, through its real socket.
#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/ChildProcess.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/SignedTestClient.h"
#include "tests/support/system/TemporaryRoot.h"
#include "tools/codesign/DevelopmentIdentity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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

    /// Starts `program` with `arguments` after "--socket <socket> --print-fd", as `uid` unless
    /// that is 0, and waits until it has connected. Returns the descriptor number it printed.
    int startConnected(QProcess& process, const QString& program, const QStringList& arguments,
                       uid_t uid = 0) {
        const pid_t parent = ::getpid();
        process.setChildProcessModifier([parent, uid] {
            // The parent-death signal is cleared by a change of user, so it is set after it.
            if ((uid != 0 &&
                 (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                ::_exit(127);
            }
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, QStringList{QStringLiteral("--socket"), m_socketPath,
                                           QStringLiteral("--print-fd")} +
                                   arguments);
        if (!process.waitForReadyRead(10000)) {
            ADD_FAILURE() << program.toStdString() << " did not connect";
            return -1;
        }
        return QString::fromUtf8(process.readLine()).trimmed().section(QLatin1Char(' '), 1).toInt();
    }
    /// The first line `process` prints within `limit`, or an empty string.
    static QString nextLine(QProcess& process, int limit = 10000) {
        if (!process.canReadLine() && !process.waitForReadyRead(limit)) {
            return {};
        }
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    /// Lets other users run the test's programs and reach the helper's socket.
    void openToEveryone() const {
        for (QString path = m_root.path(); path != QStringLiteral("/");
             path = QFileInfo(path).path()) {
            ::chmod(path.toLocal8Bit().constData(), 0755);
            if (path == QDir::tempPath()) {
                break;
            }
        }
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

TEST_F(HelperAdmissionTest, APeerNamingAFIFOAsItsSignatureHoldsUpNoSignedClient) {
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString program = client(QStringLiteral("beside-a-fifo"), unsigned_);
    ASSERT_EQ(::mkfifo((program + QStringLiteral(".sig")).toLocal8Bit().constData(), 0644), 0);
    QProcess stalling;
    ASSERT_GE(startConnected(stalling, program, {kPing}), 0);

    const QString signedClient = client(QStringLiteral("signed"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(run(signedClient, {kPing}), QStringList{QStringLiteral("OK")});
    EXPECT_LT(timer.elapsed(), 5000) << "the signed client waited behind the FIFO";
    EXPECT_EQ(nextLine(stalling), QStringLiteral("NOREPLY"));
}

TEST_F(HelperAdmissionTest, AHugeCopyOfASignedProgramHoldsUpNoSignedClient) {
    // Grown to 8 GiB after signing, sparse: nothing to the attacker, minutes of hashing.
    const QString program = client(QStringLiteral("huge"));
    ASSERT_EQ(::truncate(program.toLocal8Bit().constData(), qint64{8} << 30), 0);
    QProcess huge;
    ASSERT_GE(startConnected(huge, program, {kPing}), 0);

    const QString signedClient = client(QStringLiteral("signed"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(run(signedClient, {kPing}), QStringList{QStringLiteral("OK")});
    EXPECT_LT(timer.elapsed(), 5000) << "the signed client waited behind the huge program";
    EXPECT_EQ(nextLine(huge), QStringLiteral("NOREPLY"));
}

TEST_F(HelperAdmissionTest, AnotherProcessOfTheClientsUserCannotTakeItsChannel) {
    constexpr uid_t kUser = 65534;
    openToEveryone();
    const QString signedClient = client(QStringLiteral("signed"));
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString thief = client(QStringLiteral("thief"), unsigned_);

    // A client that stays dumpable could be taken over by any process of its user: refused.
    QProcess dumpable;
    ASSERT_GE(startConnected(dumpable, signedClient, {QStringLiteral("--dumpable"), kPing}, kUser),
              0);
    EXPECT_EQ(nextLine(dumpable), QStringLiteral("NOREPLY"));

    QProcess victim;
    const int channelFd =
        startConnected(victim, signedClient, {kPing, QStringLiteral("--hold")}, kUser);
    ASSERT_GE(channelFd, 0);
    ASSERT_EQ(nextLine(victim), QStringLiteral("OK"));
    QProcess stealing;
    stealing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const pid_t parent = ::getpid();
    stealing.setChildProcessModifier([parent, kUser] {
        if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0 ||
            ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
    });
    stealing.start(thief, {QStringLiteral("--steal"),
                           QStringLiteral("%1:%2").arg(victim.processId()).arg(channelFd), kPing});
    ASSERT_TRUE(stealing.waitForFinished(30000));
    EXPECT_EQ(stealing.exitCode(), 3) << "the thief copied the client's channel";
    victim.write("done\n");
    EXPECT_TRUE(victim.waitForFinished(10000));
}

} // namespace
