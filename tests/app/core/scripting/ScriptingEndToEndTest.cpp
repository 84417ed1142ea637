// A script drives the application program end to end over the session bus: the real helper makes
// the tunnel to the engine's test server in network namespaces of the test's own, the login comes
// from the keychain (a private gnome-keyring on the test's session bus), and the server's chain is
// vouched for by the test's CA through the system store the application reads (SSL_CERT_FILE), the
// way the demo does it: no trust check of the application is bypassed.
#include "app/core/keychain/QFKeychain.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "tests/app/core/ApplicationProgramSupport.h"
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

#include <csignal>

namespace {

using namespace std::chrono_literals;

// Launches the application as a child process and steers it with gdbus calls, from Disconnected to
// Connected and back. The order matters: session bus and environment first, then keyring, profile,
// helper and server, and the application last, because a child process takes over its environment
// when it starts. The calls return before the tunnel is up or down, so the test polls the
// connection's state after each command. The login constants go to both the keyring and the
// server, which keeps the two sides in agreement.
const QString kUser = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret");
const QString kApplicationPath = QStringLiteral("/com/ostrelle/OstrellePathmoor");
// The last part is the connection's id, the same `1` that names the folder in writeProfile and the
// keychain entry in storeLogin. Change all three together.
const QString kElementPath = QStringLiteral("/com/ostrelle/OstrellePathmoor/Connections/1");

/// Sets an environment variable for the object's lifetime.
class ScopedVariable {
public:
    // The old value is read in the initialiser list, before the body overwrites it. Whether it was
    // set is kept apart, because qgetenv gives an empty array for an unset variable and for an
    // empty one alike.
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name)) {
        qputenv(name, value);
    }
    ~ScopedVariable() {
        if (m_had) {
            qputenv(m_name, m_previous);
        } else {
            qunsetenv(m_name);
        }
    }
    // A copy would put the old value back twice, the first time while the other object still
    // counts on the new one.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the object; string literals do.
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

/// The connection element's property as gdbus prints it, e.g. "(<'Connected'>,)".
QString connectionProperty(const QString& name) {
    // A call without a result becomes an empty string. That equals none of the expected replies,
    // so a poll simply goes on while the application is not yet on the bus.
    return gdbus({QStringLiteral("--object-path"), kElementPath, QStringLiteral("--method"),
                  QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                  QStringLiteral("com.ostrelle.OstrellePathmoor.Connection"), name})
        .value_or(QString());
}

QString connectionState() {
    return connectionProperty(QStringLiteral("State"));
}

bool command(const QString& method, const QString& name) {
    // `()` is how gdbus prints a reply without values. It tells that the method returned, not that
    // the connection changed, so a state poll has to follow.
    return gdbus({QStringLiteral("--object-path"), kApplicationPath, QStringLiteral("--method"),
                  QStringLiteral("com.ostrelle.OstrellePathmoor.Application.") + method, name}) ==
           std::optional<QString>(QStringLiteral("()"));
}

class ScriptingEndToEndTest : public ::testing::Test {
protected:
    // The members are constructed before this runs, so namespaces and certificates have already
    // been attempted and only their outcome is asked here. Missing programs skip the test, while a
    // failed preparation fails it.
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for network namespaces and tunnel devices";
        if (!PrivateSystemBus::available() ||
            !QFileInfo::exists(QStringLiteral("/usr/bin/gdbus")) ||
            !QFileInfo::exists(QStringLiteral("/usr/bin/gnome-keyring-daemon"))) {
            GTEST_SKIP() << "needs dbus-daemon, gdbus and gnome-keyring";
        }
        ASSERT_TRUE(m_namespaces.isReady());
        ASSERT_TRUE(m_certificates.isReady());
    }
    // GoogleTest calls this even after SetUp skipped or failed, so either process may never have
    // been started. The kill matters when an assertion ended the test early; a full run has
    // already let go of the application.
    void TearDown() override {
        if (m_application) {
            m_application->signal(SIGKILL);
        }
        if (m_helper) {
            m_helper->signal(SIGKILL);
        }
    }

    void startHelper() { startShippedHelper(m_root, m_namespaces.clientNamespace(), m_helper); }
    /// A keyring of the test's own on its session bus, holding the connection's login.
    void storeLogin(PrivateSystemBus& bus) {
        QDir().mkpath(m_root.file(QStringLiteral("keyring/data")));
        QDir().mkpath(m_root.file(QStringLiteral("keyring/run")));
        // Mode 0700: the XDG rules want a runtime directory that its owner alone can enter.
        QFile::setPermissions(m_root.file(QStringLiteral("keyring/run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // `env` gives the three variables to this child alone and leaves the test's own
        // environment as it is. `--unlock` reads the keyring's password from standard input, which
        // is why printf is piped into the daemon.
        m_keyring = std::make_unique<ChildProcess>(
            QStringLiteral("/usr/bin/env"),
            QStringList{
                QStringLiteral("HOME=") + m_root.file(QStringLiteral("keyring")),
                QStringLiteral("XDG_DATA_HOME=") + m_root.file(QStringLiteral("keyring/data")),
                QStringLiteral("XDG_RUNTIME_DIR=") + m_root.file(QStringLiteral("keyring/run")),
                QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                QStringLiteral("printf test | exec gnome-keyring-daemon --foreground "
                               "--unlock --components=secrets")});
        // The daemon needs time to claim its name; storing the login before that would race its
        // start.
        ASSERT_TRUE(eventually(
            [&] { return bus.nameHasOwner(QStringLiteral("org.freedesktop.secrets")); }, 10s));
        // No result is looked at here, so the read below is what turns a login that was not stored
        // into a failure.
        QFKeychain::setUsernameAndPassword(kUser, kPassword, QStringLiteral("ostrellessl"),
                                           QStringLiteral("Office"), QStringLiteral("1"));
        ASSERT_TRUE(QFKeychain::usernamePasswordWithProtocol(
            QStringLiteral("ostrellessl"), QStringLiteral("Office"), QStringLiteral("1")))
            << "the keyring holds the login";
    }
    // The folder lies under the `data` directory the test gives as XDG_DATA_HOME. The remote is
    // the same address m_certificates is made for, so the certificate fits the server that is
    // dialled.
    void writeProfile() {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/1"));
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#tolvane name Office\nremote %1\nwebport 443\n")
                       .arg(TestNamespacePair::serverAddress())
                       .toUtf8());
    }

    // Members are destroyed in reverse order, so the process objects go before the certificates,
    // namespaces and files they use.
    TemporaryRoot m_root;
    TestNamespacePair m_namespaces;
    TestCertificates m_certificates{TestNamespacePair::serverAddress()};
    std::unique_ptr<ChildProcess> m_keyring;
    std::unique_ptr<ChildProcess> m_helper;
    std::unique_ptr<ChildProcess> m_application;
};

TEST_F(ScriptingEndToEndTest, AScriptConnectsAndDisconnectsThroughTheRealHelper) {
    PrivateSystemBus bus(PrivateSystemBus::Kind::Session);
    ASSERT_TRUE(bus.started());
    const ScopedVariable data("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
    const ScopedVariable config("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
    const ScopedVariable offscreen("QT_QPA_PLATFORM", "offscreen");
    // The application's own judgement of the server, against a system store that holds the CA.
    const ScopedVariable store("SSL_CERT_FILE", m_certificates.caCertificate().toUtf8());
    // A failed ASSERT in a helper method returns from that method alone; this wrapper makes it end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(storeLogin(bus));
    ASSERT_NO_FATAL_FAILURE(writeProfile());
    ASSERT_NO_FATAL_FAILURE(startHelper());
    OstrelleServerProcess server(
        m_namespaces.serverNamespace(), m_certificates.serverCertificate(),
        m_certificates.serverKey(),
        QStringList{QStringLiteral("--user"), kUser, QStringLiteral("--password"), kPassword,
                    QStringLiteral("--route"), QStringLiteral("10.213.0.0/255.255.255.0")});
    ASSERT_TRUE(server.waitUntilListening());

    // `ip netns exec` replaces itself with the program, so signals sent to this child reach the
    // application itself.
    m_application = std::make_unique<ChildProcess>(
        QStringLiteral("/usr/sbin/ip"),
        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_namespaces.clientNamespace(),
                    QString::fromLatin1(PATHMOOR_APP_PROGRAM)});
    ASSERT_TRUE(m_application->started());
    // The first answer doubles as the sign that the application is ready for commands.
    ASSERT_TRUE(
        eventually([] { return connectionState() == QStringLiteral("(<'Disconnected'>,)"); }, 30s))
        << "the application answers on the bus";

    ASSERT_TRUE(command(QStringLiteral("Connect"), QStringLiteral("Office")));
    EXPECT_TRUE(
        eventually([] { return connectionState() == QStringLiteral("(<'Connected'>,)"); }, 60s))
        << "state: " << connectionState().toStdString();
    // What the script reads of the tunnel: the address the server gave and the server's own
    // address inside it; the time connected shows once the first second has passed.
    EXPECT_EQ(connectionProperty(QStringLiteral("IPv4Address")),
              QStringLiteral("(<'10.213.0.2'>,)"));
    EXPECT_EQ(connectionProperty(QStringLiteral("ServerIPv4Address")),
              QStringLiteral("(<'10.213.0.1'>,)"));
    // Searching for `second` accepts the singular and the plural, so the poll may land on any
    // count of seconds.
    EXPECT_TRUE(eventually(
        [] {
            return connectionProperty(QStringLiteral("TimeConnected"))
                .contains(QStringLiteral("second"));
        },
        10s))
        << "time connected: " << connectionProperty(QStringLiteral("TimeConnected")).toStdString();

    ASSERT_TRUE(command(QStringLiteral("Disconnect"), QStringLiteral("Office")));
    EXPECT_TRUE(
        eventually([] { return connectionState() == QStringLiteral("(<'Disconnected'>,)"); }, 30s))
        << "state: " << connectionState().toStdString();

    // Unhandled, SIGTERM would end the process by signal without an exit code, so 0 shows an
    // orderly shutdown.
    m_application->signal(SIGTERM);
    EXPECT_EQ(m_application->waitForExit(15s), std::optional<int>(0));
    // Dropping the finished process keeps TearDown from signalling it.
    m_application.reset();
}

} // namespace
