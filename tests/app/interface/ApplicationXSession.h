/** @brief The application program in a real X session with a tray host, connecting through the
 *  real helper to the engine's test server in network namespaces of the test's own. */
#pragma once

#include "tests/app/core/ApplicationProgramSupport.h"
#include "tests/app/interface/XSession.h"
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/system/bus/PrivateSystemBus.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

/// The session (Xvfb, openbox, trayer), a session bus, the helper in the client's namespace and
/// the application program on the session's display. The server's chain is vouched for by the
/// test's CA through the system store the application reads (SSL_CERT_FILE), so no trust panel is
/// bypassed. Skips where the X tools are not installed; needs root for the namespaces.
class ApplicationXSessionTest : public ::testing::Test {
protected:
    static inline const QString kUser = QStringLiteral("alice");
    static inline const QString kPassword = QStringLiteral("s3cret");
    static inline const QString kApplicationClass = QStringLiteral("ravelock-pathmoor");

    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        if (const auto missing =
                xsession::missingTool({QStringLiteral("Xvfb"), QStringLiteral("openbox"),
                                       QStringLiteral("trayer"), QStringLiteral("xdotool"),
                                       QString::fromLatin1(PrivateSystemBus::kDaemonProgram)})) {
            GTEST_SKIP() << missing->toStdString() << " is not installed";
        }
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
        m_bus = std::make_unique<PrivateSystemBus>(PrivateSystemBus::Kind::Session);
        ASSERT_TRUE(m_bus->started());
        // Read after the root and the bus are set, so the session's programs get both.
        m_environment = xsession::environmentUnder(m_root.path());
        m_environment.insert(QStringLiteral("SSL_CERT_FILE"), m_certificates.caCertificate());
    }
    void TearDown() override {
        m_application.reset();
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
    }

    /// The helper as the application ships it, in the client's namespace, where it makes the
    /// tunnel.
    void startHelper() { startShippedHelper(m_root, m_namespaces.clientNamespace(), m_helper); }
    /// The application program in the client's namespace, on the session's display.
    std::unique_ptr<xsession::SessionProgram> launch(const QStringList& arguments = {}) {
        return std::make_unique<xsession::SessionProgram>(
            QStringLiteral("/usr/sbin/ip"),
            QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                        m_namespaces.clientNamespace(), QString::fromLatin1(PATHMOOR_APP_PROGRAM)} +
                arguments,
            m_environment);
    }

    /// A profile named `name` in the data folder's folder `id`, its pre-connect script waiting for
    /// the gate to open (at most a minute) when `gated`.
    void writeProfile(bool gated, const QString& name = QStringLiteral("Office"),
                      const QString& id = QStringLiteral("1")) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QString profile = QStringLiteral("#tolvane name %1\nremote %2\nwebport 443\n")
                              .arg(name, TestNamespacePair::serverAddress());
        if (gated) {
            const QString script = m_root.file(QStringLiteral("gate.sh"));
            QFile file(script);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("i=0\nwhile [ ! -e '%1' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                      "i=$((i + 1)); done\n")
                           .arg(gate())
                           .toUtf8());
            profile += QStringLiteral("#tolvane preconnectscript %1\n").arg(script);
        }
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(profile.toUtf8());
    }
    QString gate() const { return m_root.file(QStringLiteral("gate-open")); }
    void openGate() const { QFile(gate()).open(QIODevice::WriteOnly); }
    /// The login server (kUser, kPassword) in its namespace, the helper, and the session with its
    /// tray host. Fails the test when one does not come (call through ASSERT_NO_FATAL_FAILURE).
    void startServerHelperAndSession() {
        m_server =
            OstrelleServerProcess::startLoginServer(m_namespaces, m_certificates, kUser, kPassword);
        ASSERT_NO_FATAL_FAILURE(startHelper());
        ASSERT_TRUE(m_session.start()) << m_session.serverErrors().toStdString();
        ASSERT_TRUE(m_session.startTrayHost()) << "the tray host did not come up";
    }
    /// Launches the application and waits for its tray icon to settle (`m_icon`). Fails the test
    /// when none comes (call through ASSERT_NO_FATAL_FAILURE).
    void launchToTheTray() {
        m_application = launch();
        m_icon = m_session.settledWindow(kApplicationClass);
        ASSERT_FALSE(m_icon.isEmpty()) << "no tray icon: " << m_application->errors().toStdString();
    }
    /// A script connects the connection named `name` through the application's session-bus
    /// interface; false when the call failed.
    static bool connectByScript(const QString& name) {
        return gdbus({QStringLiteral("--object-path"),
                      QStringLiteral("/com/ostrelle/OstrellePathmoor"), QStringLiteral("--method"),
                      QStringLiteral("com.ostrelle.OstrellePathmoor.Application.Connect"), name})
            .has_value();
    }

    /// The state of the connection in the data folder's folder `id` as a script reads it, e.g.
    /// "(<'Authenticating'>,)"; empty when the call failed.
    static QString connectionState(const QString& id = QStringLiteral("1")) {
        return gdbus({QStringLiteral("--object-path"),
                      QStringLiteral("/com/ostrelle/OstrellePathmoor/Connections/") + id,
                      QStringLiteral("--method"),
                      QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                      QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"),
                      QStringLiteral("State")})
            .value_or(QString());
    }

    /// Types the login server's user and password, as a user would, into the prompt that has the
    /// keyboard, and sends it with Return.
    void typeTheLogin() const {
        ASSERT_TRUE(xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), kUser}));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab")}));
        ASSERT_TRUE(xdotool(
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), kPassword}));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    }
    std::optional<QString> xdotool(const QStringList& arguments) const {
        return m_session.xdotool(arguments);
    }
    /// The application's visible windows.
    QStringList applicationWindows() const {
        return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                        QStringLiteral("--classname"), kApplicationClass})
            .value_or(QString())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    /// A visible window of the application that is not among `known`, once there is one; empty
    /// when none came within `limit`.
    QString newWindow(const QStringList& known,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        QString found;
        xsession::eventually(
            [&] {
                for (const QString& window : applicationWindows()) {
                    if (!known.contains(window)) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    /// Opens the tray menu with a click on the icon and waits until it is on screen. A click that
    /// comes while the last menu is still closing only closes it: then it clicks again.
    bool openMenu(const QString& icon) const {
        const QStringList known = applicationWindows();
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), icon,
                          QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"),
                          QStringLiteral("1")})) {
                return false;
            }
            if (!newWindow(known, std::chrono::seconds(3)).isEmpty()) {
                return true;
            }
        }
        return false;
    }
    /// Keys for the open menu; returns once every window of the menu (all but the icon) has
    /// closed.
    bool choose(const QString& icon, const QStringList& keys) const {
        QStringList menu = applicationWindows();
        menu.removeAll(icon);
        if (!xdotool(QStringList{QStringLiteral("key")} + keys)) {
            return false;
        }
        return xsession::eventually(
            [&] {
                const QStringList shown = applicationWindows();
                return std::none_of(menu.cbegin(), menu.cend(),
                                    [&](const QString& window) { return shown.contains(window); });
            },
            std::chrono::seconds(10));
    }
    /// Connect > the first connection, as the user does it with the keyboard in the tray menu:
    /// the submenu opens on screen, and Return chooses its first item.
    bool connectFromTheTray(const QString& icon) const {
        if (!openMenu(icon)) {
            return false;
        }
        const QStringList withMenu = applicationWindows();
        if (!xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Right")}) ||
            newWindow(withMenu, std::chrono::seconds(10)).isEmpty()) {
            return false;
        }
        return choose(icon, {QStringLiteral("Return")});
    }
    /// Answers the alert `alert` with Return once it takes keys: it ignores keys until it has
    /// had the keyboard a moment, so the user presses again after a rest until it is gone.
    bool answerAlert(const QString& alert) const {
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), alert});
        return xsession::eventually(
            [&] {
                xdotool({QStringLiteral("key"), QStringLiteral("Return")});
                return xsession::eventually([&] { return !applicationWindows().contains(alert); },
                                            std::chrono::milliseconds(1500));
            },
            std::chrono::seconds(20));
    }

    TemporaryRoot m_root;
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<PrivateSystemBus> m_bus;
    QProcessEnvironment m_environment;
    xsession::XSession m_session{m_environment};
    std::unique_ptr<ChildProcess> m_helper;
    std::unique_ptr<OstrelleServerProcess> m_server; ///< once started
    std::unique_ptr<xsession::SessionProgram> m_application;
    QString m_icon; ///< the application's tray icon, once launched to the tray
};
