// A connection's requests to the real helper on the application's global channel: the DNS
// registration of a tunnel in a network namespace of the test's own, and the manual address.
#include "app/core/TolvaneAppDelegate.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/support/QFApplicationBundle.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/TwoTunnels.h"
#include "tests/support/system/files/ImmutableFile.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>

namespace {

using namespace std::chrono_literals;

// Lets a test play the driver's part: the using-declarations make the base's session members
// callable from outside, so an interface can be attached and session values filled in without a
// driver thread.
class TunnelConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::attachNetworkInterface;
    using VPNGUIConnection::changeSession;
    using VPNGUIConnection::SessionValues;
    using VPNGUIConnection::VPNGUIConnection;
};

class VPNGUIConnectionHelperTest : public ::testing::Test {
protected:
    // Googletest runs `TearDown` even when this skips or fails, so `TearDown` has to cope with a
    // fixture that was never set up and with an empty `m_delegate`.
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        // The data folder is put in the environment before the preferences are reset, so whatever
        // is loaded afterwards sees the test's own folder and not the user's.
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        QFPreferences::resetSharedPreferences();
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        // Creates just the folder. The socket itself has to come from the helper, because its
        // appearance is what `runWithHelperInNamespace` takes as the sign that the helper is up.
        QDir().mkpath(QFileInfo(m_socket).absolutePath());
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
    }
    // The thread check comes first, while the application object still exists. The variable goes
    // last, so the preferences are reset while the environment still names the test's folder.
    void TearDown() override {
        expectConnectionThreadsEnded();
        m_delegate.reset();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
    }

    /// Runs `body` in a network namespace with two tunnels and the helper started there, while
    /// this (the main) thread connects the application to that helper and then serves the
    /// main-queue hops the body's connection makes.
    void runWithHelperInNamespace(const std::function<void()>& body) {
        // The two flags form a handshake: the worker raises the first once the helper's socket
        // exists, and this thread raises the second once the application has launched. They are
        // declared before `finished`, whose destructor waits for the worker, so the references the
        // worker captured stay valid on every way out.
        std::atomic<bool> helperReady{false};
        std::atomic<bool> applicationReady{false};
        // The explicit async policy matters: a deferred task would never start, because `wait_for`
        // does not run it and the polls below would never see it ready.
        auto finished = std::async(std::launch::async, [&] {
            runInNetworkNamespace([&] {
                // A failed ASSERT in here returns from this lambda alone. The future then becomes
                // ready without `helperReady`, which is how the main thread learns that the start
                // failed. The helper is declared after the tunnels and so is destroyed before
                // them.
                TwoTunnels tunnels;
                ASSERT_TRUE(tunnels.build());
                ChildProcess helper(QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                                    {QStringLiteral("--socket"), m_socket,
                                     QStringLiteral("--client-group"),
                                     QString::number(::getegid())});
                ASSERT_TRUE(helper.started());
                ASSERT_TRUE(eventually([&] { return QFileInfo::exists(m_socket); }));
                helperReady = true;
                ASSERT_TRUE(eventually([&] { return applicationReady.load(); }, 30s));
                body();
            });
        });
        const bool helperStarted = eventuallyServingEvents(
            [&] {
                // The second condition ends the wait early when the worker has already given up,
                // for example because the tunnels could not be built, instead of using up the 30
                // seconds.
                return helperReady.load() || finished.wait_for(0s) == std::future_status::ready;
            },
            30s);
        // `helperStarted` is also true when the worker merely finished, so `helperReady` is
        // checked again before the application is launched against the helper's socket.
        if (helperStarted && helperReady) {
            m_delegate = TolvaneAppDelegate::create(std::make_unique<StartupHooks>());
            m_delegate->applicationDidFinishLaunching();
            EXPECT_TRUE(m_delegate->appHasLaunched());
            // Raised after `m_delegate` is assigned, so a body that reads the pointer from the
            // worker thread finds it set. The EXPECT above does not return, so the body runs even
            // if that check fails.
            applicationReady = true;
        }
        // Events are served for as long as the body runs, since a body that waits on a main-queue
        // hop would otherwise hang. If the limit passes, leaving the function still blocks in the
        // future's destructor until the worker ends.
        ASSERT_TRUE(eventuallyServingEvents(
            [&] { return finished.wait_for(0s) == std::future_status::ready; }, 120s));
    }

    TemporaryRoot m_root;
    // Declared after `m_root`, so the path is asked for when the temporary root already exists.
    QString m_socket = QFPaths::path(QFPaths::Key::HelperSocket);
    std::shared_ptr<TolvaneAppDelegate> m_delegate;
};

TEST_F(VPNGUIConnectionHelperTest, ConnectedRegistersTheSessionsDNSAndDisconnectedRemovesIt) {
    runWithHelperInNamespace([&] {
        auto connection =
            std::make_shared<TunnelConnection>(QFVPNConfiguration::configurationWithData(
                QStringLiteral("#tolvane proxy-http proxy.corp.test 3128\n"), {}));
        connection->attachNetworkInterface(QStringLiteral("utun10"));
        connection->changeSession([](TunnelConnection::SessionValues& values) {
            values.dnsMode = VPNGUIConnection::DNSSplit;
            values.dnsServers = {QStringLiteral("10.8.0.53"), QStringLiteral("10.8.0.54")};
            values.dnsSearchDomains = {QStringLiteral("corp.test")};
        });

        // There is no wait between this call and the reads below: the test counts on the helper's
        // answer having arrived, and the keys being stored, when `setState` returns.
        connection->setState(VPNGUIConnection::Connected);

        // What the helper made of the request, read back from its key store.
        const QFDynamicStore store(QStringLiteral("test"));
        // The service is named after the attached interface, so the DNS key read here is
        // State:/Network/Service/com.quillfen.Tolvane.utun10/DNS.
        const QString service = QStringLiteral("com.quillfen.Tolvane.utun10");
        const QVariantMap dns =
            store.value(QStringLiteral("State:/Network/Service/%1/DNS").arg(service)).toMap();
        EXPECT_EQ(dns.value(QStringLiteral("ServerAddresses")).toStringList(),
                  (QStringList{QStringLiteral("10.8.0.53"), QStringLiteral("10.8.0.54")}));
        EXPECT_EQ(dns.value(QStringLiteral("SearchDomains")).toStringList(),
                  QStringList{QStringLiteral("corp.test")});
        // The session has no separate domain field in this test; the name expected is the first
        // search domain.
        EXPECT_EQ(dns.value(QStringLiteral("DomainName")).toString(), QStringLiteral("corp.test"));
        // The proxies come from the profile's line, not from the session values, and are kept
        // under Setup: where the DNS is under State:.
        const QVariantMap proxies =
            store.value(QStringLiteral("Setup:/Network/Service/%1/Proxies").arg(service)).toMap();
        EXPECT_EQ(proxies.value(QStringLiteral("HTTPProxy")).toString(),
                  QStringLiteral("proxy.corp.test"));
        EXPECT_EQ(proxies.value(QStringLiteral("HTTPPort")).toInt(), 3128);

        connection->setState(VPNGUIConnection::Disconnected);
        EXPECT_FALSE(
            store.value(QStringLiteral("State:/Network/Service/%1/DNS").arg(service)).isValid())
            << "removeInterfaceDNS took the keys away";
        connection->setToDefaults();
    });
}

// The helper cannot write the host's resolver file (immutable): the connection stays up without
// the tunnel's DNS, and its log says so, with the helper's reason, as a failure.
TEST_F(VPNGUIConnectionHelperTest, DNSTheHelperCouldNotSetIsAFailureInTheLog) {
    const QString resolvConf = m_root.file(QStringLiteral("etc/resolv.conf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(resolvConf).absolutePath()));
    {
        // The inner block closes the file, and so flushes it, before it is made immutable; after
        // that no write would get through.
        QFile file(resolvConf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("nameserver 192.0.2.53\n");
    }
    // Root ignores ordinary file permissions, but the immutable attribute stops root too, with
    // EPERM. That is the "Operation not permitted" looked for in the log. The object outlives the
    // whole helper run, so the file stays locked throughout.
    ImmutableFile immutable(resolvConf);
    ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();
    runWithHelperInNamespace([&] {
        auto connection =
            std::make_shared<TunnelConnection>(QFVPNConfiguration::configurationWithData({}, {}));
        connection->attachNetworkInterface(QStringLiteral("utun10"));
        connection->changeSession([](TunnelConnection::SessionValues& values) {
            values.dnsMode = VPNGUIConnection::DNSSplit;
            values.dnsServers = {QStringLiteral("10.8.0.53")};
        });
        connection->setState(VPNGUIConnection::Connected);
        const QString log = connection->getLogAsString();
        EXPECT_TRUE(log.contains(QStringLiteral("were not set")) &&
                    log.contains(QStringLiteral("Operation not permitted")))
            << log.toStdString();
        EXPECT_EQ(connection->getState(), VPNGUIConnection::Connected);
        connection->setState(VPNGUIConnection::Disconnected);
        connection->setToDefaults();
    });
}

TEST_F(VPNGUIConnectionHelperTest, AManualAddressTheHelperDoesNotSetIsReportedInTheLog) {
    runWithHelperInNamespace([&] {
        auto connection =
            std::make_shared<TunnelConnection>(QFVPNConfiguration::configurationWithData({}, {}));
        connection->attachNetworkInterface(QStringLiteral("utun10"));
        connection->applyManualIPv4Address(QStringLiteral("10.8.0.99"),
                                           QStringLiteral("255.255.255.0"), {});
        connection->applyManualIPv6Address(QStringLiteral("fd00::99"), 64, {});
        // No state was set on this connection, so the log holds exactly one line for each request.
        // The ASSERT on the size protects the `at` calls, and the text is matched from the end
        // because each line starts with a time.
        const QStringList log = connection->getLog();
        ASSERT_EQ(log.size(), 2);
        EXPECT_TRUE(log.at(0).endsWith(QStringLiteral(
            "The manual address 10.8.0.99/255.255.255.0 was not applied to utun10: the helper does "
            "not set addresses")));
        EXPECT_TRUE(log.at(1).contains(QStringLiteral("fd00::99/64 was not applied to utun10")));
        // A refusal to set an address must not cost the connection to the helper, so the channel
        // is checked after both requests.
        EXPECT_TRUE(m_delegate->getTolvaneIPC()->isEstablished())
            << "the helper took both requests";
    });
}

} // namespace
