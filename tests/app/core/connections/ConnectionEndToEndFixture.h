/** @brief The application's connection path end to end: the real helper in a network namespace
 *  of the test's own, the vendor test server in another, the prompts recorded. */
#pragma once

#include "app/core/TolvaneAppDelegate.h"
#include "app/core/certificates/CertificateTrustPrompt.h"
#include "app/core/connections/ConnectionPrompts.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/desktop/QFNotifications.h"
#include "app/core/keychain/QFKeychain.h"
#include "app/core/support/QFAlerts.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/net/QFIdentity.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/connections/RecordingPrompts.h"
#include "tests/app/core/desktop/RecordingNotificationService.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <unistd.h>
#include <vector>

/// The application's hooks as far as a quit goes: its manager holds the quit while connections
/// run, so the helper going away under a test (which asks the application to quit) ends nothing
/// of the test's own connections, and no quit waits for them.
class QuitHeldHooks : public StartupHooks {
public:
    bool hasConnectionManager() override { return true; }
    TerminateReply applicationTerminating() override { return TerminateReply::Later; }
};

class ConnectionEndToEndTest : public ::testing::Test {
protected:
    static inline const QString kUser = QStringLiteral("alice");
    static inline const QString kPassword = QStringLiteral("s3cret");

    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        const auto settings = QFPreferences::userPreferences();
        settings->setBool(false, QStringLiteral("KeyChainSupport"));
        settings->setBool(false, QStringLiteral("ReconnectOnWake"));
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
        ASSERT_TRUE(m_root.installHelperFiles());
        QDir().mkpath(QFileInfo(m_socket).absolutePath());
        ASSERT_NO_FATAL_FAILURE(startHelper());
        // The application's global channel, which carries the DNS registration. The quit that
        // the helper's going away asks for is held for the whole test.
        TolvaneAppDelegate::Timing timing;
        timing.quitDisconnectLimit = std::chrono::hours(1);
        m_delegate = TolvaneAppDelegate::create(std::make_unique<QuitHeldHooks>(), timing);
        m_delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(m_delegate->appHasLaunched());
        auto prompts = std::make_unique<RecordingPrompts>();
        m_prompts = prompts.get();
        ConnectionPrompts::setPresenter(std::move(prompts));
        CertificateTrustPrompts::setRecording(true);
    }
    void TearDown() override {
        ConnectionPrompts::setPresenter(nullptr);
        CertificateTrustPrompts::clearRecorded();
        QFAlerts::clearRecorded(); // alerts are shown again after a quit the test asked for
        m_manager.reset();
        m_delegate.reset();
        if (m_notificationBus) {
            QFNotifications::setInstance(nullptr);
            QDBusConnection::disconnectFromBus(QStringLiteral("e2e-notification-service"));
            QDBusConnection::disconnectFromBus(QStringLiteral("e2e-notification-poster"));
            m_notificationBus.reset();
        }
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
        expectConnectionThreadsEnded();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    /// The helper in the client's namespace, on the paths table's socket. Its engine gives a
    /// server 3 s, not 30, to accept a connection: every server here answers at once or never.
    void startHelper() {
        QFile::remove(m_socket);
        m_helper = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(),
                        QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), QStringLiteral("--socket"),
                        m_socket, QStringLiteral("--idle-timeout"), QStringLiteral("60"),
                        QStringLiteral("--client-group"), QString::number(::getegid()),
                        QStringLiteral("--connect-timeout"), QStringLiteral("3")});
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socket); }));
    }
    void writeProfile(const QString& id, const QString& text) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    /// A profile named Office for `remote` (the test server unless named), with `lines` before
    /// its remote.
    static QString officeProfile(const QString& lines = {},
                                 const QString& remote = TestNamespacePair::serverAddress()) {
        return QStringLiteral("#tolvane name Office\n%1remote %2\nwebport 443\n")
            .arg(lines, remote);
    }
    /// Writes `profile` as connection "1" and loads it through a new connection manager.
    void loadConnection(const QString& profile,
                        std::shared_ptr<OstrelleVPNGUIConnection>* connection) {
        ASSERT_NO_FATAL_FAILURE(writeProfile(QStringLiteral("1"), profile));
        m_manager = VPNConnectionManager::manager();
        *connection = std::static_pointer_cast<OstrelleVPNGUIConnection>(
            m_manager->getConnectionById(QStringLiteral("1")));
        ASSERT_TRUE(*connection);
    }
    /// Connects `connection` to the test server, whose certificate the user accepts. The attempt's
    /// threads start in the client's namespace, where the helper makes the tunnel.
    void connectUp(const std::shared_ptr<VPNGUIConnection>& connection) {
        CertificateTrustPrompts::setNextAnswer(true);
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] { connection->connect(); }));
        ASSERT_TRUE(reachState(connection, VPNGUIConnection::Connected))
            << qPrintable(connection->getLogAsString());
    }
    /// The user disconnects `connection`; its attempt ends.
    void disconnectDown(const std::shared_ptr<VPNGUIConnection>& connection) {
        connection->disconnect();
        ASSERT_TRUE(
            reachState(connection, VPNGUIConnection::Disconnected, std::chrono::seconds(30)));
        EXPECT_TRUE(eventuallyServingEvents([&] { return !connection->getConnectionHasStarted(); },
                                            std::chrono::seconds(15)));
    }
    std::unique_ptr<OstrelleServerProcess> startServer(const QStringList& more = {}) {
        return OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser,
                                                       kPassword, more);
    }
    /// Waits, serving the main thread, until `condition` holds; answers every user-name prompt
    /// meanwhile.
    bool answerPromptsUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds limit) {
        return eventuallyServingEvents(
            [&] {
                const auto shown = m_prompts->usernamePrompts();
                for (qsizetype index = m_answered; index < shown.size(); ++index) {
                    if (const auto requester = shown.at(index).requester) {
                        requester->sendUsername(kUser, kPassword, shown.at(index).reference);
                    }
                }
                m_answered = shown.size();
                return condition();
            },
            limit);
    }
    /// Waits, serving the main thread, until `state`; answers every user-name prompt meanwhile.
    bool reachState(const std::shared_ptr<VPNGUIConnection>& connection, qint64 state,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return answerPromptsUntil([&] { return connection->getState() == state; }, limit);
    }
    /// The application's notifications go to a notification service of the test's own.
    void recordNotifications() {
        ASSERT_TRUE(PrivateSystemBus::available()) << "needs dbus-daemon";
        m_notificationBus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_notificationBus->started());
        const QDBusConnection service = QDBusConnection::connectToBus(
            m_notificationBus->address(), QStringLiteral("e2e-notification-service"));
        const QDBusConnection poster = QDBusConnection::connectToBus(
            m_notificationBus->address(), QStringLiteral("e2e-notification-poster"));
        ASSERT_TRUE(m_notifications.registerOn(service));
        QFNotifications::setInstance(std::make_unique<QFNotifications>(poster));
    }
    bool inClient(const QStringList& command) {
        return runTool(QStringLiteral("/usr/sbin/ip"),
                       QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                   m_namespaces.clientNamespace()} +
                           command) == 0;
    }
    QVariant serviceDNS(const QString& interface) const {
        return QFDynamicStore(QStringLiteral("test"))
            .value(QStringLiteral("State:/Network/Service/com.quillfen.Tolvane.%1/DNS")
                       .arg(interface));
    }

    TemporaryRoot m_root;
    QString m_socket = QFPaths::path(QFPaths::Key::HelperSocket);
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<ChildProcess> m_helper;
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
    std::shared_ptr<VPNConnectionManager> m_manager;
    RecordingPrompts* m_prompts = nullptr;
    qsizetype m_answered = 0;
    std::unique_ptr<PrivateSystemBus> m_notificationBus;
    RecordingNotificationService m_notifications;
};
