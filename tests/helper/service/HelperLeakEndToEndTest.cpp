// What leaves the client host's outside interface in clear while a connection that carries all
// traffic and DNS is up, and while it ends: a program queries the resolver's name server of the
// moment and sends a datagram into the tunnel every 50 ms, and a tap on the outside interface
// counts what of it goes out there instead while the host still uses the tunnel.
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

        std::unique_ptr<OutgoingPacketCounter> counter;
        std::unique_ptr<LeakTrafficGenerator> generator;
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] {
            counter = std::make_unique<OutgoingPacketCounter>(m_namespaces.clientDevice());
            generator = std::make_unique<LeakTrafficGenerator>(resolverFile(), kTunnelDNS, kProbe);
        }));
        ASSERT_TRUE(counter->isReady() && generator->isReady());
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

} // namespace
