// The DNS watcher: when it re-registers a full-DNS connection, how often, and when it watches,
// against the connection manager's own connections.
#include "app/core/desktop/DNSSupport.h"
#include "app/core/connections/OstrelleVPNGUIConnection.h"
#include "app/core/connections/VPNConnectionManager.h"
#include "framework/config/preferences/QFPreferences.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Drives the DNS watcher with a made-up list of system servers and counts the log lines that a
// connection gains when it is registered again. Profiles written to a temporary data folder give
// the connection manager three full-DNS connections, one of them without servers. A test marks a
// connection as up, tells the watcher through its connect event, changes the system list and
// reports a change. The list is shared with the watcher's callback and guarded by a lock.
class DNSSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", m_root.file(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_root.file(QStringLiteral("config")).toUtf8());
        QFPreferences::resetSharedPreferences();
        // The profiles are on disk before the manager is fetched below, so it can find them
        // however early it reads the folder.
        writeProfile(QStringLiteral("1"), "#tolvane dnsserver 10.0.0.53\n");
        writeProfile(QStringLiteral("2"), "#tolvane dnsserver 10.0.1.53\n");
        writeProfile(QStringLiteral("3"), ""); // full DNS, but no servers
        m_manager = VPNConnectionManager::manager();
        // The watcher learns the system's servers through this callback, so the machine's real
        // resolver settings play no part. It takes the lock so that it may be called from another
        // thread.
        m_dns = std::make_unique<DNSSupport>(m_manager, [this] {
            const std::scoped_lock lock(m_systemLock);
            return m_system;
        });
        // No test lasts an hour, so a second registration can happen only where a test lowers the
        // interval itself.
        m_dns->setMinimumInterval(std::chrono::hours(1));
    }
    void TearDown() override {
        QFPreferences::resetSharedPreferences();
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    // The id names the folder and ends the connection's name: "1" gives folder 1 and "Conn1". The
    // extra text goes in as it is, so it must be whole lines.
    void writeProfile(const QString& id, const char* extra) {
        const QString folder = m_root.file(QStringLiteral("data/TolvaneVPP/OstrelleSSL/") + id);
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/config.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#tolvane name Conn") + id.toLatin1() +
                   "\n#tolvane dns full\nremote vpn.test\n" + extra);
    }
    std::shared_ptr<OstrelleVPNGUIConnection> connection(const QString& id) {
        return std::static_pointer_cast<OstrelleVPNGUIConnection>(m_manager->getConnectionById(id));
    }
    void setSystem(const QStringList& servers) {
        const std::scoped_lock lock(m_systemLock);
        m_system = servers;
    }
    // Counts registrations by their log message, so this text must match the one the connection
    // logs.
    static qsizetype restorations(const std::shared_ptr<OstrelleVPNGUIConnection>& connection) {
        return connection->getLog()
            .filter(QStringLiteral("DNS change detected, restoring DNS settings"))
            .size();
    }
    // Down by the user's choice, so nothing reconnects it.
    static void takeDown(const std::shared_ptr<OstrelleVPNGUIConnection>& connection) {
        connection->disconnectAndSetManualDisconnect(true);
        // Sets the state directly, so the following disconnect event finds the connection down
        // without waiting.
        connection->setState(VPNGUIConnection::Disconnected);
    }

    TemporaryRoot m_root;
    std::shared_ptr<VPNConnectionManager> m_manager;
    std::unique_ptr<DNSSupport> m_dns;
    std::mutex m_systemLock; // guards m_system
    QStringList m_system;
};

TEST_F(DNSSupportTest, OnlyAForeignSystemServerRegistersTheConnectionAgain) {
    setSystem({QStringLiteral("192.0.2.1")});
    m_dns->dnsChangeDetected();
    EXPECT_FALSE(m_dns->dnsChanged()) << "no full-DNS connection is up";

    const auto first = connection(QStringLiteral("1"));
    first->connectedProcessing();
    ASSERT_EQ(first->getDNSMode(), VPNGUIConnection::DNSFull);
    setSystem({QStringLiteral("10.0.0.53")});
    m_dns->connectEvent();
    EXPECT_TRUE(m_dns->isMonitoring());
    // An empty system list holds no foreign server, so it does not count as a change.
    setSystem({});
    EXPECT_FALSE(m_dns->dnsChanged());
    EXPECT_EQ(restorations(first), 0);

    // The connection's own server is still listed first; one foreign server beside it is enough.
    setSystem({QStringLiteral("10.0.0.53"), QStringLiteral("192.0.2.1")});
    m_dns->dnsChangeDetected();
    EXPECT_EQ(restorations(first), 1);
    // The change the registration itself causes comes within the interval: no second one.
    m_dns->dnsChangeDetected();
    EXPECT_EQ(restorations(first), 1);
    // With no interval the same unchanged list triggers a registration again, which shows that the
    // hour was what held the second one back.
    m_dns->setMinimumInterval(std::chrono::milliseconds(0));
    m_dns->dnsChangeDetected();
    EXPECT_EQ(restorations(first), 2);
}

TEST_F(DNSSupportTest, AConnectionWithoutServersIsNeverRegisteredAgain) {
    // Lifts the limit, so that it cannot be the reason why nothing is registered.
    m_dns->setMinimumInterval(std::chrono::milliseconds(0));
    const auto serverless = connection(QStringLiteral("3"));
    serverless->connectedProcessing();
    ASSERT_TRUE(serverless->getDNSServers().isEmpty());
    // With no servers of its own, any system server would look foreign to this connection, and
    // every change would register it again.
    setSystem({QStringLiteral("192.0.2.1")});
    m_dns->connectEvent();
    for (int change = 0; change < 3; ++change) {
        EXPECT_FALSE(m_dns->dnsChanged());
    }
    EXPECT_EQ(restorations(serverless), 0);
}

TEST_F(DNSSupportTest, WatchesUntilTheLastFullDNSConnectionIsDown) {
    const auto first = connection(QStringLiteral("1"));
    const auto second = connection(QStringLiteral("2"));
    first->connectedProcessing();
    m_dns->connectEvent();
    second->connectedProcessing();
    m_dns->connectEvent();
    takeDown(first);
    m_dns->disconnectEvent();
    // The second connection is still up, so the first one's end must not stop the watching.
    EXPECT_TRUE(m_dns->isMonitoring());
    takeDown(second);
    m_dns->disconnectEvent();
    EXPECT_FALSE(m_dns->isMonitoring());
    // While a connection was up this foreign server would have caused a registration; now that
    // watching has stopped it must cause none.
    setSystem({QStringLiteral("192.0.2.1")});
    m_dns->dnsChangeDetected();
    EXPECT_EQ(restorations(first) + restorations(second), 0);
}

} // namespace
