// The engine's tunnel when someone else takes its interface down, renames or removes it, flushes
// its address or deletes its routes, and when another program holds the next tunnel name: the
// connection ends (or steers clear), and the client's routes, rules, addresses and key-store
// settings are those it had before.
#include "tests/helper/ostrelle/OstrelleEngineRig.h"

#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/TestText.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

QString inClientOutput(OstrelleEngineRig& rig, const QString& command) {
    QProcess ip;
    ip.start(s("ip"), QStringList{s("-n"), rig.namespaces.clientNamespace()} +
                          command.split(QLatin1Char(' ')));
    ip.waitForFinished(10000);
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

/// What the connection may change on the client's host and must give back.
QString hostState(OstrelleEngineRig& rig) {
    QString state;
    for (const char* command : {"-4 route show table all", "-6 route show table all",
                                "-4 rule show", "-6 rule show", "-br addr show", "-br link show"}) {
        state += s("# ip ") + s(command) + QLatin1Char('\n') + inClientOutput(rig, s(command));
    }
    state +=
        s("# key store\n") +
        QDir(QFDynamicStore::folder()).entryList(QDir::Files, QDir::Name).join(QLatin1Char('\n'));
    return state;
}

QStringList routedServerArguments() {
    return {s("--accept-token"), kToken, s("--route"), s("10.30.0.0/255.255.0.0")};
}

/// The client reaches everything else through the server's side of the veth, so a tunnel route
/// that vanished would send its traffic that way, outside the tunnel. Ready once the veth's own
/// IPv6 link-local address has settled, which the kernel adds on its own a moment after the link
/// came up and which must not pass for a change the connection made.
bool prepareClientHost(OstrelleEngineRig& rig) {
    const QString device = rig.namespaces.clientDevice();
    return rig.inClientTool({s("ip"), s("route"), s("add"), s("default"), s("via"),
                             TestNamespacePair::serverAddress()}) == 0 &&
           eventually([&] {
               const QString addresses =
                   inClientOutput(rig, s("-6 addr show scope link dev ") + device);
               return addresses.contains(s("fe80::")) && !addresses.contains(s("tentative")) &&
                      inClientOutput(rig, s("-6 route show table local")).contains(s("fe80::"));
           });
}

} // namespace

TEST(QFOstrelleLinkLossTest, ALinkItsAddressOrItsRoutesTakenAwayEndTheConnectionAndTheHostIsBack) {
    struct Case {
        const char* name;
        const char* script; // run by sh in the client's namespace; %1: the tunnel's name
        QStringList logged; // how the error line may begin; %1: the tunnel's name
        const char* undoScript = nullptr; // takes away what the script made, once the end came
    };
    const QString down = s("The tunnel interface %1 was taken down");
    const Case cases[] = {
        {"down", "ip link set %1 down", {down}},
        // A link is renamed only while it is down: the connection may end on the down before the
        // rename comes, which then finds the device gone with it.
        {"renamed",
         "ip link set %1 down && ip link set %1 name stolen0 || true",
         {down, s("The tunnel interface %1 was renamed to stolen0")}},
        // A removal takes the link down first; the connection may be ending already when the
        // removal itself is told.
        {"removed", "ip link delete %1", {down, s("The tunnel interface %1 was removed")}},
        // The link stays up: only its own address, or one route into it, goes.
        {"address flushed",
         "ip addr flush dev %1",
         {s("The address of the tunnel interface %1 was removed")}},
        {"one route deleted",
         "ip route del 10.30.0.0/16 dev %1",
         {s("A route into the tunnel interface %1 was removed or changed")}},
        // Still there, but leading outside the tunnel.
        {"one route replaced",
         "ip route replace 10.30.0.0/16 via 198.18.7.1",
         {s("A route into the tunnel interface %1 was removed or changed")},
         "ip route del 10.30.0.0/16 via 198.18.7.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OstrelleEngineRig rig(routedServerArguments());
        OSTRELLE_RIG_OR_SKIP(rig);
        ASSERT_TRUE(prepareClientHost(rig));
        const QString before = hostState(rig);
        rig.start(tokenAnswers());
        ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
        const QString name = rig.connection->interfaceName();
        ASSERT_TRUE(inClientOutput(rig, s("-4 route show")).contains(s("10.30.0.0/16")));

        const QString script = s(c.script).arg(name);
        ASSERT_EQ(rig.inClientTool({s("sh"), s("-c"), script}), 0) << script.toStdString();
        ASSERT_TRUE(rig.waitForEnd(20s)) << "the connection still calls itself connected";
        EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 2}));
        bool logged = false;
        for (const QString& line : rig.delegate->lines(QFVPNConnection::kLogError)) {
            for (const QString& what : c.logged) {
                logged |=
                    line.startsWith(what.arg(name)) && line.contains(s("the connection ends"));
            }
        }
        EXPECT_TRUE(logged) << rig.delegate->lines().join(QLatin1Char('\n')).toStdString();
        // The route someone else made is theirs: it stays, and is all that differs.
        if (c.undoScript != nullptr) {
            EXPECT_EQ(rig.inClientTool({s("sh"), s("-c"), s(c.undoScript)}), 0);
        }
        EXPECT_EQ(hostState(rig).toStdString(), before.toStdString());
    }
}

TEST(QFOstrelleLinkLossTest, ATunnelNameAnotherProgramHoldsIsPassedOverAndLeftAsItWas) {
    OstrelleEngineRig rig(routedServerArguments());
    OSTRELLE_RIG_OR_SKIP(rig);
    ASSERT_TRUE(prepareClientHost(rig));
    // Persistent and idle, as another VPN program leaves its device between its sessions.
    ASSERT_EQ(rig.inClientTool({s("ip"), s("tuntap"), s("add"), s("dev"), s("utun10"), s("mode"),
                                s("tun"), s("pi")}),
              0);
    const QString before = hostState(rig);
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
    EXPECT_EQ(rig.connection->interfaceName(), s("utun11"));
    EXPECT_TRUE(inClientOutput(rig, s("-4 route show"))
                    .contains(s("10.30.0.0/16 via 10.213.0.1 dev utun11")));
    EXPECT_FALSE(inClientOutput(rig, s("-br addr show dev utun10")).contains(s("10.213.")));

    rig.inClient([&] { rig.connection->disconnect(); });
    ASSERT_TRUE(rig.waitForEnd());
    EXPECT_EQ(hostState(rig).toStdString(), before.toStdString());
}

// Another VPN program's tunnel carries the pushed network already: the connection's route stands
// beside it, a metric up, and carries the network once the other's route is gone. A route of the
// host's own that someone then puts below it takes the network out of the tunnel: the connection
// ends, as when its route goes.
TEST(QFOstrelleLinkLossTest, ARouteOfTheHostsOwnBelowTheTunnelsEndsTheConnection) {
    OstrelleEngineRig rig(routedServerArguments());
    OSTRELLE_RIG_OR_SKIP(rig);
    ASSERT_TRUE(prepareClientHost(rig));
    ASSERT_EQ(rig.inClientTool({s("sh"), s("-c"),
                                s("ip tuntap add dev othervpn0 mode tun && "
                                  "ip link set othervpn0 up")}),
              0);
    const QString before = hostState(rig);
    ASSERT_EQ(rig.inClientTool(words("ip route add 10.30.0.0/16 dev othervpn0")), 0);
    rig.start(tokenAnswers());
    ASSERT_TRUE(rig.waitForState(QFVPNConnection::Connected));
    const QString name = rig.connection->interfaceName();
    EXPECT_TRUE(
        inClientOutput(rig, s("-4 route show 10.30.0.0/16"))
            .contains(s("10.30.0.0/16 via 10.213.0.1 dev %1 proto static metric 1").arg(name)))
        << inClientOutput(rig, s("-4 route show 10.30.0.0/16")).toStdString();

    ASSERT_EQ(rig.inClientTool(words("ip route del 10.30.0.0/16 dev othervpn0")), 0);
    EXPECT_TRUE(inClientOutput(rig, s("-4 route get 10.30.0.7")).contains(s(" dev ") + name));
    EXPECT_EQ(rig.inClientTool(words("ping -c 1 -W 5 10.213.0.1")), 0);
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0})) << "the other tunnel's end is none";

    ASSERT_EQ(rig.inClientTool(words("ip route add 10.30.0.0/16 via 198.18.7.1")), 0);
    ASSERT_TRUE(rig.waitForEnd(20s)) << "the connection still calls itself connected";
    EXPECT_EQ(rig.delegate->states(), (QList<qint64>{1, 0, 3, 2}));
    const QStringList errors = rig.delegate->lines(QFVPNConnection::kLogError);
    EXPECT_TRUE(errors.size() == 1 &&
                errors.first().startsWith(
                    s("A route into the tunnel interface %1 was removed or changed").arg(name)))
        << errors.join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(rig.inClientTool(words("ip route del 10.30.0.0/16 via 198.18.7.1")), 0);
    EXPECT_EQ(hostState(rig).toStdString(), before.toStdString());
}
