/*
 * Exercises a connection through its public calls and checks what it reports: its log, states,
 * traffic samples, script results and the content of its DNS registration. The fixture gives each
 * test a private profile folder and one recording delegate, which every connection from
 * `makeConnection` reports to, so its lists grow across connections until a test clears them.
 * Where a driver is needed, the tests change the session themselves, or a subclass does so from
 * its processing thread. Connected sessions run a sampler thread, so a test has to end its
 * sessions before `TearDown` checks that no connection thread is left. The traffic test needs root
 * and works on real tunnels in a network namespace.
 */
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/scripting/AppleScriptConnection.h"
#include "app/core/support/QFApplicationBundle.h"
#include "app/core/support/QFConnectionThreads.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "framework/config/QFVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/host/QFNetworkInterface.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/TwoTunnels.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// The base connection with the driver's hands on the session, as a driver has them.
class TestConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::attachNetworkInterface;
    using VPNGUIConnection::changeSession;
    using VPNGUIConnection::SessionValues;
    using VPNGUIConnection::VPNGUIConnection;
};

/// A driver whose processing thread keeps setting its session up, field by field as a driver
/// does, alternating between two sets of values until told to stop. A reader must only ever see
/// a whole value of one set or the other (or none, before the first write).
class SettingUpConnection : public VPNGUIConnection {
public:
    using VPNGUIConnection::SessionValues;
    using VPNGUIConnection::VPNGUIConnection;

    // The two sets differ in each field compared later, and their lists differ in length: set 0
    // has one DNS server and no search domain, set 1 has two of each. A list caught halfway
    // between them therefore matches neither.
    static SessionValues values(int set) {
        SessionValues values;
        const QString prefix = set == 0 ? QStringLiteral("10.8.0.") : QStringLiteral("172.16.5.");
        values.ipv4Address = QFIPAddress(prefix + QStringLiteral("2"));
        values.serverIPv4Address = QFIPAddress(prefix + QStringLiteral("1"));
        values.ipv4GatewayAddress = values.serverIPv4Address;
        values.ipv6Address =
            QFIPAddress(set == 0 ? QStringLiteral("fd00::2") : QStringLiteral("fd01:1234::2"));
        values.dnsMode = set == 0 ? DNSSplit : DNSFull;
        values.dnsServers = {prefix + QStringLiteral("53")};
        if (set == 1) {
            values.dnsServers.append(prefix + QStringLiteral("54"));
            values.dnsSearchDomains = {QStringLiteral("corp.test"), QStringLiteral("lab.test")};
        }
        return values;
    }
    void stop() { m_stop = true; }
    bool finished() const { return m_finished; }
    int rounds() const { return m_rounds; }

protected:
    // Each round spreads one set over four separate `changeSession` calls, so between calls the
    // session legitimately mixes both sets. Readers can therefore check each field by itself, but
    // not expect two fields to come from the same set.
    void connectionProcessing() override {
        for (int round = 0; !m_stop; ++round) {
            const SessionValues next = values(round % 2);
            changeSession([&](SessionValues& now) { now.ipv4Address = next.ipv4Address; });
            changeSession([&](SessionValues& now) { now.ipv6Address = next.ipv6Address; });
            changeSession([&](SessionValues& now) {
                now.serverIPv4Address = next.serverIPv4Address;
                now.ipv4GatewayAddress = next.ipv4GatewayAddress;
            });
            changeSession([&](SessionValues& now) {
                now.dnsMode = next.dnsMode;
                now.dnsServers = next.dnsServers;
                now.dnsSearchDomains = next.dnsSearchDomains;
            });
            // Counted after the fourth change, so a count above zero means that each field has
            // been written at least once.
            ++m_rounds;
        }
        // The last thing the thread's loop leaves behind: a test that sees it knows that no
        // further session change will follow.
        m_finished = true;
    }

private:
    // Atomic because the test's thread and the processing thread share these three without a lock.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_rounds{0};
};

// One report as the delegate received it: the level and the bare line, without the time that the
// connection's own log puts in front.
struct LogRecord {
    qint64 level;
    QString line;
};

// Keeps each report in order of arrival. The callbacks take the lock because reports can come from
// the sampler's thread as well as from the thread that drives the connection.
class RecordingConnectionDelegate : public QFVPNGUIConnectionDelegate {
public:
    void stateChanged(qint64 state, VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        states.append(state);
    }
    void logChanged(qint64 level, const QString& line, VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        logs.append({level, line});
    }
    void trafficRateUpdate(qint64 in, qint64 out, VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        rates.append({in, out});
    }
    std::mutex m_lock; // guards the lists
    QList<qint64> states;
    QList<LogRecord> logs;
    QList<std::pair<qint64, qint64>> rates;
};

class VPNGUIConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFPreferences::resetSharedPreferences();
        // The bundle path is set before the strings are reloaded, so the reload works with this
        // bundle and the English texts compared in the tests can be found.
        QFApplicationBundle::setPath(QString::fromLatin1(PATHMOOR_APP_BUNDLE));
        QFLocalizedStrings::reload();
        QDir().mkpath(m_folder);
    }
    void TearDown() override {
        expectConnectionThreadsEnded();
        QFApplicationBundle::setPath({});
        QFPreferences::resetSharedPreferences();
    }
    // The configuration is given the path of a file that is never written; what counts is its
    // folder, where the script names in a profile are looked up.
    std::shared_ptr<TestConnection> makeConnection(const QString& profile = {}) {
        auto connection =
            std::make_shared<TestConnection>(QFVPNConfiguration::configurationWithData(
                profile, m_folder + QStringLiteral("/config.conf")));
        connection->setDelegate(m_delegate);
        return connection;
    }
    // The file is closed when the function returns, so a script is complete before a connection
    // runs it. A failed ASSERT leaves this helper alone, not the calling test.
    void writeScript(const QString& name, const QByteArray& body) {
        QFile file(m_folder + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }

    TemporaryRoot m_root;
    QString m_folder = m_root.file(QStringLiteral("data/OstrelleSSL/7"));
    std::shared_ptr<RecordingConnectionDelegate> m_delegate =
        std::make_shared<RecordingConnectionDelegate>();
};

TEST_F(VPNGUIConnectionTest, LogKeepsTheLatestThousandTimestampedLines) {
    const auto connection = makeConnection();
    for (int i = 1; i <= 1001; ++i) {
        connection->appendToLog(0, QStringLiteral("line %1").arg(i));
    }
    const QStringList log = connection->getLog();
    ASSERT_EQ(log.size(), 1000);
    static const QRegularExpression kLine(
        QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: line 2\\z"));
    EXPECT_TRUE(kLine.match(log.first()).hasMatch()) << log.first().toStdString();
    EXPECT_TRUE(log.last().endsWith(QStringLiteral(": line 1001")));
    // 1000 lines joined by newlines have 999 of them, so there is none after the last line.
    EXPECT_EQ(connection->getLogAsString().count(QLatin1Char('\n')), 999);
    // The limit applies to the stored log and not to the reports: the delegate heard of the
    // dropped line too.
    ASSERT_EQ(m_delegate->logs.size(), 1001);
    EXPECT_EQ(m_delegate->logs.last().line, QStringLiteral("line 1001"))
        << "the report has no time";

    connection->clearLog();
    EXPECT_TRUE(connection->getLog().isEmpty());
    // Clearing is itself reported, as level -1 with a null line, which a receiver can tell apart
    // from an ordinary log line that is empty.
    EXPECT_EQ(m_delegate->logs.last().level, -1);
    EXPECT_TRUE(m_delegate->logs.last().line.isNull());
}

TEST_F(VPNGUIConnectionTest, StateChangesAreLoggedAtLevelFiveAndReported) {
    const auto connection = makeConnection();
    // A new connection starts out as Disconnected, so this request has nothing to end: it must
    // neither set the manual flag nor log a change.
    connection->disconnect();
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnected);
    EXPECT_FALSE(connection->getManuallyDisconnected()) << "disconnect in state 2 changes nothing";
    EXPECT_TRUE(m_delegate->logs.isEmpty());

    connection->setState(VPNGUIConnection::Connecting);
    connection->setState(VPNGUIConnection::Authenticating);
    // Ends the session without marking it as the user's wish. The plain `disconnect` below, which
    // comes while the session is already ending, must not turn that mark on afterwards.
    connection->disconnectAndSetManualDisconnect(false);
    EXPECT_EQ(connection->getState(), VPNGUIConnection::Disconnecting);
    EXPECT_EQ(connection->getPreviousState(), VPNGUIConnection::Authenticating);
    EXPECT_FALSE(connection->getManuallyDisconnected());
    connection->disconnect();
    EXPECT_FALSE(connection->getManuallyDisconnected()) << "ignored in state 3";

    // The numbers are Connecting, Authenticating and Disconnecting in the order they were set. The
    // ignored calls add no entry, and so there are three log lines as well.
    EXPECT_EQ(m_delegate->states, (QList<qint64>{1, 4, 3}));
    ASSERT_EQ(m_delegate->logs.size(), 3);
    EXPECT_EQ(m_delegate->logs.at(0).level, 5);
    EXPECT_EQ(m_delegate->logs.at(0).line, QStringLiteral("State changed to Connecting"));
    EXPECT_EQ(m_delegate->logs.at(2).line, QStringLiteral("State changed to Disconnecting"));
    EXPECT_EQ(connection->getStateString(), QStringLiteral("Disconnecting"));
    EXPECT_EQ(connection->getDNSModeAsString(), QStringLiteral("Off"));
}

TEST_F(VPNGUIConnectionTest, ResetLeavesSixtyZeroSamplesAndTheLog) {
    const auto connection = makeConnection();
    connection->setTrafficSampleInterval(5ms);
    for (int cycle = 0; cycle < 3; ++cycle) {
        connection->setState(VPNGUIConnection::Connected);
        // The delegate's list is not cleared between cycles, so the threshold grows: 70, 140, then
        // 210. At least 70 samples a cycle is more than the 60 kept, so the reset has to replace a
        // list that is full of samples.
        ASSERT_TRUE(eventually([&] { return m_delegate->rates.size() >= 70 * (cycle + 1); }));
        connection->setState(VPNGUIConnection::Disconnected);
        connection->setToDefaults();
        const auto [in, out] = connection->getTrafficRateList();
        // The parentheses matter: they make sixty zeros, where braces would make a list of the two
        // numbers 60 and 0.
        EXPECT_EQ(in, QList<qint64>(60, 0));
        EXPECT_EQ(out, QList<qint64>(60, 0));
    }
    EXPECT_FALSE(connection->getLog().isEmpty()) << "the log survives resets";
    const qsizetype reported = m_delegate->rates.size();
    // Two late reports are allowed for a sample already under way. A sampler still running at 5 ms
    // would add about twenty in these 100 ms.
    EXPECT_FALSE(eventually([&] { return m_delegate->rates.size() > reported + 2; }, 100ms))
        << "the sampler stops with the session";
}

// A session's end stops its sampler at once, not at its next sample: the application's end waits
// for it.
TEST_F(VPNGUIConnectionTest, TheSamplerEndsWithItsSessionNotAtItsNextSample) {
    const auto connection = makeConnection();
    // With an hour between samples, a sampler that noticed the end only when it next woke could
    // not be gone within the 60 seconds allowed below.
    connection->setTrafficSampleInterval(1h);
    // The two ways a session can end are tried in turn on one connection, so the second pass also
    // shows that a sampler starts again after the first has stopped.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "state 2");
        connection->setState(VPNGUIConnection::Connected);
        // Shows that a sampler really runs; without this, the check for zero below could pass
        // because none was ever started.
        ASSERT_EQ(QFConnectionThreads::running(), 1) << "no sampler runs";
        if (reset) {
            connection->setToDefaults();
        } else {
            connection->setState(VPNGUIConnection::Disconnected);
        }
        // Not through `waitForAll`, which would cut the sampler's wait short by itself.
        EXPECT_TRUE(eventually([] { return QFConnectionThreads::running() == 0; }, 60s))
            << "the sampler sleeps on";
    }
}

TEST_F(VPNGUIConnectionTest, ConnectedTimeText) {
    // Units that come to zero are left out: 7205 is 2 * 3600 + 5, which gives hours and seconds
    // but no minutes, and 86460 gives a day and a minute. A count of one takes the singular, and
    // zero seconds gives an empty text.
    struct Case {
        qint64 seconds;
        const char* text;
    } const cases[] = {
        {0, ""},
        {1, "1 second"},
        {7205, "2 hours, 5 seconds"},
        {86400 + 60, "1 day, 1 minute"},
        {2 * 86400 + 3600 + 120 + 1, "2 days, 1 hour, 2 minutes, 1 second"},
        {59 * 60 + 59, "59 minutes, 59 seconds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VPNGUIConnection::timeConnectedText(c.seconds), QString::fromUtf8(c.text))
            << c.seconds;
    }
    const auto connection = makeConnection();
    EXPECT_EQ(connection->getTimeConnectedString(), QString()) << "not connected";
    connection->setState(VPNGUIConnection::Connected);
    // Less than a second has passed, so the count is 0 and the text is empty, the same as when not
    // connected.
    EXPECT_EQ(connection->getTimeConnectedString(), QString()) << "the first second of a session";
    connection->setState(VPNGUIConnection::Disconnected);
}

TEST_F(VPNGUIConnectionTest, ProfileFlags) {
    // An empty profile shows the defaults: no connect on start, reconnect on, and a stock name.
    // The last case shows that "yes" and "no" are not read as values: both flags keep their
    // defaults.
    struct Case {
        const char* profile;
        bool connectOnStart;
        bool reconnect;
        const char* name;
    } const cases[] = {
        {"", false, true, "Unnamed Connection"},
        {"#tolvane startonopen true\n#tolvane autoreconnect false\n#tolvane name Office VPN\n",
         true, false, "Office VPN"},
        {"#tolvane startonopen yes\n#tolvane autoreconnect no\n", false, true,
         "Unnamed Connection"},
    };
    for (const Case& c : cases) {
        const auto connection = makeConnection(QString::fromLatin1(c.profile));
        EXPECT_EQ(connection->getConnectOnStartFlag(), c.connectOnStart) << c.profile;
        EXPECT_EQ(connection->getReconnectOnDisconnect(), c.reconnect) << c.profile;
        EXPECT_EQ(connection->getName(), QString::fromLatin1(c.name));
    }
}

TEST_F(VPNGUIConnectionTest, ScriptsRunInTheProfileFolderAndTheirOutputIsLogged) {
    // A script vetoes the connection by what it prints, not by failing: the other pre-connect
    // script also prints something and is let through.
    writeScript(QStringLiteral("pre-veto.sh"), "echo TolvaneNoConnect\n");
    writeScript(QStringLiteral("pre-other.sh"), "echo carry on\n");
    // Writes to a relative path, so the marker lands in the profile folder only if the script was
    // started there. The spaces around the echoed text test the trimming of the result.
    writeScript(QStringLiteral("up.sh"), "pwd > ran-up\necho '  connected here  '\n");
    // Finds its marker's folder from its own path, so the marker appears in the same place
    // whatever the working directory is. It prints nothing, so it has no output of its own to log.
    writeScript(QStringLiteral("global.sh"), "echo global > \"$(dirname \"$0\")/ran-global\"\n");
    struct Case {
        const char* preconnect;
        // A script that is named but does not exist must not block the connection, and neither
        // must a profile that names none, which is the null case.
        bool allowed;
    } const cases[] = {
        {"pre-veto.sh", false},
        {"pre-other.sh", true},
        {"missing.sh", true},
        {nullptr, true},
    };
    for (const Case& c : cases) {
        const QString profile = c.preconnect ? QStringLiteral("#tolvane preconnectscript %1\n")
                                                   .arg(QString::fromLatin1(c.preconnect))
                                             : QString();
        EXPECT_EQ(makeConnection(profile)->runPreConnectScript(), c.allowed)
            << profile.toStdString();
    }

    QFPreferences::userPreferences()->setObject(m_folder + QStringLiteral("/global.sh"),
                                                QStringLiteral("globalConnectedScript"));
    // The global script is set in the preferences by now, but the profile names no script of its
    // own, so not even the global one may run.
    makeConnection()->runConnectedScript();
    EXPECT_FALSE(QFile::exists(m_folder + QStringLiteral("/ran-global")))
        << "a profile without its own script runs neither";

    const auto connection = makeConnection(QStringLiteral("#tolvane connectedscript up.sh\n"));
    // The earlier connections reported to the same delegate. Clearing the list makes the first
    // record below belong to this run.
    m_delegate->logs.clear();
    connection->runConnectedScript();
    QFile ran(m_folder + QStringLiteral("/ran-up"));
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    // The canonical path is compared because `pwd` may print the folder with its symbolic links
    // resolved; trimming removes the newline that `pwd` adds.
    EXPECT_EQ(QString::fromUtf8(ran.readAll()).trimmed(), QDir(m_folder).canonicalPath());
    EXPECT_TRUE(QFile::exists(m_folder + QStringLiteral("/ran-global")));
    ASSERT_FALSE(m_delegate->logs.isEmpty());
    EXPECT_EQ(m_delegate->logs.first().line,
              QStringLiteral("AppleScript returned result: connected here"));
    EXPECT_EQ(m_delegate->logs.first().level, 0);
}

TEST_F(VPNGUIConnectionTest, DNSRegistrationContentHasItsElevenKeys) {
    const auto connection = makeConnection(QStringLiteral(
        "#tolvane proxy-http proxy.test 3128\n#tolvane proxy-automatic http://wpad.test/wpad.dat\n"
        "#tolvane proxy-socks socks.test 0\n"));
    // The IPv6 gateway is left unset and no interface is attached, so the expected map also shows
    // how missing values are passed on: as empty strings under keys that are still present.
    connection->changeSession([](TestConnection::SessionValues& values) {
        values.dnsMode = VPNGUIConnection::DNSSplit;
        values.dnsServers = {QStringLiteral("10.8.0.53")};
        values.winsServers = {QStringLiteral("10.8.0.54")};
        values.dnsSearchDomains = {QStringLiteral("corp.test"), QStringLiteral("lab.test")};
        values.ipv4GatewayAddress = QFIPAddress(QStringLiteral("10.8.0.1"));
        values.serverExternalIPv4Address = QFIPAddress(QStringLiteral("192.0.2.10"));
    });
    connection->setAllIPv4Traffic(true);
    // Comparing the whole map also catches a key too many. The domain is the first search domain,
    // and split mode makes `fullDNS` false. The proxy port 3128 arrives as a number, while port 0
    // stays the text "0"; the automatic proxy has an address and no port.
    const QVariantMap expected{
        {QStringLiteral("dnsServers"), QStringList{QStringLiteral("10.8.0.53")}},
        {QStringLiteral("winsServers"), QStringList{QStringLiteral("10.8.0.54")}},
        {QStringLiteral("domain"), QStringLiteral("corp.test")},
        {QStringLiteral("searchDomains"),
         QStringList{QStringLiteral("corp.test"), QStringLiteral("lab.test")}},
        {QStringLiteral("ipv4Gateway"), QStringLiteral("10.8.0.1")},
        {QStringLiteral("ipv6Gateway"), QStringLiteral("")},
        {QStringLiteral("fullDNS"), false},
        {QStringLiteral("vpnServer"), QStringLiteral("192.0.2.10")},
        {QStringLiteral("proxies"),
         QVariantMap{{QStringLiteral("proxy-http"),
                      QVariantList{QStringLiteral("proxy.test"), qint64(3128)}},
                     {QStringLiteral("proxy-automatic"),
                      QVariantList{QStringLiteral("http://wpad.test/wpad.dat")}},
                     {QStringLiteral("proxy-socks"),
                      QVariantList{QStringLiteral("socks.test"), QStringLiteral("0")}}}},
        {QStringLiteral("allTraffic"), QStringLiteral("4")},
        {QStringLiteral("interface"), QString()},
    };
    EXPECT_EQ(connection->interfaceDNSContent(), expected);

    // The text joins the IP versions whose traffic all goes through the tunnel: "4" from before
    // becomes "46" here, and "6" once IPv4 is switched off.
    connection->setAllIPv6Traffic(true);
    EXPECT_EQ(connection->interfaceDNSContent().value(QStringLiteral("allTraffic")),
              QStringLiteral("46"));
    connection->setAllIPv4Traffic(false);
    EXPECT_EQ(connection->interfaceDNSContent().value(QStringLiteral("allTraffic")),
              QStringLiteral("6"));
    // With no search domain there is no first one to take as the domain, and with no external
    // server address there is none to print; both must become empty strings, not drop out.
    connection->changeSession([](TestConnection::SessionValues& values) {
        values.dnsSearchDomains.clear();
        values.serverExternalIPv4Address.reset();
    });
    EXPECT_EQ(connection->interfaceDNSContent().value(QStringLiteral("domain")),
              QStringLiteral(""));
    EXPECT_EQ(connection->interfaceDNSContent().value(QStringLiteral("vpnServer")),
              QStringLiteral(""));
}

/// One IPv4 UDP datagram of `payload` bytes from 10.8.0.1 to 10.8.0.2, with the tunnel's 4-byte
/// family header in front.
QByteArray tunnelDatagram(int payload) {
    // 28 bytes are the 20 of an IPv4 header without options and the 8 of the UDP header. The zero
    // fill matters: it leaves the checksum field empty while the sum is taken.
    QByteArray packet(28 + payload, '\0');
    auto* bytes = reinterpret_cast<uchar*>(packet.data());
    // Version 4 and a header of five 32-bit words, that is 20 bytes.
    bytes[0] = 0x45;
    qToBigEndian<quint16>(static_cast<quint16>(packet.size()), bytes + 2);
    bytes[8] = 64;
    bytes[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "10.8.0.1", bytes + 12);
    inet_pton(AF_INET, "10.8.0.2", bytes + 16);
    // The IPv4 checksum is the complement of the ones' complement sum of the header's ten 16-bit
    // words, so the other header fields have to be filled in first. For a payload of 100 the words
    // add up to 0x99a4, and 0x665b is stored.
    quint32 sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += qFromBigEndian<quint16>(bytes + i);
    }
    // Carries above 16 bits are added back in at the bottom until none is left.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    qToBigEndian<quint16>(static_cast<quint16>(~sum), bytes + 10);
    qToBigEndian<quint16>(40000, bytes + 20);
    qToBigEndian<quint16>(9, bytes + 22);
    // UDP counts its own 8-byte header in its length, so a payload of 100 gives 108. The UDP
    // checksum after it stays zero, which in IPv4 means that none was computed.
    qToBigEndian<quint16>(static_cast<quint16>(8 + payload), bytes + 24);
    QByteArray header(4, '\0');
    // The 4-byte header is two bytes of flags, left zero, and then the protocol number in network
    // order; 0x0800 is IPv4.
    qToBigEndian<quint16>(0x0800, reinterpret_cast<uchar*>(header.data()) + 2);
    return header + packet;
}

TEST_F(VPNGUIConnectionTest, TrafficRatesComeFromTheTunnelsCounters) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    }
    // The ASSERTs inside return from this lambda, not from the test body. `tunnels` is declared
    // before the connection and so outlives it.
    runInNetworkNamespace([&] {
        TwoTunnels tunnels;
        ASSERT_TRUE(tunnels.build());
        const auto connection = makeConnection();
        EXPECT_EQ(connection->getInterfaceTrafficRates().in, 0) << "no interface: 0/0";
        connection->attachNetworkInterface(QStringLiteral("utun10"));
        ASSERT_TRUE(connection->getNetworkInterface());

        // Each call returns the bytes since the previous call, so this one sets the baseline from
        // which the second is measured.
        const auto first = connection->getInterfaceTrafficRates();
        EXPECT_EQ(first.in, 0);
        EXPECT_EQ(first.out, 0) << "the first read after a reset only records the counters";

        // In: datagrams the tunnel hands to the host. Out: datagrams the host sends into it.
        for (int payload : {100, 300}) {
            const QByteArray datagram = tunnelDatagram(payload);
            // One write to a TUN device is one packet, so the two datagrams go in with two writes,
            // each with its own family header.
            ASSERT_EQ(::write(tunnels.utun10.get(), datagram.constData(), datagram.size()),
                      datagram.size());
        }
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(9);
        inet_pton(AF_INET, "10.8.0.77", &peer.sin_addr);
        const QByteArray payload(500, 'x');
        // 500 bytes of payload become a packet of 528 with the IPv4 and UDP headers, the least
        // that the output counter must show.
        ASSERT_EQ(::sendto(sender, payload.constData(), payload.size(), 0,
                           reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)),
                  payload.size());
        ::close(sender);
        // The kernel counts a tunnel's output when the tunnel's reader takes it.
        const auto readAll = [&] {
            // The poll has no timeout, so the loop stops when the queue is empty and the read
            // cannot block the test.
            pollfd readable{tunnels.utun10.get(), POLLIN, 0};
            char buffer[2048];
            while (::poll(&readable, 1, 0) == 1 &&
                   ::read(tunnels.utun10.get(), buffer, sizeof(buffer)) > 0) {
            }
        };

        // Waits on the interface's own counters, because each call of `getInterfaceTrafficRates`
        // would move the baseline and use up the difference to be checked. The inbound target is
        // 128 + 328 = 456, and the 4-byte family headers are not counted.
        ASSERT_TRUE(eventually([&] {
            readAll();
            const auto totals = connection->getNetworkInterface()->getTraffic();
            return totals.in >= 456 && totals.out >= 528;
        })) << connection->getNetworkInterface()->getTraffic().in
            << " in, " << connection->getNetworkInterface()->getTraffic().out << " out";
        const auto second = connection->getInterfaceTrafficRates();
        EXPECT_EQ(second.in, (28 + 100) + (28 + 300));
        // The host may answer with its own packets (port unreachable, neighbour discovery).
        EXPECT_GE(second.out, 28 + 500);
        const auto third = connection->getInterfaceTrafficRates();
        // Nothing was written to the tunnel since the second read, so the inbound difference is
        // zero. Outbound is not checked, as the host may send packets of its own at any time.
        EXPECT_EQ(third.in, 0);
        // The total equals the raw counter because the first read found the new tunnel's counters
        // at zero.
        EXPECT_EQ(connection->getTrafficTotals().in,
                  qint64(connection->getNetworkInterface()->getTraffic().in));
    });
}

// The scripting interface and the GUI read the session while the processing thread sets it up.
// Every value read must be whole: a torn or freed copy shows up as a value of neither set (or a
// crash).
TEST_F(VPNGUIConnectionTest, SessionReadsDuringSetUpSeeWholeValues) {
    const auto connection = std::make_shared<SettingUpConnection>(
        QFVPNConfiguration::configurationWithData({}, m_folder + QStringLiteral("/config.conf")));
    const SettingUpConnection::SessionValues sets[] = {SettingUpConnection::values(0),
                                                       SettingUpConnection::values(1)};
    // `field` is a pointer to a member, and `std::invoke` reads that member from each candidate: a
    // default-constructed session, for a read before the first write, and then the two sets.
    const auto oneOf = [&](auto field, const auto& read) {
        return read == std::invoke(field, SettingUpConnection::SessionValues()) ||
               read == std::invoke(field, sets[0]) || read == std::invoke(field, sets[1]);
    };
    const auto textOf = [](const std::optional<QFIPAddress>& address) {
        return address ? address->address() : QString();
    };
    const auto textsOf = [&](auto field) {
        // The empty string stands for an address that is not set yet, matching what `textOf` gives
        // for one.
        return QStringList{textOf(std::invoke(field, sets[0])), textOf(std::invoke(field, sets[1])),
                           QString()};
    };
    using Values = SettingUpConnection::SessionValues;
    // Starts the processing thread, which runs `connectionProcessing` until `stop`. Waiting for a
    // full round first keeps the reads from being spent before any value is written.
    connection->connect();
    ASSERT_TRUE(eventually([&] { return connection->rounds() > 0; }));

    // Counts the reads that matched no candidate. Both reading threads add to it, so it has to be
    // atomic.
    std::atomic<int> torn{0};
    constexpr int kReads = 20'000;
    // The GUI's reads: the details window and the DNS registration's copy.
    std::thread gui([&] {
        for (int read = 0; read < kReads; ++read) {
            torn += !oneOf(&Values::dnsServers, connection->getDNSServers());
            torn += !oneOf(&Values::dnsSearchDomains, connection->getDomains());
            torn += !oneOf(&Values::dnsMode, connection->getDNSMode());
            torn += !oneOf(&Values::ipv6Address, connection->getIPv6Address());
            // This map is built from the same session, so its server list goes through the same
            // check as the one from the getter.
            const QVariantMap content = connection->interfaceDNSContent();
            torn += !oneOf(&Values::dnsServers,
                           content.value(QStringLiteral("dnsServers")).toStringList());
        }
    });
    // The scripting interface's reads, as text.
    const AppleScriptConnection scripting(connection);
    const QStringList ipv4 = textsOf(&Values::ipv4Address);
    const QStringList serverIPv4 = textsOf(&Values::serverIPv4Address);
    const QStringList ipv6 = textsOf(&Values::ipv6Address);
    // Runs on the test's own thread alongside the other reader, so the session has two readers and
    // one writer at once. No ASSERT may stand between the thread's start and its join: returning
    // early would destroy a joinable `std::thread`, which terminates the program.
    for (int read = 0; read < kReads; ++read) {
        torn += !ipv4.contains(scripting.IPv4Address());
        torn += !serverIPv4.contains(scripting.serverIPv4Address());
        torn += !ipv6.contains(scripting.IPv6Address());
    }
    // The join comes before `stop`, so the writer keeps changing the session until the last read
    // is done.
    gui.join();
    const int rounds = connection->rounds();
    connection->stop();
    // Waits until the processing loop has been left, so that the connection is not released while
    // its thread still changes the session.
    ASSERT_TRUE(eventually([&] { return connection->finished(); }));
    EXPECT_EQ(torn, 0);
    EXPECT_GT(rounds, 1) << "the set-up changed the session while it was read";
}

} // namespace
