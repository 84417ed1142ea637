// The host's routes around an OpenVPN connection: Debian's openvpn writes its routes over netlink
// itself, so whatever it does to the host's own (a server's redirect-gateway deletes the host's
// default route) is the helper's to undo, however the program ended.
#include "tests/helper/openvpn/OpenVPNEndToEndFixture.h"

#include <QRegularExpression>

#include <csignal>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace openvpn_end_to_end;

/// The host's second link, a wired one beside the first, with its own way out.
const QString kSecondLink = QStringLiteral("desk0");
const QString kSecondLinkPeer = QStringLiteral("desk1");

/// A client host set up as a desktop's network manager leaves it: the way out learnt by DHCP
/// with its metric and MTU, an IPv6 default learnt from a router's advertisement, and a second
/// link with a default route of its own at a higher metric. The server pushes a full tunnel
/// for both families, a network excluded through the host's gateway, one through the second
/// link, and a default of its own through the host's gateway at metric 1.
class OpenVPNHostRoutesTest : public OpenVPNEndToEndTest {
protected:
    QByteArray serverOptions() const override {
        return QByteArrayLiteral("push \"redirect-gateway\"\n"
                                 "push \"route 203.0.113.0 255.255.255.0 net_gateway\"\n"
                                 "push \"route 192.0.2.128 255.255.255.128 192.0.2.1\"\n"
                                 "push \"route 0.0.0.0 0.0.0.0 net_gateway 1\"\n"
                                 "server-ipv6 fd77::/64\n"
                                 "push \"redirect-gateway ipv6\"\n"
                                 "push \"route-ipv6 2001:db8:99::/48\"\n");
    }

    void prepareClientHost() override {
        const QString outside = m_namespaces.clientDevice();
        const QList<QStringList> steps = {
            {s("route"), s("add"), s("default"), s("via"), TestNamespacePair::serverAddress(),
             s("dev"), outside, s("proto"), s("dhcp"), s("metric"), s("100"), s("mtu"), s("1450")},
            {s("-6"), s("addr"), s("add"), s("2001:db8:7::2/64"), s("dev"), outside, s("nodad")},
            {s("-6"), s("route"), s("add"), s("default"), s("via"), s("fe80::1"), s("dev"), outside,
             s("proto"), s("ra"), s("metric"), s("1024"), s("pref"), s("high"), s("expires"),
             s("1800")},
            {s("link"), s("add"), kSecondLink, s("type"), s("veth"), s("peer"), s("name"),
             kSecondLinkPeer},
            {s("link"), s("set"), kSecondLink, s("up")},
            {s("link"), s("set"), kSecondLinkPeer, s("up")},
            {s("addr"), s("add"), s("192.0.2.10/24"), s("dev"), kSecondLink},
            {s("route"), s("add"), s("default"), s("via"), s("192.0.2.1"), s("dev"), kSecondLink,
             s("metric"), s("600")},
        };
        for (const QStringList& step : steps) {
            ASSERT_EQ(runTool(s("/usr/sbin/ip"),
                              QStringList{s("-n"), m_namespaces.clientNamespace()} + step),
                      0)
                << step.join(QLatin1Char(' ')).toStdString();
        }
    }

    static QString s(const char* text) { return QString::fromLatin1(text); }

    /// Every route of every table, both families, with all the kernel says of it; the seconds
    /// an advertised route has left are the only thing that changes by itself.
    QString hostRoutes() const {
        static const QRegularExpression kExpiry(s(" expires [0-9]+sec"));
        QString table;
        for (const char* family : {"-4", "-6"}) {
            table += inClient({s(family), s("-d"), s("route"), s("show"), s("table"), s("all")});
        }
        return table.replace(kExpiry, s(" expires"));
    }

    /// The table without the blackhole twins of the tunnel's routes, which stay until the end
    /// was told.
    static QString withoutTwins(const QString& table) {
        QStringList kept;
        for (const QString& line : table.split(QLatin1Char('\n'))) {
            if (!line.startsWith(s("blackhole "))) {
                kept.append(line);
            }
        }
        return kept.join(QLatin1Char('\n'));
    }

    /// The routes that show the pushes took effect: the tunnel carries the default, the host's
    /// own default is gone, the pushed ones are there.
    virtual bool pushesInPlace(const QString& device) const {
        const QString main = routes();
        const QString main6 = inClient({s("-6"), s("route"), s("show")});
        return main.contains(s("default via 10.77.0.1 dev ") + device) &&
               !main.contains(s("proto dhcp")) &&
               main.contains(s("203.0.113.0/24 via ") + TestNamespacePair::serverAddress()) &&
               main.contains(s("192.0.2.128/25 via 192.0.2.1 dev ") + kSecondLink) &&
               main.contains(s("default via ") + TestNamespacePair::serverAddress() + s(" dev ") +
                             m_namespaces.clientDevice() + s(" metric 1")) &&
               main6.contains(s("2000::/4 dev ") + device) &&
               main6.contains(s("2001:db8:99::/48 dev ") + device);
    }

    /// Connects and ends the connection each way in turn, holding the host to its routes as
    /// they were before.
    void expectEveryEndLeavesTheHostsRoutesAsTheyWere() {
        enum class End { Disconnect, ProgramKilled, HelperKilled };
        const struct {
            const char* name;
            End end;
        } rows[] = {{"the client disconnects", End::Disconnect},
                    {"the program is killed", End::ProgramKilled},
                    {"the helper is killed, then started again", End::HelperKilled}};
        // Every row is held to the host as it was set up, once its links have their IPv6
        // link-local addresses (and their local routes).
        ASSERT_TRUE(eventually([&] { return hostRoutes().count(s("local fe80::")) == 3; }, 10s))
            << hostRoutes().toStdString();
        const std::string before = hostRoutes().toStdString();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            std::shared_ptr<OpenVPNApplicationStandIn> application;
            ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));
            const QString device = tunnelDevice();
            ASSERT_TRUE(eventually([&] { return pushesInPlace(device); }, 10s))
                << hostRoutes().toStdString();
            m_fullDNS = false; // the full-DNS host route is another part's
            ASSERT_NO_FATAL_FAILURE(useTheTunnel(*application, device));
            std::string routesAtTheEnd;
            application->onTaskTerminated = [&] {
                m_inClearAtTheEnd = inClear();
                routesAtTheEnd = withoutTwins(hostRoutes()).toStdString();
            };

            switch (row.end) {
            case End::Disconnect:
                application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
                break;
            case End::ProgramKilled:
                ASSERT_EQ(openVPNProcessIds().size(), 1);
                ASSERT_EQ(::kill(openVPNProcessIds().first(), SIGKILL), 0);
                break;
            case End::HelperKilled:
                m_rig->killHelper();
                ASSERT_TRUE(m_rig->restartHelper()) << m_rig->problem().toStdString();
                break;
            }
            if (row.end != End::HelperKilled) {
                ASSERT_TRUE(eventually([&] { return application->taskTerminated(); }, 30s));
                EXPECT_EQ(m_inClearAtTheEnd.load(), 0)
                    << "packets meant for the tunnel left in clear";
                // Put back before the end was told.
                EXPECT_EQ(routesAtTheEnd, before);
            }
            m_traffic.reset();
            m_outside.reset();
            EXPECT_TRUE(eventually([&] { return hostRoutes().toStdString() == before; }, 15s))
                << "before:\n"
                << before << "after:\n"
                << hostRoutes().toStdString();
            expectNothingLeft();
            application.reset();
        }
    }
};

/// The same host with its server reached over IPv6, the server's side of the link being the
/// router the client learnt its IPv6 default from.
class OpenVPNHostRoutesOverIPv6Test : public OpenVPNHostRoutesTest {
protected:
    QString serverRemote() const override { return s("2001:db8:7::1"); }
    QByteArray serverOptions() const override {
        return OpenVPNHostRoutesTest::serverOptions() + "proto udp6\n";
    }
    /// The IPv4 pushes, and the program's route to its server beside the host's link.
    bool pushesInPlace(const QString& device) const override {
        return OpenVPNHostRoutesTest::pushesInPlace(device) &&
               inClient({s("-6"), s("route"), s("show")})
                   .contains(serverRemote() + s(" dev ") + m_namespaces.clientDevice());
    }
    void prepareClientHost() override {
        ASSERT_NO_FATAL_FAILURE(OpenVPNHostRoutesTest::prepareClientHost());
        for (const char* address : {"2001:db8:7::1/64", "fe80::1/64"}) {
            ASSERT_EQ(runTool(s("/usr/sbin/ip"), {s("-n"), m_namespaces.serverNamespace(), s("-6"),
                                                  s("addr"), s("add"), s(address), s("dev"),
                                                  m_namespaces.serverDevice(), s("nodad")}),
                      0);
        }
    }
};

// However the program ends, the host's routes are as they were before it started: the default
// it deleted is back with its protocol, metric and MTU, and nothing it added beside the host's
// links stays. Nothing meant for the tunnel leaves in clear meanwhile.
TEST_F(OpenVPNHostRoutesTest, EveryEndLeavesTheHostsRoutesAsTheyWere) {
    expectEveryEndLeavesTheHostsRoutesAsTheyWere();
}

// Over IPv6 the program adds its route to the server beside the host's link too; it goes with
// every end as the IPv4 ones do.
TEST_F(OpenVPNHostRoutesOverIPv6Test, EveryEndLeavesTheHostsRoutesAsTheyWere) {
    expectEveryEndLeavesTheHostsRoutesAsTheyWere();
}

// What someone else changes while the program runs is theirs: a network manager that moves the
// second link's way out to another gateway and adds a route of its own keeps both after the end,
// and only the program's own changes are undone.
TEST_F(OpenVPNHostRoutesTest, ChangesSomeoneElseMadeMeanwhileStay) {
    ASSERT_TRUE(eventually([&] { return hostRoutes().count(s("local fe80::")) == 3; }, 10s));
    std::shared_ptr<OpenVPNApplicationStandIn> application;
    ASSERT_NO_FATAL_FAILURE(startConnected(false, &application));
    ASSERT_TRUE(eventually([&] { return pushesInPlace(tunnelDevice()); }, 10s))
        << hostRoutes().toStdString();
    for (const QStringList& change :
         {QStringList{s("route"), s("replace"), s("default"), s("via"), s("192.0.2.254"), s("dev"),
                      kSecondLink, s("metric"), s("600")},
          QStringList{s("route"), s("add"), s("198.51.100.0/24"), s("via"), s("192.0.2.1"),
                      s("dev"), kSecondLink, s("proto"), s("dhcp"), s("metric"), s("50")}}) {
        ASSERT_EQ(runTool(s("/usr/sbin/ip"),
                          QStringList{s("-n"), m_namespaces.clientNamespace()} + change),
                  0);
    }
    const QString theirs = withoutTwins(hostRoutes());
    ASSERT_TRUE(openVPNProcessIds().size() == 1);
    ASSERT_EQ(::kill(openVPNProcessIds().first(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return application->taskTerminated(); }, 30s));
    const QString after = hostRoutes();
    EXPECT_TRUE(after.contains(s("default via 192.0.2.254 dev desk0 table main proto boot scope "
                                 "global metric 600")))
        << after.toStdString();
    EXPECT_TRUE(after.contains(s("198.51.100.0/24 via 192.0.2.1 dev desk0 table main proto dhcp")))
        << after.toStdString();
    EXPECT_TRUE(after.contains(s("default via ") + TestNamespacePair::serverAddress() + s(" dev ") +
                               m_namespaces.clientDevice() +
                               s(" table main proto dhcp scope global metric 100 mtu 1450")))
        << after.toStdString();
    EXPECT_FALSE(after.contains(s("203.0.113.0/24"))) << after.toStdString();
    EXPECT_FALSE(theirs.isEmpty());
    expectNothingLeft();
}

} // namespace
