// The helper program admitting clients by their code signature, through its real socket.
#include "framework/codesign/certificates/QFSigningIdentity.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/core/propertylists/QFPropertyListBounds.h"
#include "framework/ipc/QFIPCChannelLimits.h"
#include "framework/ipc/QFIPCFrame.h"
#include "tests/support/Eventually.h"
#include "tests/support/HandWrittenPropertyList.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/ProcessMemory.h"
#include "tests/support/system/processes/RequireRoot.h"
#include "tests/support/system/signing/SignedTestClient.h"
#include "tools/codesign/DevelopmentIdentity.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtEndian>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

// Valid for the command table; the helper answers a full-access client with an error of its own
// (no helper files, no "remote"), never with INVALID, and starts nothing.
const QString kStart =
    QStringLiteral(R"(startOstrelleSSL={"configuration": "# no remote", "configDir": "/tmp"})");
const QString kPing = QStringLiteral("ping");
// The test's client group: the group the helper demands and its signed clients are set-group-ID
// to. Any number serves; it need not name a group.
constexpr gid_t kAdmissionClientGroup = 61999;
constexpr uid_t kClientUser = 65534;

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
        m_helper = std::make_unique<ChildProcess>(
            QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
            QStringList{QStringLiteral("--socket"), m_socketPath, QStringLiteral("--client-group"),
                        QString::number(kAdmissionClientGroup)});
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socketPath); }));
    }

    /// A copy of the test client, set-group-ID to the client group as the installed application
    /// is, unless `installed` is false (a copy the user made).
    QString client(const QString& name, SignedTestClient how = {}, bool installed = true) {
        if (installed) {
            how.setGroupID = kAdmissionClientGroup;
        }
        const QFResult<QString> path = how.make(QString::fromLatin1(PATHMOOR_ADMISSION_TEST_CLIENT),
                                                m_root.path(), name, *m_identity);
        EXPECT_TRUE(path) << path.error().message.toStdString();
        return path ? path.value() : QString();
    }

    /// Runs `program` against the helper, as `uid` unless that is 0, and returns the status it
    /// printed for each request. `starter` runs in front of it when given.
    QStringList run(const QString& program, const QStringList& requests, uid_t uid = 0,
                    const QString& starter = QString()) {
        QProcess process;
        runAs(process, uid);
        const QStringList arguments =
            QStringList{QStringLiteral("--socket"), m_socketPath} + requests;
        if (starter.isEmpty()) {
            process.start(program, arguments);
        } else {
            process.start(starter, QStringList{program} + arguments);
        }
        EXPECT_TRUE(process.waitForFinished(30000)) << program.toStdString();
        return QString::fromUtf8(process.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    /// The helper's resident memory now ("VmRSS:") or at its peak so far ("VmHWM:"), in bytes.
    qint64 helperMemory(const char* field) const {
        return processMemoryBytes(QString::number(m_helper->pid()), field);
    }
    /// Starts the helper's peak memory ("VmHWM:") afresh from what it holds now.
    bool resetHelperPeakMemory() const {
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(m_helper->pid()));
        return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    }

    /// The helper's processor time so far (user and system).
    std::chrono::milliseconds helperProcessorTime() const {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_helper->pid()));
        if (!stat.open(QIODevice::ReadOnly)) {
            return std::chrono::milliseconds(-1);
        }
        // Fields 14 and 15, counted after the command name's closing parenthesis.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
        return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
    }
    /// True once the helper has spent almost no processor time for half a second, within
    /// `limit`: no thread of it goes on working.
    bool helperFallsIdle(std::chrono::milliseconds limit) const {
        using Clock = std::chrono::steady_clock;
        std::vector<std::pair<Clock::time_point, std::chrono::milliseconds>> samples;
        return eventually(
            [&] {
                samples.emplace_back(Clock::now(), helperProcessorTime());
                for (const auto& [when, used] : samples) {
                    if (samples.back().first - when >= std::chrono::milliseconds(500)) {
                        return samples.back().second - used < std::chrono::milliseconds(100);
                    }
                }
                return false;
            },
            limit);
    }

    /// Runs `process` as `uid` unless that is 0, killed with the test.
    static void runAs(QProcess& process, uid_t uid) {
        const pid_t parent = ::getpid();
        process.setChildProcessModifier([parent, uid] {
            // The parent-death signal is cleared by a change of user, so it is set after it.
            if ((uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                              ::setresuid(uid, uid, uid) != 0)) ||
                ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                ::_exit(127);
            }
        });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    /// Starts `program` with `arguments` after "--socket <socket> --print-fd", as `uid` unless
    /// that is 0, and waits until it has connected. Returns the descriptor number it printed.
    int startConnected(QProcess& process, const QString& program, const QStringList& arguments,
                       uid_t uid = 0) {
        runAs(process, uid);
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
    /// True once `process` has exited, waiting for it a while.
    static bool hasExited(QProcess& process) {
        // waitForFinished says false for a process whose end an earlier wait already saw.
        return process.state() == QProcess::NotRunning || process.waitForFinished(10000);
    }
    /// Writes `payload` behind its length header into a file every user may read.
    QString frameFile(const QString& name, const QByteArray& payload) {
        QByteArray frame(4, Qt::Uninitialized);
        qToBigEndian(static_cast<quint32>(payload.size()), frame.data());
        const QString path = m_root.file(name);
        QFile written(path);
        EXPECT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(frame + payload);
        written.close();
        ::chmod(path.toLocal8Bit().constData(), 0644);
        return path;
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

// Code copied into memory that no file brought runs in the client while every file it maps is
// genuine (a planted library can copy itself out and unmap its file): refused, unless the
// program's signature says it compiles code of its own.
TEST_F(HelperAdmissionTest, AClientRunningMemoryNoFileBroughtIsRefusedUnlessItsProgramNeedsIt) {
    SignedTestClient compiling;
    compiling.entitlements = {{QStringLiteral("com.apple.security.cs.allow-jit"), 1}};
    SignedTestClient compilingOff;
    compilingOff.entitlements = {
        {QStringLiteral("com.apple.security.cs.allow-unsigned-executable-memory"), 0}};
    const struct {
        const char* name;
        SignedTestClient how;
        QStringList arguments;
        QString status;
    } cases[] = {
        {"plain", {}, {kPing}, QStringLiteral("OK")},
        {"anonymous", {}, {QStringLiteral("--anonymous-code"), kPing}, QStringLiteral("NOREPLY")},
        {"entitled", compiling, {QStringLiteral("--anonymous-code"), kPing}, QStringLiteral("OK")},
        {"entitled-off",
         compilingOff,
         {QStringLiteral("--anonymous-code"), kPing},
         QStringLiteral("NOREPLY")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(client(QString::fromLatin1(c.name), c.how), c.arguments)
                      .join(QLatin1Char(' '))
                      .toStdString(),
                  c.status.toStdString())
            << c.name;
    }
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
    openToEveryone();
    const QString signedClient = client(QStringLiteral("signed"));
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString thief = client(QStringLiteral("thief"), unsigned_);

    // A client that stays dumpable could be taken over by any process of its user: refused.
    QProcess dumpable;
    ASSERT_GE(
        startConnected(dumpable, signedClient, {QStringLiteral("--dumpable"), kPing}, kClientUser),
        0);
    EXPECT_EQ(nextLine(dumpable), QStringLiteral("NOREPLY"));

    QProcess victim;
    const int channelFd =
        startConnected(victim, signedClient, {kPing, QStringLiteral("--hold")}, kClientUser);
    ASSERT_GE(channelFd, 0);
    ASSERT_EQ(nextLine(victim), QStringLiteral("OK"));
    QProcess stealing;
    stealing.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const pid_t parent = ::getpid();
    stealing.setChildProcessModifier([parent] {
        if (::setresgid(kClientUser, kClientUser, kClientUser) != 0 ||
            ::setresuid(kClientUser, kClientUser, kClientUser) != 0 ||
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

// The client group is what a traced start cannot have: a tracer without CAP_SYS_PTRACE keeps the
// kernel from applying the set-group-ID bit. Nothing else about the traced process differs once
// its tracer has let go: the same signed program, non-dumpable, untraced by the time it connects.
TEST_F(HelperAdmissionTest, OnlyAClientThatConnectedWithTheClientGroupIsAdmitted) {
    openToEveryone();
    const QString installed = client(QStringLiteral("installed"));
    const QString copy = client(QStringLiteral("copy"), {}, false);
    for (const uid_t uid : {uid_t{0}, kClientUser}) {
        SCOPED_TRACE(uid);
        EXPECT_EQ(run(installed, {kPing}, uid), QStringList{QStringLiteral("OK")});
        EXPECT_EQ(run(copy, {kPing}, uid), QStringList{QStringLiteral("NOREPLY")})
            << "a signed copy without the client group";
    }
    EXPECT_EQ(run(installed, {kPing}, kClientUser, QString::fromLatin1(PATHMOOR_TRACED_START)),
              QStringList{QStringLiteral("NOREPLY")})
        << "a start traced from its exec on";
}

// A process that connects with its own identity and then execs the signed client: judged late
// (four slow clients of its user ahead of it), it would be judged on the signed client.
TEST_F(HelperAdmissionTest, AClientThatConnectsAndThenExecsTheClientIsRefusedBehindSlowPeers) {
    openToEveryone();
    const QString library = QStringLiteral("/lib/x86_64-linux-gnu/libc.so.6");
    ASSERT_TRUE(QFileInfo(library).isFile());
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString slow = client(QStringLiteral("slow"), unsigned_);
    const QString attacker = client(QStringLiteral("attacker"), unsigned_, false);
    const QString installed = client(QStringLiteral("installed"));

    // Each maps a root-owned library 30,000 times: one look at every mapping per judging.
    std::vector<std::unique_ptr<QProcess>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<QProcess>());
        ASSERT_GE(startConnected(
                      *peers.back(), slow,
                      {QStringLiteral("--map-copies"), QStringLiteral("30000"), library, kPing},
                      kClientUser),
                  0);
    }
    EXPECT_EQ(run(attacker, {QStringLiteral("--exec"), installed, kPing}, kClientUser),
              QStringList{QStringLiteral("NOREPLY")});
    for (const auto& peer : peers) {
        EXPECT_EQ(nextLine(*peer), QStringLiteral("NOREPLY"));
    }
}

// A few hundred bytes whose arrays each hold the one below twice: decoded reference by reference,
// gigabytes in the root helper. Beside an unsigned program as its signature, and as a client's
// frame: each refused, the helper's memory no larger.
TEST_F(HelperAdmissionTest, HostileSharedReferencesCostTheHelperNoMemory) {
    constexpr qint64 kAllowedGrowth = qint64{64} << 20;
    openToEveryone();
    SignedTestClient unsigned_;
    unsigned_.signature = false;
    const QString program = client(QStringLiteral("shared-signature"), unsigned_);
    HandWrittenPropertyList signature;
    QFile signatureFile(program + QStringLiteral(".sig"));
    ASSERT_TRUE(signatureFile.open(QIODevice::WriteOnly));
    signatureFile.write(signature.bytes(signature.doubling(22, "0123456789")));
    signatureFile.close();

    const QString frame =
        frameFile(QStringLiteral("frame"), HandWrittenPropertyList::doublingCommandFrame(22));
    const QString installed = client(QStringLiteral("installed"));

    const qint64 before = helperMemory("VmHWM:");
    ASSERT_GT(before, 0);
    EXPECT_EQ(run(program, {kPing}, kClientUser), QStringList{QStringLiteral("NOREPLY")});
    EXPECT_EQ(run(installed, {QStringLiteral("--send-file"), frame, kPing}, kClientUser),
              QStringList{QStringLiteral("NOREPLY")});
    EXPECT_LT(helperMemory("VmHWM:") - before, kAllowedGrowth);
    EXPECT_EQ(run(installed, {kPing}, kClientUser), QStringList{QStringLiteral("OK")})
        << "the helper serves on";
}

// One frame of a megabyte: an array of a million references to one string. Read item by item from
// the array's start, it took a core of the root helper for hours, and went on after its client had
// gone. It is answered or refused at once, nothing of it runs on, and the helper serves on.
TEST_F(HelperAdmissionTest, AMillionReferencesInOneArrayTakeTheHelperNoTime) {
    // Generous for a loaded machine; the decoding took hours.
    constexpr qint64 kBound = 20'000;
    openToEveryone();
    HandWrittenPropertyList document(1);
    const quint32 value = document.text("0123456789");
    const QString frame =
        frameFile(QStringLiteral("references"),
                  document.commandFrame(document.array(std::vector<quint32>(1'000'000, value))));
    const QString installed = client(QStringLiteral("installed"));

    QElapsedTimer timer;
    timer.start();
    const QStringList replies =
        run(installed, {QStringLiteral("--send-file"), frame, kPing}, kClientUser);
    EXPECT_LT(timer.elapsed(), kBound)
        << "answered " << replies.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(helperFallsIdle(std::chrono::milliseconds(kBound)))
        << "the helper still works for a client that has gone";
    EXPECT_EQ(run(installed, {kPing}, kClientUser), QStringList{QStringLiteral("OK")})
        << "the helper serves on";
}

// A user's channels announce the largest frames the application could send and send nothing of
// them: the helper holds their room from the length on, until each channel's frame limit ends it,
// and they reconnect and do it again. Another user's ping, an everyday command, is answered
// meanwhile at once: frames that size leave everyday ones a share of their own.
TEST_F(HelperAdmissionTest, FramesAnnouncedAndNeverSentHoldUpNoOtherUsersPing) {
    constexpr int kSilent = 5;
    constexpr qint64 kAnswerBound = 1000; // ms; the stall lasted a frame limit, 10 s
    openToEveryone();
    const QString installed = client(QStringLiteral("installed"));
    QByteArray header(QFIPCFrame::kHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(QFIPCChannelLimits::kSmallDecodingCost - 16), header.data());
    const QString announcement = m_root.file(QStringLiteral("announcement"));
    {
        QFile written(announcement);
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(header);
    }
    ::chmod(announcement.toLocal8Bit().constData(), 0644);

    // Another user's client, admitted and idle first.
    QProcess pinging;
    ASSERT_GE(startConnected(pinging, installed, {kPing, QStringLiteral("--wait-line"), kPing}), 0);
    ASSERT_EQ(nextLine(pinging), QStringLiteral("OK"));

    std::vector<std::unique_ptr<QProcess>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<QProcess>());
        ASSERT_GE(startConnected(*silent.back(), installed,
                                 {kPing, QStringLiteral("--send-file"), announcement,
                                  QStringLiteral("--wait-read"), QStringLiteral("--wait-line")},
                                 kClientUser),
                  0);
        ASSERT_EQ(nextLine(*silent.back()), QStringLiteral("OK"));
        ASSERT_EQ(nextLine(*silent.back()), QStringLiteral("READ")) << "the helper read its length";
    }

    QElapsedTimer timer;
    timer.start();
    pinging.write("go\n");
    ASSERT_TRUE(pinging.waitForBytesWritten(10000));
    EXPECT_EQ(nextLine(pinging, 30000), QStringLiteral("OK"));
    EXPECT_LT(timer.elapsed(), kAnswerBound) << "the ping waited behind the announced frames";
    EXPECT_TRUE(hasExited(pinging));
    for (const auto& process : silent) {
        process->write("done\n");
        EXPECT_TRUE(hasExited(*process));
    }
}

/// A frame as costly as the bounds let a frame of its size be: `references` references to one
/// short string beside `padding` bytes of data, as our own writer makes it (it keeps one copy of
/// the string). Written with its length header to `file`.
struct CostlyFrame {
    QByteArray frame;
    quint64 cost = 0;
    quint64 bound = 0;
};

CostlyFrame costlyFrame(int references, qsizetype padding) {
    const QVariantMap content{
        {QStringLiteral("x"), QVariantList{QVariantList(references, QStringLiteral("0123456789")),
                                           QByteArray(padding, 'd')}}};
    QFIPCFrame request;
    request.id = 1;
    request.body = {{QStringLiteral("command"), kPing}, {QStringLiteral("content"), content}};
    CostlyFrame made;
    made.frame = QFIPCFrame::encode(request).value();
    const QByteArray payload = made.frame.mid(QFIPCFrame::kHeaderSize);
    const QFPropertyListBounds::Limits limits =
        QFPropertyListBounds::forSize(payload.size(), QFPropertyList::kMaxDepth);
    made.cost = QFPropertyListBounds::binaryCost(payload, limits).value_or(0);
    made.bound = limits.maxCost;
    return made;
}

/// 15 MB of strings each used once: an honest shape, but more than a decoding may take.
QByteArray fifteenMegabytesOfStrings() {
    QVariantList rows;
    for (int row = 0, next = 0; row < 1'200; ++row) {
        QVariantList strings;
        for (int i = 0; i < 256; ++i) {
            strings.append(QString::number(next++).rightJustified(44, QLatin1Char('x')));
        }
        rows.append(QVariant(strings));
    }
    QFIPCFrame request;
    request.id = 1;
    request.body = {{QStringLiteral("command"), kPing},
                    {QStringLiteral("content"), QVariantMap{{QStringLiteral("x"), rows}}}};
    return QFIPCFrame::encode(request).value();
}

// Sixteen admitted clients (a user's most) send at once what the helper must hold for them, each
// within what one channel may send: frames decoded one after another, frames read and then
// refused, frames small enough to be decoded side by side. Each alone is bounded; together they
// took the helper's memory times their number, their bytes waiting beside the budget. Whatever
// the load, the helper's memory grows by its budget at most, goes back to the system afterwards,
// every frame within the bounds is answered (decoded, or refused as busy, never left without a
// reply), and a client that only pings is answered meanwhile.
TEST_F(HelperAdmissionTest, FramesDecodedAtOnceShareTheHelpersMemoryBudget) {
    constexpr int kClients = 16;
    struct Load {
        const char* name;
        QByteArray frame;
        bool withinBounds; // answered; otherwise refused by ending its channel
    };
    const CostlyFrame nearItsBound = costlyFrame(100'000, 730'000);
    ASSERT_GT(nearItsBound.cost, nearItsBound.bound * 9 / 10) << "near its bound";
    const CostlyFrame small = costlyFrame(18'000, 0);
    ASSERT_LT(small.cost, QFIPCChannelLimits::kSmallDecodingCost) << "an application's size";
    ASSERT_GT(small.cost, QFIPCChannelLimits::kSmallDecodingCost * 8 / 10) << "near that line";
    const std::vector<Load> loads = {
        {"frames near their bound, decoded in turn", nearItsBound.frame, true},
        {"15 MB frames, each read and refused", fifteenMegabytesOfStrings(), false},
        {"frames just under the application's line, decoded side by side", small.frame, true},
    };
    openToEveryone();
    const QString installed = client(QStringLiteral("installed"));
    const auto budget = static_cast<qint64>(QFIPCChannelLimits::kDecodingBudget);
    // Threads' stacks and the allocator's own bookkeeping, beside the budget.
    constexpr qint64 kSlack = qint64{24} << 20;
    constexpr qint64 kKeptAfterwards = qint64{8} << 20;

    for (const Load& load : loads) {
        SCOPED_TRACE(load.name);
        const QString frame = frameFile(QStringLiteral("frame"), load.frame.mid(4));
        // Every client is admitted first, then all are told to send at once.
        std::vector<std::unique_ptr<QProcess>> senders;
        for (int i = 0; i < kClients; ++i) {
            senders.push_back(std::make_unique<QProcess>());
            ASSERT_GE(startConnected(*senders.back(), installed,
                                     {kPing, QStringLiteral("--wait-line"),
                                      load.withinBounds ? QStringLiteral("--send-request")
                                                        : QStringLiteral("--send-file"),
                                      frame, kPing},
                                     kClientUser),
                      0);
            ASSERT_EQ(nextLine(*senders.back()), QStringLiteral("OK"));
        }
        QProcess pinging;
        ASSERT_GE(startConnected(pinging, installed,
                                 QStringList{kPing, QStringLiteral("--wait-line")} +
                                     QStringList(100, kPing)),
                  0);
        ASSERT_EQ(nextLine(pinging), QStringLiteral("OK"));
        const qint64 before = helperMemory("VmRSS:");
        ASSERT_GT(before, 0);
        ASSERT_TRUE(resetHelperPeakMemory());
        // QProcess writes only inside its waits.
        for (const auto& sender : senders) {
            sender->write("go\n");
            ASSERT_TRUE(sender->waitForBytesWritten(10000));
        }
        pinging.write("go\n");
        ASSERT_TRUE(pinging.waitForBytesWritten(10000));

        QStringList pings;
        for (QString line = nextLine(pinging); !line.isEmpty(); line = nextLine(pinging)) {
            pings.append(line);
        }
        EXPECT_EQ(pings, QStringList(100, QStringLiteral("OK")))
            << "the pinging client was not served";
        QStringList answers;
        for (const auto& sender : senders) {
            answers.append(nextLine(*sender, 60000));
            if (load.withinBounds) {
                EXPECT_EQ(nextLine(*sender), QStringLiteral("OK")) << "the channel serves on";
            }
            EXPECT_TRUE(hasExited(*sender));
        }
        EXPECT_TRUE(hasExited(pinging));
        for (const QString& answer : answers) {
            // A refused frame ends its channel: its client's next request goes unanswered.
            EXPECT_TRUE(load.withinBounds
                            ? answer == QStringLiteral("OK") || answer == QStringLiteral("ERROR")
                            : answer == QStringLiteral("NOREPLY"))
                << answers.join(QLatin1Char(' ')).toStdString();
        }
        const qint64 growth = helperMemory("VmHWM:") - before;
        EXPECT_LT(growth, budget + kSlack) << "grew by " << growth / (1 << 20) << " MiB";
        EXPECT_TRUE(eventually([&] { return helperMemory("VmRSS:") - before < kKeptAfterwards; },
                               std::chrono::seconds(10)))
            << "kept " << (helperMemory("VmRSS:") - before) / (1 << 20) << " MiB after the load";
    }
}

} // namespace
