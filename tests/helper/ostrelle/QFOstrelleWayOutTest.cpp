// A tunnel that carries all traffic against the test server, on hosts whose way out to the
// server differs: on the link's own network, through a plain gateway, through a host route the
// host has itself, through an on-link gateway outside every network of the link, and over a
// point-to-point link with a default route bound to it and no gateway at all. In each, the
// engine's own packets to its server must leave by that way and never enter the tunnel: pings
// through the tunnel all come back, and the host is exact once the connection has ended.
#include "tests/helper/ostrelle/OstrelleEngineRig.h"
#include "tests/servers/ostrelle/support/PointToPointLink.h"
#include "tests/support/TestText.h"
#include "tests/support/net/HostRoutingState.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

/// What `ip <arguments>` prints in `networkNamespace`.
QString ipOutput(const QString& networkNamespace, const QStringList& arguments) {
    QProcess ip;
    ip.start(s("/usr/sbin/ip"), QStringList{s("-n"), networkNamespace} + arguments);
    ip.waitForFinished(10'000);
    return QString::fromUtf8(ip.readAllStandardOutput() + ip.readAllStandardError());
}

/// Everything a connection may change in the client namespace.
QString wayOutHostState(const QString& networkNamespace) {
    return hostRoutingState(networkNamespace) + ipOutput(networkNamespace, {s("-br"), s("link")}) +
           ipOutput(networkNamespace, {s("addr"), s("show")});
}

/// How many of `count` pings to `address` from `networkNamespace` were answered.
int answeredPings(const QString& networkNamespace, const QString& address, int count) {
    QProcess ping;
    ping.setProcessChannelMode(QProcess::MergedChannels);
    ping.start(s("/usr/sbin/ip"),
               {s("netns"), s("exec"), networkNamespace, s("ping"), s("-c"), QString::number(count),
                s("-i"), s("0.05"), s("-W"), s("2"), address});
    if (!ping.waitForFinished(30'000)) {
        return -1;
    }
    static const QRegularExpression received(s("(\\d+) received"));
    const QRegularExpressionMatch match = received.match(QString::fromUtf8(ping.readAll()));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

struct WayOut {
    const char* name;
    /// Run by sh in the client namespace, then in the server namespace; %1 the client's veth,
    /// %2 the server's, %3 the point-to-point link's device (made only when `pointToPoint`).
    const char* client;
    const char* server;
    bool pointToPoint;
};

const WayOut kWaysOut[] = {
    {"the server on the link's own network", "true", "true", false},
    {"through a gateway",
     "ip -4 addr flush dev %1 && ip addr add 10.99.0.2/24 dev %1 && "
     "ip route add default via 10.99.0.1 dev %1 proto dhcp metric 100",
     "ip addr add 10.99.0.1/24 dev %2", false},
    {"through a host route of the host's own",
     "ip -4 addr flush dev %1 && ip addr add 10.99.0.2/24 dev %1 && "
     "ip route add default via 10.99.0.1 dev %1 metric 100 && "
     "ip route add 198.18.7.1/32 via 10.99.0.1 dev %1",
     "ip addr add 10.99.0.1/24 dev %2", false},
    // A hosting provider's gateway, in no network of the link.
    {"through an on-link gateway",
     "ip -4 addr flush dev %1 && ip addr add 10.99.0.2/24 dev %1 && "
     "ip route add default via 192.0.2.1 dev %1 onlink",
     "ip addr add 192.0.2.1/32 dev %2 && ip route add 10.99.0.0/24 dev %2", false},
    // PPP or mobile broadband: a default route bound to the link, and no gateway.
    {"over a point-to-point link",
     "ip -4 addr flush dev %1 && ip route add default dev %3 scope link", "true", true},
};

TEST(QFOstrelleWayOutTest, TheServerIsReachedTheWayTheHostReachesItWhateverThatWayIs) {
    for (const WayOut& way : kWaysOut) {
        SCOPED_TRACE(way.name);
        OstrelleEngineRig rig({s("--accept-token"), kToken, s("--route"), s("0.0.0.0/0.0.0.0")});
        OSTRELLE_RIG_OR_SKIP(rig);
        const QString client = rig.namespaces.clientNamespace();
        std::unique_ptr<PointToPointLink> link;
        if (way.pointToPoint) {
            link = std::make_unique<PointToPointLink>(
                client, s("100.64.0.2"), rig.namespaces.serverNamespace(), s("100.64.0.1"));
            ASSERT_TRUE(link->isReady());
        }
        const auto script = [&](const char* text) {
            return s(text)
                .replace(s("%1"), rig.namespaces.clientDevice())
                .replace(s("%2"), rig.namespaces.serverDevice())
                .replace(s("%3"), link ? link->name() : QString());
        };
        const QString clientScript = script(way.client);
        const QString serverScript = script(way.server);
        ASSERT_EQ(rig.inClientTool({s("sh"), s("-c"), clientScript}), 0)
            << qPrintable(clientScript);
        ASSERT_EQ(
            runTool(s("/usr/sbin/ip"), {s("netns"), s("exec"), rig.namespaces.serverNamespace(),
                                        s("sh"), s("-c"), serverScript}),
            0)
            << qPrintable(serverScript);
        // The links' IPv6 link-local addresses settle on the kernel's own time.
        QString before;
        EXPECT_TRUE(eventually([&] {
            before = wayOutHostState(client);
            return !before.contains(s("tentative"));
        }));

        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
        EXPECT_EQ(answeredPings(client, s("10.213.0.1"), 20), 20)
            << ipOutput(client, {s("route"), s("show")}).toStdString();

        rig.inClient([&] { rig.connection->disconnect(); });
        ASSERT_TRUE(rig.waitForEnd());
        EXPECT_EQ(rig.delegate->lines(QFVPNConnection::kLogError), QStringList());
        // The same settling: an address's lines may change for a moment after the end.
        QString after;
        EXPECT_TRUE(eventually(
            [&] {
                after = wayOutHostState(client);
                return after == before;
            },
            5s));
        EXPECT_EQ(after.toStdString(), before.toStdString());
    }
}

} // namespace
