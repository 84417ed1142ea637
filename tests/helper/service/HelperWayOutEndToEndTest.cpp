// Hosts whose way out to the VPN server has no plain gateway, through the helper as a separate
// process: a point-to-point link with a default route bound to it (PPP, mobile broadband), and an
// on-link gateway that lies in no network of its link (hosting providers). A connection that
// carries all traffic must carry it there too, and every kind of end must leave the host as it
// was.
#include "tests/helper/service/HelperEndToEndRig.h"
#include "tests/servers/ostrelle/support/PointToPointLink.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>

namespace {

using namespace std::chrono_literals;
using namespace helper_end_to_end;

class HelperWayOutEndToEndTest : public HelperConnectionDNSEndToEndTest {
protected:
    /// How many of `count` pings to `address` from the client namespace came back.
    int answeredPingsFromClient(const QString& address, int count) {
        const QString output = clientOutput({s("ping"), s("-c"), QString::number(count), s("-i"),
                                             s("0.05"), s("-W"), s("2"), address});
        static const QRegularExpression received(s("(\\d+) received"));
        const QRegularExpressionMatch match = received.match(output);
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    }

    bool inServer(const QString& script) {
        return runTool(s("/usr/sbin/ip"), {s("netns"), s("exec"), m_namespaces.serverNamespace(),
                                           s("sh"), s("-c"), script}) == 0;
    }
};

TEST_F(HelperWayOutEndToEndTest, AFullTunnelCarriesEverythingAndEveryEndLeavesTheHostAsItWas) {
    struct Case {
        const char* name;
        bool pointToPoint;
        End end;
    };
    const Case cases[] = {
        {"point-to-point, disconnected", true, End::Disconnect},
        {"point-to-point, server gone", true, End::ServerGone},
        {"point-to-point, client killed", true, End::ClientKilled},
        {"point-to-point, helper killed and started again", true, End::HelperKilled},
        {"on-link gateway, disconnected", false, End::Disconnect},
        {"on-link gateway, server gone", false, End::ServerGone},
        {"on-link gateway, client killed", false, End::ClientKilled},
        {"on-link gateway, helper killed and started again", false, End::HelperKilled},
    };
    writeResolverFile(m_hostResolver, 0640);
    const QString outside = m_namespaces.clientDevice();
    // The client's veth keeps its link but loses the server's network: the server is reached by
    // the way each case gives, or not at all.
    ASSERT_TRUE(inClient({s("sh"), s("-c"), s("ip -4 addr flush dev %1").arg(outside)}));
    PointToPointLink link(m_namespaces.clientNamespace(), s("100.64.0.2"),
                          m_namespaces.serverNamespace(), s("100.64.0.1"));
    ASSERT_TRUE(link.isReady());
    ASSERT_TRUE(inServer(s("ip addr add 192.0.2.1/32 dev %1 && ip route add 10.99.0.0/24 dev %1")
                             .arg(m_namespaces.serverDevice())));
    const QString pointToPoint = s("ip route add default dev %1 scope link").arg(link.name());
    const QString onlink = s("ip addr add 10.99.0.2/24 dev %1 && "
                             "ip route add default via 192.0.2.1 dev %1 onlink")
                               .arg(outside);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString wayOut = c.pointToPoint ? pointToPoint : onlink;
        ASSERT_TRUE(inClient({s("sh"), s("-c"), wayOut})) << qPrintable(wayOut);
        const HostState before = hostState();
        auto server = startServer({s("--route"), s("0.0.0.0/0.0.0.0")});
        Connected connected = connectWithFullDNS();
        ApplicationStandIn& application = *connected.client.application;
        ASSERT_EQ(application.states(), (std::vector<qint64>{1, 0}));
        EXPECT_EQ(answeredPingsFromClient(s("10.213.0.1"), 20), 20)
            << clientOutput({s("ip"), s("route"), s("show")}).toStdString();

        ASSERT_NO_FATAL_FAILURE(endConnection(c.end, connected, *server));
        EXPECT_TRUE(eventually([&] { return !interfaceExists(connected.interface); }, 15s));
        expectHostBackTo(before);
        server.reset();
        const QString undo =
            c.pointToPoint ? s("ip route del default dev %1").arg(link.name())
                           : s("ip route del default && ip -4 addr flush dev %1").arg(outside);
        ASSERT_TRUE(inClient({s("sh"), s("-c"), undo})) << qPrintable(undo);
    }
}

} // namespace
