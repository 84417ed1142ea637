// What leaves the client host's outside interface in clear while a connection that carries all
// traffic and DNS is up, and while it ends: a program queries the resolver's name server of the
// moment and sends a datagram into the tunnel every 50 ms, and a tap on the outside interface
// counts what of it goes out there instead while the host still uses the tunnel. Also two
// tunnels that push one network, and a network that cannot be routed into the tunnel at all.
#include "tests/helper/service/HelperEndToEndRig.h"
#include "tests/support/TestText.h"
#include "tests/support/net/LeakTrafficGenerator.h"
#include "tests/support/net/OutgoingPacketCounter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace helper_end_to_end;

const QString kTunnelDNS = QStringLiteral("10.213.0.53");
/// An address only the tunnel's routes reach: with them gone it would go out by the default route.
const QString kProbe = QStringLiteral("10.30.0.7");
const QString kHostDNS = QStringLiteral("198.18.7.254");

class HelperLeakEndToEndTest : public HelperConnectionDNSEndToEndTest {
protected:
    /// The client host reaches everything else through the server's side of the veth, so
    /// whatever the tunnel lets slip goes out there, where the counter sees it.
    void routeEverythingOutside() {
        ASSERT_TRUE(inClient({s("ip"), s("route"), s("add"), s("default"), s("via"),
                              TestNamespacePair::serverAddress()}));
    }

    /// The client host as a desktop's network manager sets it up: the outside link's default
    /// route learnt by DHCP, with a metric and the link's MTU; an IPv6 default learnt from a
    /// router's advertisement, preferred high and expiring; a second link (wireless, say) with a
    /// default route of its own behind the first.
    void desktopHost() {
        const QString outside = m_namespaces.clientDevice();
        for (const QString& command :
             {s("ip route add default via %1 dev %2 proto dhcp metric 100 mtu 1450")
                  .arg(TestNamespacePair::serverAddress(), outside),
              s("ip -6 addr add fd18:7::2/64 dev %1 nodad").arg(outside),
              s("ip -6 route add default via fe80::1 dev %1 proto ra metric 100 pref high "
                "expires 1800")
                  .arg(outside),
              s("ip link add %1 type veth peer name %1peer").arg(kWireless),
              s("ip link set %1peer up").arg(kWireless), s("ip link set %1 up").arg(kWireless),
              s("ip addr add 192.168.77.2/24 dev %1").arg(kWireless),
              s("ip route add default via 192.168.77.1 dev %1 proto dhcp metric 600")
                  .arg(kWireless)}) {
            ASSERT_TRUE(inClient(command.split(QLatin1Char(' ')))) << command.toStdString();
        }
        // The second link's IPv6 link-local addresses and routes come on the kernel's own time.
        ASSERT_TRUE(eventually([&] {
            return inClient(
                {s("sh"), s("-c"),
                 s("ip -6 route show table local | grep -q '^local fe80:.* dev %1 ' "
                   "&& ip -6 route show table local | grep -q '^local fe80:.* dev %1peer '")
                     .arg(kWireless)});
        }));
    }

    const QString kWireless = s("wireless0");

    /// A tap on the client's outside link, and traffic to the resolver's name server of the
    /// moment and to `probe`: both made inside the client's namespace.
    struct OutsideWatch {
        std::unique_ptr<OutgoingPacketCounter> counter;
        std::unique_ptr<LeakTrafficGenerator> generator;
    };
    /// The generator's rounds 1 to `last`.
    static QSet<quint16> roundsUpTo(quint16 last) {
        QSet<quint16> rounds;
        for (quint16 round = 1; round <= last; ++round) {
            rounds.insert(round);
        }
        return rounds;
    }

    void watchOutside(const QString& probe, OutsideWatch& watch) {
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] {
            watch.counter = std::make_unique<OutgoingPacketCounter>(m_namespaces.clientDevice());
            watch.generator =
                std::make_unique<LeakTrafficGenerator>(resolverFile(), kTunnelDNS, probe);
        }));
        ASSERT_TRUE(watch.counter->isReady() && watch.generator->isReady());
    }

    QStringList errorLines(const ApplicationStandIn& application) const {
        QStringList errors;
        for (const auto& event : application.events()) {
            if (event.name == s("vpnLogChanged") &&
                event.content.value(s("logLevel")).toLongLong() == 2) {
                errors.append(event.content.value(s("logLine")).toString());
            }
        }
        return errors;
    }
};

TEST_F(HelperLeakEndToEndTest, NothingLeavesInClearWhileATunnelIsUpOrWhenItEnds) {
    struct Case {
        const char* name;
        /// Run by sh in the client's namespace, %1 the tunnel's name; none: the user disconnects.
        const char* script;
        /// How the error line begins, %1 the tunnel's name; none: the end is no error.
        const char* logged;
    };
    const Case cases[] = {
        {"routes deleted",
         "ip route show dev %1 | while read -r route; do ip route del $route dev %1; done "
         "2>/dev/null; true",
         "A route into the tunnel interface %1 was removed or changed"},
        {"address flushed", "ip addr flush dev %1", "The address of the tunnel interface %1 was"},
        {"user disconnect", nullptr, nullptr},
        {"link lost", "ip link set %1 down", "The tunnel interface %1 was taken down"},
    };
    writeResolverFile(m_hostResolver, 0640);
    routeEverythingOutside();
    const auto server = startServer({s("--route"), s("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected connected = connectWithFullDNS();
        ApplicationStandIn& application = *connected.client.application;
        ASSERT_EQ(resolverServers(), QStringList{kTunnelDNS});

        OutsideWatch watch;
        ASSERT_NO_FATAL_FAILURE(watchOutside(kProbe, watch));
        std::unique_ptr<OutgoingPacketCounter>& counter = watch.counter;
        std::unique_ptr<LeakTrafficGenerator>& generator = watch.generator;
        ASSERT_TRUE(eventually([&] { return generator->queriesSentTo(kTunnelDNS) >= 3; }));

        if (c.script != nullptr) {
            const QString script = s(c.script).arg(connected.interface);
            ASSERT_TRUE(inClient({s("sh"), s("-c"), script})) << script.toStdString();
        } else {
            application.channel->sendMessageAndDontWait(
                s("disconnect"), {{kUUID, connected.client.startReply.value(kUUID)}});
        }
        const bool ending = application.waitForState(3, 5s);
        EXPECT_TRUE(ending) << "the connection still calls itself connected";
        if (!ending) {
            application.channel->sendMessageAndDontWait(
                s("disconnect"), {{kUUID, connected.client.startReply.value(kUUID)}});
        }
        ASSERT_TRUE(application.waitForState(2));
        // The application takes its registration back once it hears the connection has ended.
        ASSERT_TRUE(connected.global->channel->sendMessage(
            s("removeInterfaceDNS"), {{s("interface"), connected.interface}}));
        // The resolver names the host's own server again, and the counter sees those queries.
        EXPECT_TRUE(eventually([&] { return counter->packetsTo(kHostDNS, 53) >= 2; }));

        // What was sent while the host used the tunnel must not have left by the outside.
        const QSet<quint16> guarded = generator->guardedRounds();
        EXPECT_GE(guarded.size(), 3);
        const QSet<quint16> queries = counter->payloadNumbersTo(kTunnelDNS, 53) & guarded;
        const QSet<quint16> probes = counter->payloadNumbersTo(kProbe, 9) & guarded;
        EXPECT_EQ(queries.size(), 0) << "DNS queries to the tunnel's server left in clear";
        EXPECT_EQ(probes.size(), 0) << "packets into the tunnel left in clear";
        const QStringList errors = errorLines(application);
        if (c.logged != nullptr) {
            // Ended as a link loss ends: no state 3 of a disconnect before its own.
            EXPECT_EQ(application.states(), (std::vector<qint64>{1, 0, 3, 2}));
            const QString expected = s(c.logged).arg(connected.interface);
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const QString& line) {
                return line.startsWith(expected) && line.contains(s("the connection ends"));
            })) << errors.join(QLatin1Char('|')).toStdString();
        } else {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('|')).toStdString();
        }
        generator.reset();
        counter.reset();
        expectHostBackTo(before);
    }
}

// A host set up as a desktop's: after every kind of end of a full-DNS and of a split-DNS
// connection its routes (every table, both families, every attribute), rules, addresses and
// resolver are exactly as before, and nothing meant for the tunnel left in clear meanwhile.
TEST_F(HelperLeakEndToEndTest, EveryEndLeavesADesktopHostAsItWas) {
    struct Case {
        const char* name;
        bool fullDNS;
        End end;
    };
    const Case cases[] = {
        {"full DNS, disconnected", true, End::Disconnect},
        {"full DNS, server gone", true, End::ServerGone},
        {"full DNS, client killed", true, End::ClientKilled},
        {"full DNS, helper killed and started again", true, End::HelperKilled},
        {"split DNS, disconnected", false, End::Disconnect},
        {"split DNS, server gone", false, End::ServerGone},
        {"split DNS, client killed", false, End::ClientKilled},
        {"split DNS, helper killed and started again", false, End::HelperKilled},
    };
    // Inside the network every server pushes: the tunnel carries it in either mode.
    const QString probe = s("10.213.0.7");
    writeResolverFile(m_hostResolver, 0640);
    ASSERT_NO_FATAL_FAILURE(desktopHost());
    const HostState before = hostState();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = startServer(c.fullDNS ? QStringList{s("--route"), s("0.0.0.0/0.0.0.0")}
                                            : QStringList{s("--dns"), s("10.213.0.54")});
        Connected connected =
            connectAndRegisterDNS(c.fullDNS ? QStringList{} : QStringList{s("corp.example.test")});
        ApplicationStandIn& application = *connected.client.application;
        ASSERT_EQ(application.controlLine(s("DNSMode")), c.fullDNS ? s("full") : s("split"));

        OutsideWatch watch;
        ASSERT_NO_FATAL_FAILURE(watchOutside(probe, watch));
        std::unique_ptr<OutgoingPacketCounter>& counter = watch.counter;
        std::unique_ptr<LeakTrafficGenerator>& generator = watch.generator;
        ASSERT_TRUE(eventually([&] { return generator->lastRound() >= 3; }));
        // Sent while the connection was up, before its end began: none may leave in clear.
        const quint16 lastRoundUp = generator->lastRound();

        ASSERT_NO_FATAL_FAILURE(endConnection(c.end, connected, *server));
        EXPECT_TRUE(eventually([&] { return !interfaceExists(connected.interface); }, 15s));
        EXPECT_TRUE(eventually([&] { return readResolverFile() == m_hostResolver; }, 15s));
        const QSet<quint16> guarded = generator->guardedRounds();
        generator.reset();

        const QSet<quint16> early = roundsUpTo(lastRoundUp);
        // While the resolver named the tunnel's server (full DNS), neither a query nor a probe
        // may have left by the outside link, however the connection ended.
        EXPECT_EQ(counter->payloadNumbersTo(probe, 9) & (early | guarded), QSet<quint16>())
            << "packets into the tunnel left in clear";
        EXPECT_EQ(counter->payloadNumbersTo(kTunnelDNS, 53) & guarded, QSet<quint16>())
            << "DNS queries to the tunnel's server left in clear";
        if (c.fullDNS) {
            EXPECT_GE(guarded.size(), 3);
        }
        counter.reset();
        expectHostBackTo(before);
        server.reset();
    }
}

// What was routed into a tunnel must not leave in clear while its connection ends, not once
// its DNS is taken back, not once its device has gone, not while the engine logs out: only once
// the application has been told the connection ended. The server holds its answer to the logout,
// so that the end lasts long enough to be seen, and the rounds sent while it is held, before the
// answer has gone, were certainly sent before the end was told.
TEST_F(HelperLeakEndToEndTest, NothingMeantForTheTunnelLeavesInClearBeforeItsEndIsTold) {
    enum class End { Disconnect, HelperStop };
    struct Case {
        const char* name;
        End end;
    };
    // The stop comes last: the helper is gone after it.
    const Case cases[] = {{"full DNS, disconnected", End::Disconnect},
                          {"full DNS, helper stopped", End::HelperStop}};
    writeResolverFile(m_hostResolver, 0640);
    routeEverythingOutside();
    const HostState before = hostState();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server =
            startServer({s("--route"), s("0.0.0.0/0.0.0.0"), s("--logout-delay-ms"), s("3000")});
        Connected connected = connectWithFullDNS();
        ApplicationStandIn& application = *connected.client.application;

        OutsideWatch watch;
        ASSERT_NO_FATAL_FAILURE(watchOutside(kProbe, watch));
        std::unique_ptr<OutgoingPacketCounter>& counter = watch.counter;
        std::unique_ptr<LeakTrafficGenerator>& generator = watch.generator;
        ASSERT_TRUE(eventually([&] { return generator->lastRound() >= 3; }));

        if (c.end == End::Disconnect) {
            application.channel->sendMessageAndDontWait(
                s("disconnect"), {{kUUID, connected.client.startReply.value(kUUID)}});
        } else {
            m_helper->signal(SIGTERM);
        }
        ASSERT_TRUE(server->waitForEvent(s("LOGOUT_HELD"), 15s)) << server->events().toStdString();
        const quint16 heldFrom = generator->lastRound();
        ASSERT_TRUE(eventually([&] { return generator->lastRound() >= heldFrom + 4; }));
        const quint16 sentBeforeTheEnd = generator->lastRound();
        ASSERT_TRUE(server->eventLine(s("LOGOUT token")).isEmpty())
            << "the logout was answered before the rounds were sent: the machine is too slow "
               "for the hold";

        if (c.end == End::Disconnect) {
            ASSERT_TRUE(application.waitForState(2));
            ASSERT_TRUE(connected.global->channel->sendMessage(
                s("removeInterfaceDNS"), {{s("interface"), connected.interface}}));
        } else {
            ASSERT_TRUE(m_helper->waitForExit(20s).has_value());
        }
        EXPECT_TRUE(eventually([&] { return !interfaceExists(connected.interface); }, 15s));
        generator.reset();
        EXPECT_EQ(counter->payloadNumbersTo(kProbe, 9) & roundsUpTo(sentBeforeTheEnd),
                  QSet<quint16>())
            << "packets into the tunnel left in clear before its end was told";
        counter.reset();
        expectHostBackTo(before);
    }
}

/// A second server, reached by an outside link of its own: its own pair of namespaces, and a veth
/// from the client's namespace into its server namespace.
class HelperTwoServersEndToEndTest : public HelperLeakEndToEndTest {
protected:
    void SetUp() override {
        HelperLeakEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_second.isReady());
        ASSERT_EQ(runTool(s("/usr/sbin/ip"),
                          {s("-n"), m_namespaces.clientNamespace(), s("link"), s("add"),
                           kSecondOutside, s("type"), s("veth"), s("peer"), s("name"),
                           s("outsidepeer"), s("netns"), m_second.serverNamespace()}),
                  0);
        ASSERT_TRUE(
            inClient({s("ip"), s("addr"), s("add"), s("198.18.8.2/30"), s("dev"), kSecondOutside}));
        ASSERT_TRUE(inClient({s("ip"), s("link"), s("set"), kSecondOutside, s("up")}));
        for (const QStringList& command : {words("ip addr add 198.18.8.1/30 dev outsidepeer"),
                                           words("ip link set outsidepeer up")}) {
            ASSERT_EQ(
                runTool(s("/usr/sbin/ip"),
                        QStringList{s("netns"), s("exec"), m_second.serverNamespace()} + command),
                0);
        }
        // Its IPv6 link-local address and route come on the kernel's own time: not a change a
        // connection made.
        ASSERT_TRUE(eventually([&] {
            return inClient({s("sh"), s("-c"),
                             s("ip -6 route show table local | grep -q '^local fe80:.* dev %1 '")
                                 .arg(kSecondOutside)});
        }));
    }

    /// The shared network's address `kShared` answers pings in both servers' namespaces.
    void answerTheSharedAddress() {
        for (const QString& server : {m_namespaces.serverNamespace(), m_second.serverNamespace()}) {
            ASSERT_EQ(runTool(s("/usr/sbin/ip"), {s("-n"), server, s("addr"), s("add"),
                                                  kShared + s("/32"), s("dev"), s("lo")}),
                      0);
        }
    }

    std::unique_ptr<OstrelleServerProcess> startSecondServer(const QStringList& extra) {
        return OstrelleServerProcess::startLoginServer(
            m_second, m_certificates, kUser, kPassword,
            QStringList{s("--client-ip"), s("10.214.0.2"), s("--server-ip"), s("10.214.0.1")} +
                extra);
    }

    QString routeTo(const QString& address) {
        QProcess ip;
        ip.start(s("ip"), {s("-n"), m_namespaces.clientNamespace(), s("route"), s("get"), address});
        ip.waitForFinished(10'000);
        return QString::fromUtf8(ip.readAllStandardOutput() + ip.readAllStandardError());
    }

    const QString kSecondOutside = s("outside1");
    const QString kShared = s("10.60.0.7");
    const QString m_secondConfiguration = s("remote 198.18.8.1\nwebport 443\n");
    TestNamespacePair m_second;
};

// Tunnel A and then tunnel B, to another server by another outside link, push one network (and
// both the name servers' network): each tunnel's route is in the table, the first carries it,
// and once A has ended B carries it, its twin behind it; nothing meant for them leaves in clear.
TEST_F(HelperTwoServersEndToEndTest, TwoTunnelsThatPushOneNetworkEachCarryItWhileUp) {
    writeResolverFile("nameserver 10.213.0.53\n", 0644);
    routeEverythingOutside();
    ASSERT_NO_FATAL_FAILURE(answerTheSharedAddress());
    const QStringList shared{s("--route"), s("10.60.0.0/255.255.0.0")};
    const auto serverA = startServer(shared);
    const auto serverB = startSecondServer(shared);
    const HostState before = hostState();

    Client a = start(m_configuration);
    ASSERT_TRUE(a.application->waitForState(0));
    const QString tunnelA = a.application->controlLine(s("Interface"));
    Client b = start(m_secondConfiguration);
    ASSERT_TRUE(b.application->waitForState(0));
    const QString tunnelB = b.application->controlLine(s("Interface"));
    EXPECT_EQ(errorLines(*b.application), QStringList{});

    std::unique_ptr<OutgoingPacketCounter> outsideA;
    std::unique_ptr<OutgoingPacketCounter> outsideB;
    std::unique_ptr<LeakTrafficGenerator> generator;
    ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] {
        outsideA = std::make_unique<OutgoingPacketCounter>(m_namespaces.clientDevice());
        outsideB = std::make_unique<OutgoingPacketCounter>(kSecondOutside);
        generator = std::make_unique<LeakTrafficGenerator>(resolverFile(), kTunnelDNS, kShared);
    }));
    ASSERT_TRUE(outsideA->isReady() && outsideB->isReady() && generator->isReady());
    const auto inClear = [&] {
        int packets = 0;
        for (OutgoingPacketCounter* counter : {outsideA.get(), outsideB.get()}) {
            packets += counter->packetsToNetwork(s("10.60.0.0"), 16) +
                       counter->packetsToNetwork(s("10.213.0.0"), 24);
        }
        return packets;
    };

    EXPECT_TRUE(routeTo(kShared).contains(s(" dev ") + tunnelA)) << routeTo(kShared).toStdString();
    EXPECT_TRUE(ping(kShared)) << "through A";
    a.application->channel->sendMessageAndDontWait(s("disconnect"),
                                                   {{kUUID, a.startReply.value(kUUID)}});
    ASSERT_TRUE(a.application->waitForState(2));
    EXPECT_TRUE(routeTo(kShared).contains(s(" dev ") + tunnelB)) << routeTo(kShared).toStdString();
    EXPECT_TRUE(ping(kShared)) << "through B, once A has ended";
    EXPECT_TRUE(eventually([&] { return generator->datagramsSent() >= 10; }));
    EXPECT_EQ(b.application->states(), (std::vector<qint64>{1, 0})) << "B stays up throughout";
    EXPECT_EQ(errorLines(*b.application), QStringList{});

    generator.reset();
    EXPECT_EQ(inClear(), 0) << "packets meant for the tunnels left in clear";
    b.application->channel->sendMessageAndDontWait(s("disconnect"),
                                                   {{kUUID, b.startReply.value(kUUID)}});
    ASSERT_TRUE(b.application->waitForState(2));
    expectHostBackTo(before);
}

// A pushed network the tunnel cannot carry ends the connection with an error line saying why,
// before it calls itself connected: the host routes the network itself, or the kernel refuses the
// route. Nothing of the attempt stays behind.
TEST_F(HelperTwoServersEndToEndTest, ANetworkThatCannotBeRoutedIntoTheTunnelEndsTheConnection) {
    struct Case {
        const char* name;
        const char* hostRoute; ///< the client host's own route, added before the connection
        const char* pushed;    ///< what the server pushes
        const char* logged;    ///< how the error line begins
    };
    const Case cases[] = {
        {"the host routes the network itself", "10.62.0.0/16 via 198.18.8.1",
         "10.62.0.0/255.255.0.0",
         "The network 10.62.0.0/255.255.0.0 that the server routes into the tunnel cannot be "
         "routed there: the host routes it itself through outside1"},
        {"a mask the kernel cannot take", nullptr, "10.63.0.0/255.0.255.0",
         "The network 10.63.0.0/255.0.255.0 that the server routes into the tunnel cannot be "
         "routed there: "},
    };
    routeEverythingOutside();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hostRoute != nullptr) {
            ASSERT_TRUE(inClient(QStringList{s("ip"), s("route"), s("add")} + words(c.hostRoute)));
        }
        const HostState before = hostState();
        const auto server = startSecondServer({s("--route"), s(c.pushed)});
        Client client = start(m_secondConfiguration);
        ASSERT_TRUE(client.application->waitForState(2));
        EXPECT_EQ(client.application->states(), (std::vector<qint64>{1, 2}));
        const QStringList errors = errorLines(*client.application);
        EXPECT_TRUE(errors.size() == 1 && errors.first().startsWith(s(c.logged)))
            << errors.join(QLatin1Char('|')).toStdString();
        expectHostBackTo(before);
        if (c.hostRoute != nullptr) {
            ASSERT_TRUE(inClient(QStringList{s("ip"), s("route"), s("del")} + words(c.hostRoute)));
        }
    }
}

} // namespace
