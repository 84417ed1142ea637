// A second launch hands its files to the running instance over a session bus of the test's own.
#include "app/core/import/ConnectionFileHandoff.h"
#include "tests/app/AppTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <future>

namespace {

/// A private session bus for one test, ended with it.
class PrivateBus {
public:
    // Plays both sides of the file handoff in one process, each side with its own named connection
    // to a private dbus-daemon. The constructor starts the daemon and reads the address it prints,
    // and connect() hands out connections to that address. In the first test one instance
    // registers and collects paths, a second fails to register, and handOff then sends paths over
    // the second's connection. The other test calls handOff with nobody registered. Both are
    // skipped when the daemon gave no address.
    PrivateBus() {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (m_daemon.waitForStarted(5000) && m_daemon.waitForReadyRead(5000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        // Qt keeps connections by name for the whole process, so they are dropped here; otherwise
        // a later connect with the same name would get the old connection.
        for (const QString& name : std::as_const(m_names)) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    bool isReady() const { return !m_address.isEmpty(); }
    /// A new connection to the bus, as another process would have.
    QDBusConnection connect(const QString& name) {
        m_names.append(name);
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

TEST(ConnectionFileHandoffTest, ASecondInstanceHandsItsFilesToTheFirstInOrder) {
    PrivateBus bus;
    if (!bus.isReady()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    QStringList opened;
    ConnectionFileHandoff first(bus.connect(QStringLiteral("first")),
                                [&opened](const QString& path) { opened.append(path); });
    ASSERT_TRUE(first.registerInstance());

    ConnectionFileHandoff second(bus.connect(QStringLiteral("second")), [](const QString&) {
        ADD_FAILURE() << "the second instance opened a file itself";
    });
    EXPECT_FALSE(second.registerInstance());
    // The call blocks its thread until the first instance's main thread has answered it.
    const QDBusConnection secondBus = QDBusConnection(QStringLiteral("second"));
    auto handed = std::async(std::launch::async, [secondBus] {
        return ConnectionFileHandoff::handOff(secondBus, {QStringLiteral("/tmp/a.tolz"),
                                                          QStringLiteral("relative.ovpn"),
                                                          QStringLiteral("/tmp/b.ovpn")});
    });
    // The zero wait only polls, which leaves this thread free to serve the first instance's
    // events.
    ASSERT_TRUE(eventuallyServingEvents([&] {
        return handed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(handed.get());
    ASSERT_TRUE(eventuallyServingEvents([&] { return opened.size() == 2; }));
    // The relative path is dropped without failing the call, and the two absolute ones keep their
    // order.
    EXPECT_EQ(opened, (QStringList{QStringLiteral("/tmp/a.tolz"), QStringLiteral("/tmp/b.ovpn")}));
}

TEST(ConnectionFileHandoffTest, WithoutARunningInstanceNothingIsHandedOff) {
    PrivateBus bus;
    if (!bus.isReady()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    EXPECT_FALSE(ConnectionFileHandoff::handOff(bus.connect(QStringLiteral("alone")),
                                                {QStringLiteral("/tmp/a.tolz")}));
}

} // namespace
