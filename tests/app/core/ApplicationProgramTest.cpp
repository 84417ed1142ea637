// The application program as its own process, offscreen, against the real helper.
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/crash/QFCrashReport.h"
#include "framework/platform/crash/QFCrashReporter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/ApplicationProgramSupport.h"
#include "tests/app/core/desktop/RecordingNotificationService.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/ProcessSockets.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

using namespace std::chrono_literals;

// How long a step may take on a heavily loaded machine; a quiet one takes a fraction of it.
constexpr std::chrono::milliseconds kLoadedMachineLimit = 120s;

class ApplicationProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    void TearDown() override {
        if (m_holder) {
            m_holder->disconnect();
        }
        qunsetenv("XDG_DATA_HOME");
    }

    /// Starts the helper with the idle timeout given and holds a channel of the test's own to it
    /// (the test program is signed as the application), so the helper stays up however long the
    /// application takes to start; `releaseHelper` lets go.
    void startHelper(std::chrono::milliseconds idleTimeout = 60s) {
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        // As the application ships it, so start-up finds it current.
        ASSERT_NO_FATAL_FAILURE(installShippedHelper());
        const QString socket = QFPaths::path(QFPaths::Key::HelperSocket);
        QDir().mkpath(QFileInfo(socket).absolutePath());
        // The idle countdown starts with the helper, before anyone can connect: a helper that
        // ended idle before the test's channel got in (a loaded machine) is started again.
        const auto deadline = std::chrono::steady_clock::now() + kLoadedMachineLimit;
        while (true) {
            m_helper = std::make_unique<ChildProcess>(
                QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                QStringList{QStringLiteral("--socket"), socket, QStringLiteral("--idle-timeout"),
                            QString::number(static_cast<double>(idleTimeout.count()) / 1000),
                            QStringLiteral("--client-group"), QString::number(::getegid())});
            ASSERT_TRUE(m_helper->started());
            ASSERT_TRUE(
                eventually([&] { return QFileInfo::exists(socket) || !m_helper->isRunning(); },
                           kLoadedMachineLimit));
            const QSet<quint64> before = openSockets(m_helper->pid());
            m_holder = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socket);
            m_holder->setPingLimit(kLoadedMachineLimit);
            if (m_holder->isEstablished()) {
                // The helper's end of the test's channel, among sockets it may have opened briefly.
                m_holderSockets = openSockets(m_helper->pid()) - before;
                ASSERT_FALSE(m_holderSockets.isEmpty());
                return;
            }
            ASSERT_EQ(m_helper->waitForExit(kLoadedMachineLimit), std::optional<int>(0))
                << "the helper neither took the test's channel nor ended idle";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the helper never stayed up long enough to take the test's channel";
        }
    }
    /// Closes the test's channel and waits until the helper has closed its end. It does that only
    /// after counting the channel out, so from then on its idle countdown runs unless another
    /// client keeps it up.
    void releaseHelper() {
        m_holder->disconnect();
        EXPECT_TRUE(
            eventually([&] { return !openSockets(m_helper->pid()).intersects(m_holderSockets); },
                       kLoadedMachineLimit))
            << "the helper closed its end of the test's channel";
    }
    std::unique_ptr<ChildProcess> startApplication(const QStringList& arguments = {}) {
        return std::make_unique<ChildProcess>(QString::fromLatin1(PATHMOOR_APP_PROGRAM), arguments);
    }

    TemporaryRoot m_root;
    std::unique_ptr<ChildProcess> m_helper;
    std::shared_ptr<QFTolvaneIPCConnection> m_holder;
    QSet<quint64> m_holderSockets;
};

TEST_F(ApplicationProgramTest, StartsAgainstTheHelperAndQuitsCleanlyOnATerminationSignal) {
    // A helper that ends three seconds after its last client has gone: once the test lets go, it
    // stays only while the application, admitted by its signature, holds the global channel.
    constexpr std::chrono::milliseconds kIdleTimeout = 3s;
    startHelper(kIdleTimeout);
    const auto application = startApplication();
    ASSERT_TRUE(application->started());
    // In a fresh root the helper tools are missing, so the application's first request on its
    // channel asks the helper to install them: their file shows that the helper admitted the
    // application and serves it. The application checks the installed helper's signature before
    // it connects, which takes long on a loaded machine.
    ASSERT_TRUE(eventually(
        [&] {
            return QFileInfo::exists(QFPaths::path(QFPaths::Key::HelperFilesFolder) +
                                     QStringLiteral("/TolvaneTools.plist"));
        },
        kLoadedMachineLimit))
        << "the application reached the helper";
    // The data folder comes after the quit signals are taken over, before the helper is reached.
    EXPECT_TRUE(QFileInfo(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL"))).isDir());

    releaseHelper();
    EXPECT_FALSE(m_helper->waitForExit(kIdleTimeout + 1s).has_value())
        << "the application holds its channel to the helper";
    EXPECT_TRUE(application->isRunning()) << "the application keeps running";

    application->signal(SIGTERM);
    EXPECT_EQ(application->waitForExit(kLoadedMachineLimit), std::optional<int>(0));
    EXPECT_EQ(m_helper->waitForExit(kLoadedMachineLimit), std::optional<int>(0))
        << "the quit closed the channel, and the idle helper ended";
}

// A helper that takes the application's connection and never answers (one still starting, or
// hung) holds start-up in its attempts, up to two minutes: a termination signal meanwhile, the
// session ending, ends the program there, as it does once start-up is over.
TEST_F(ApplicationProgramTest, ATerminationSignalWhileTheHelperDoesNotAnswerEndsStartUpThere) {
    ASSERT_TRUE(m_root.installDevelopmentAnchor());
    ASSERT_NO_FATAL_FAILURE(installShippedHelper());
    const QString socketPath = QFPaths::path(QFPaths::Key::HelperSocket);
    QDir().mkpath(QFileInfo(socketPath).absolutePath());
    const QFFileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    ASSERT_LT(static_cast<size_t>(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
              0);
    ASSERT_EQ(::listen(listening.get(), 16), 0);

    const auto application = startApplication();
    ASSERT_TRUE(application->started());
    // Its first attempt: taken, read from never.
    pollfd waiting{listening.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(kLoadedMachineLimit.count())), 1)
        << "the application never tried the helper";
    const QFFileDescriptor taken(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken.isValid());

    application->signal(SIGTERM);
    // Far below the attempts' two minutes; a loaded machine takes a few seconds.
    EXPECT_EQ(application->waitForExit(30s), std::optional<int>(0))
        << "start-up went on with its attempts after the signal";
}

TEST_F(ApplicationProgramTest, ACrashLeavesAReportForTheNextStart) {
    // No helper: crash capture is on before the application looks for one.
    const auto application = startApplication();
    ASSERT_TRUE(application->started());
    const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/CrashReports"));
    // The profiles folder is made after crash capture is on.
    ASSERT_TRUE(eventually(
        [&] {
            return QFileInfo(m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL"))).isDir();
        },
        10s));
    application->signal(SIGSEGV);
    EXPECT_FALSE(application->waitForExit(10s).has_value());
    EXPECT_EQ(application->terminatedBySignal(), std::optional<int>(SIGSEGV));

    const QFCrashReporter reporter(folder);
    ASSERT_TRUE(reporter.hasPendingCrashReport());
    const QFResult<QByteArray> data = reporter.loadPendingCrashReportData();
    ASSERT_TRUE(data.ok());
    const QFResult<QFCrashReport> report = QFCrashReport::reportWithData(data.value());
    ASSERT_TRUE(report.ok()) << report.error().message.toStdString();
    EXPECT_EQ(report.value().program(), QStringLiteral("ravelock-pathmoor"));
    EXPECT_EQ(report.value().signalNumber(), SIGSEGV);
    EXPECT_EQ(report.value().processID(), application->pid());
}

TEST_F(ApplicationProgramTest, ScriptsReachItsConnectionsOnTheSessionBus) {
    if (!PrivateSystemBus::available() || !QFileInfo::exists(QStringLiteral("/usr/bin/gdbus"))) {
        GTEST_SKIP() << "needs dbus-daemon and gdbus";
    }
    PrivateSystemBus bus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(bus.started());
    // A profile whose pre-connect script leaves a mark and stops the attempt there.
    const QString profile = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    QDir().mkpath(profile);
    QFile script(profile + QStringLiteral("/mark.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("echo connected > \"$(dirname \"$0\")/mark\"\necho TolvaneNoConnect\n");
    script.close();
    QFile config(profile + QStringLiteral("/config.conf"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("#tolvane name Office VPN\n#tolvane preconnectscript mark.sh\nremote vpn.test\n");
    config.close();

    startHelper();
    const auto application = startApplication();
    ASSERT_TRUE(application->started());
    const QString applicationPath = QStringLiteral("/com/ostrelle/OstrellePathmoor");
    const QString element = applicationPath + QStringLiteral("/Connections/1");
    ASSERT_TRUE(eventually(
        [&] {
            return gdbus(
                       {QStringLiteral("--object-path"), applicationPath,
                        QStringLiteral("--method"),
                        QStringLiteral("com.ostrelle.OstrellePathmoor.Application.ConnectionList")})
                       .value_or(QString()) == QStringLiteral("([objectpath '%1'],)").arg(element);
        },
        kLoadedMachineLimit));
    const auto property = [&](const QString& name) {
        return gdbus({QStringLiteral("--object-path"), element, QStringLiteral("--method"),
                      QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                      QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"), name})
            .value_or(QString());
    };
    EXPECT_EQ(property(QStringLiteral("Name")), QStringLiteral("(<'Office VPN'>,)"));
    EXPECT_EQ(property(QStringLiteral("State")), QStringLiteral("(<'Disconnected'>,)"));
    EXPECT_EQ(property(QStringLiteral("ServerAddress")), QStringLiteral("(<'vpn.test'>,)"));

    EXPECT_EQ(gdbus({QStringLiteral("--object-path"), applicationPath, QStringLiteral("--method"),
                     QStringLiteral("com.ostrelle.OstrellePathmoor.Application.Connect"),
                     QStringLiteral("Office VPN")}),
              std::optional<QString>(QStringLiteral("()")));
    EXPECT_TRUE(
        eventually([&] { return QFileInfo::exists(profile + QStringLiteral("/mark")); }, 10s))
        << "the connect command started the connection";

    application->signal(SIGTERM);
    EXPECT_EQ(application->waitForExit(10s), std::optional<int>(0));
}

// A connection whose server cannot be reached, connected as a script (or the menu) does: the
// attempt ends and the user is told so on the desktop.
TEST_F(ApplicationProgramTest, AnAttemptOnAnUnreachableServerIsToldToTheUser) {
    if (!PrivateSystemBus::available() || !QFileInfo::exists(QStringLiteral("/usr/bin/gdbus"))) {
        GTEST_SKIP() << "needs dbus-daemon and gdbus";
    }
    PrivateSystemBus bus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(bus.started());
    const QDBusConnection service =
        QDBusConnection::connectToBus(bus.address(), QStringLiteral("program-notifications"));
    RecordingNotificationService notifications;
    ASSERT_TRUE(notifications.registerOn(service));
    const QString profile = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
    QDir().mkpath(profile);
    QFile config(profile + QStringLiteral("/config.conf"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("#tolvane name Office VPN\nremote vpn.invalid\n");
    config.close();

    startHelper();
    const auto application = startApplication();
    ASSERT_TRUE(application->started());
    const QString applicationPath = QStringLiteral("/com/ostrelle/OstrellePathmoor");
    ASSERT_TRUE(eventually(
        [&] {
            return gdbus({QStringLiteral("--object-path"), applicationPath,
                          QStringLiteral("--method"),
                          QStringLiteral("com.ostrelle.OstrellePathmoor.Application.Connect"),
                          QStringLiteral("Office VPN")}) ==
                   std::optional<QString>(QStringLiteral("()"));
        },
        kLoadedMachineLimit));
    // The name resolves nowhere: the attempt ends at its reachability test, before the engine,
    // and the notice says so.
    const std::pair<QString, QString> told{
        QStringLiteral("Office VPN Disconnected"),
        QStringLiteral("The connection Office VPN has disconnected. The server could not be "
                       "reached over the network.")};
    EXPECT_TRUE(eventuallyServingEvents([&] { return notifications.messages().contains(told); },
                                        kLoadedMachineLimit))
        << "nothing told the user";
    EXPECT_EQ(
        gdbus({QStringLiteral("--object-path"), applicationPath + QStringLiteral("/Connections/1"),
               QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
               QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"),
               QStringLiteral("State")}),
        std::optional<QString>(QStringLiteral("(<'Disconnected'>,)")));
    application->signal(SIGTERM);
    EXPECT_EQ(application->waitForExit(10s), std::optional<int>(0));
    QDBusConnection::disconnectFromBus(QStringLiteral("program-notifications"));
}

TEST_F(ApplicationProgramTest, InstallOptionsExitWithoutStartingTheApplication) {
    // A helper process that has already ended: no waiting for it.
    ChildProcess ended(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(ended.waitForExit(5s).has_value());
    const QString bundle = QFileInfo(QString::fromLatin1(PATHMOOR_APP_PROGRAM)).absolutePath();

    struct Case {
        const char* name;
        QStringList arguments;
        int status;
    } const cases[] = {
        // Nothing can be installed here (no authority to ask): said, and the exit status 1.
        {"install", {QStringLiteral("-installHelperTool"), QStringLiteral("YES")}, 1},
        {"self-update copy",
         {QStringLiteral("-automaticInstallHelperTool"), QStringLiteral("YES"),
          QStringLiteral("-helperPid"), QString::number(ended.pid())},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        const auto application = startApplication(c.arguments);
        EXPECT_EQ(application->waitForExit(5s), std::optional<int>(c.status));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_FALSE(QFileInfo::exists(m_root.file(QStringLiteral("data/TolvaneVPP"))))
            << "no start-up ran";
        EXPECT_TRUE(QFileInfo(bundle).isDir())
            << "the build's own folder is no update copy of the helper and stays";
    }
}

TEST_F(ApplicationProgramTest, TheSelfUpdateCopyLeavesNeitherItselfNorItsFolderBehind) {
    REQUIRE_ROOT() << "the helper's update copy is root's";
    ChildProcess ended(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(ended.waitForExit(5s).has_value());
    // Where the helper's self-update puts its copy: a private "update.XXXXXX" folder.
    QTemporaryDir temporary;
    const QString folder = temporary.filePath(QStringLiteral("update.Ab12Cd"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString bundle =
        QDir(QFileInfo(QString::fromLatin1(PATHMOOR_APP_PROGRAM)).absolutePath() +
             QStringLiteral("/../.."))
            .canonicalPath();
    const QString copy = folder + QStringLiteral("/RavelockPathmoor.app");
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), bundle, copy}), 0);
    ChildProcess application(copy + QStringLiteral("/Contents/MacOS/ravelock-pathmoor"),
                             {QStringLiteral("-automaticInstallHelperTool"), QStringLiteral("YES"),
                              QStringLiteral("-helperPid"), QString::number(ended.pid())});
    EXPECT_EQ(application.waitForExit(kLoadedMachineLimit), std::optional<int>(0));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_FALSE(QFileInfo::exists(folder)) << "an empty update folder stays behind";
}

} // namespace
