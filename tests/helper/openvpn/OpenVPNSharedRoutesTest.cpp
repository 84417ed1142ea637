// Two OpenVPN connections to one server need the same routes: the halves of the full tunnel, the
// network the server excludes through the host's gateway, the route to the server itself. The
// kernel holds a network once per metric, so the second program's additions find the first's in
// place; yet whichever connection ends first, the other goes on carrying its traffic through its
// own device, and nothing meant for a tunnel leaves in clear.
#include "tests/helper/openvpn/OpenVPNEndToEndFixture.h"

#include <QRegularExpression>

#include <csignal>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using namespace openvpn_end_to_end;

/// An address only the full tunnel routes: with either tunnel gone it would leave by the host's
/// default route, in clear.
const QString kProbe = QStringLiteral("198.51.100.7");

class OpenVPNSharedRoutesTest : public OpenVPNEndToEndTest {
protected:
    QByteArray serverOptions() const override {
        // One account, one certificate, two connections at once.
        return QByteArrayLiteral("duplicate-cn\n"
                                 "push \"redirect-gateway def1\"\n"
                                 "push \"route 203.0.113.0 255.255.255.0 net_gateway\"\n");
    }
    void prepareClientHost() override { ASSERT_NO_FATAL_FAILURE(routeTheOutsideByDefault()); }

    static QString s(const char* text) { return QString::fromLatin1(text); }

    /// Every route of every table, both families, with all the kernel says of it.
    QString hostRoutes() const {
        QString table;
        for (const char* family : {"-4", "-6"}) {
            table += inClient({s(family), s("-d"), s("route"), s("show"), s("table"), s("all")});
        }
        return table;
    }
    /// The client namespace's tunnel devices by name.
    QStringList tunnelNames() const {
        QStringList names;
        for (const QString& line : tunnels().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            names.append(line.section(QLatin1Char(':'), 1, 1).trimmed());
        }
        return names;
    }
    /// Both halves of the full tunnel through `device`.
    bool carriesEverything(const QString& device) const {
        static const QRegularExpression kHalf(
            s("^(0\\.0\\.0\\.0|128\\.0\\.0\\.0)/1 via 10\\.77\\.0\\.1 "
              "dev (\\S+)"));
        int halves = 0;
        for (const QString& line : routes().split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = kHalf.match(line);
            halves += match.hasMatch() && match.captured(2) == device ? 1 : 0;
        }
        return halves == 2;
    }
    /// The excluded network and the server, through the host's gateway.
    bool bypassesTheTunnel() const {
        const QString table = routes();
        const QString way = s(" via ") + TestNamespacePair::serverAddress() + s(" dev ") +
                            m_namespaces.clientDevice();
        return table.contains(s("203.0.113.0/24") + way) &&
               table.contains(TestNamespacePair::serverAddress() + way);
    }
    /// The times the program of `application` said it was connected.
    static qsizetype connections(const OpenVPNApplicationStandIn& application) {
        return application.output().join(QString()).count(s(",CONNECTED,SUCCESS"));
    }
    /// Two connections to the server and what tells them apart.
    struct Both {
        std::shared_ptr<OpenVPNApplicationStandIn> first;
        std::shared_ptr<OpenVPNApplicationStandIn> second;
        QString firstDevice;
        QString secondDevice;
        int firstProgram = 0;
    };
    /// Probes to the tunnel: `traffic` sends them, `outside` counts those that leave by the
    /// host's link, `tunnel` those that enter the device they were sent through.
    struct Probes {
        std::unique_ptr<OutgoingPacketCounter> outside;
        std::unique_ptr<OutgoingPacketCounter> tunnel;
        std::unique_ptr<LeakTrafficGenerator> traffic;
    };
    /// Each of `devices` has its full tunnel, and what bypasses the tunnel is in place.
    void expectFullTunnels(std::initializer_list<QString> devices) const {
        for (const QString& device : devices) {
            EXPECT_TRUE(eventually([&] { return carriesEverything(device); }, 5s))
                << device.toStdString() << "\n"
                << routes().toStdString();
        }
        EXPECT_TRUE(bypassesTheTunnel()) << routes().toStdString();
    }
    /// Two connections to the server, each with its full tunnel through its own device. The
    /// first call keeps the host's routes from before, once its link-local address has settled,
    /// to compare each end with.
    void connectBoth(Both* both) {
        if (m_routesBefore.empty()) {
            ASSERT_TRUE(eventually([&] { return hostRoutes().count(s("local fe80::")) == 1; }, 10s))
                << hostRoutes().toStdString();
            m_routesBefore = hostRoutes().toStdString();
        }
        ASSERT_NO_FATAL_FAILURE(startConnected(false, &both->first));
        both->firstDevice = tunnelDevice();
        ASSERT_EQ(openVPNProcessIds().size(), 1);
        both->firstProgram = openVPNProcessIds().first();
        ASSERT_NO_FATAL_FAILURE(startConnected(false, &both->second));
        both->secondDevice = otherDevice(both->firstDevice);
        ASSERT_FALSE(both->secondDevice.isEmpty()) << tunnels().toStdString();
        // A connection that says connected has its full tunnel through its own device, and
        // what bypasses the tunnel in place.
        expectFullTunnels({both->firstDevice, both->secondDevice});
    }
    /// `last` ends, and with it every trace of both connections.
    void endLeavesTheHostAsBefore(OpenVPNApplicationStandIn& last) {
        const std::string& before = m_routesBefore;
        last.sendManagementString(s("signal SIGTERM\n"));
        ASSERT_TRUE(eventually([&] { return last.taskTerminated(); }, 30s));
        EXPECT_TRUE(eventually([&] { return hostRoutes().toStdString() == before; }, 15s))
            << "before:\n"
            << before << "after:\n"
            << hostRoutes().toStdString();
        expectNothingLeft();
    }
    /// The one tunnel device beside `device`; empty unless there are two.
    QString otherDevice(const QString& device) const {
        QStringList devices = tunnelNames();
        if (devices.size() != 2 || devices.removeAll(device) != 1) {
            return {};
        }
        return devices.value(0);
    }
    /// From now on probes go out every 50 ms through `device`.
    void sendProbes(const QString& device, Probes* probes) {
        ASSERT_TRUE(runInNamespace(m_namespaces.clientNamespace(), [&] {
            probes->outside = std::make_unique<OutgoingPacketCounter>(m_namespaces.clientDevice());
            probes->tunnel = std::make_unique<OutgoingPacketCounter>(device);
            probes->traffic = std::make_unique<LeakTrafficGenerator>(
                m_rig->resolverFile(), OpenVPNServerProcess::pushedDNS(), kProbe);
        }));
        ASSERT_TRUE(probes->outside->isReady() && probes->tunnel->isReady() &&
                    probes->traffic->isReady());
        ASSERT_TRUE(eventually([&] { return probes->traffic->datagramsSent() >= 10; }, 5s));
    }
    /// The probes stop; none of those sent left in clear.
    static void stopProbes(Probes* probes) {
        probes->traffic.reset();
        EXPECT_EQ(probes->outside->packetsTo(kProbe), 0)
            << "packets meant for a tunnel left in clear";
        probes->tunnel.reset();
        probes->outside.reset();
    }
    /// The probes keep entering the device `tunnel` counts.
    static bool probesGoThrough(OutgoingPacketCounter& tunnel) {
        const int before = tunnel.packetsTo(kProbe);
        return eventually([&] { return tunnel.packetsTo(kProbe) >= before + 10; }, 5s);
    }

    std::string m_routesBefore;
};

// Whichever connection ends first, and however: the other's traffic goes on through its own
// device, none of it in clear, and the last end leaves the host's routes exactly as they were.
TEST_F(OpenVPNSharedRoutesTest, TheLastConnectionKeepsTheRoutesBothNeed) {
    enum class End { Disconnect, ProgramKilled };
    const struct {
        const char* name;
        bool firstEndsFirst;
        End end;
    } rows[] = {{"the first disconnects", true, End::Disconnect},
                {"the first's program is killed", true, End::ProgramKilled},
                {"the second disconnects", false, End::Disconnect},
                {"the second's program is killed", false, End::ProgramKilled}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Both both;
        ASSERT_NO_FATAL_FAILURE(connectBoth(&both));
        const bool firstEnds = row.firstEndsFirst;
        OpenVPNApplicationStandIn& ending = firstEnds ? *both.first : *both.second;
        const QString staying = firstEnds ? both.secondDevice : both.firstDevice;
        Probes probes;
        ASSERT_NO_FATAL_FAILURE(sendProbes(staying, &probes));

        switch (row.end) {
        case End::Disconnect:
            ending.sendManagementString(s("signal SIGTERM\n"));
            break;
        case End::ProgramKilled: {
            QList<int> programs = openVPNProcessIds();
            ASSERT_EQ(programs.size(), 2);
            if (firstEnds) {
                programs = {both.firstProgram};
            } else {
                programs.removeAll(both.firstProgram);
            }
            ASSERT_EQ(::kill(programs.value(0), SIGKILL), 0);
            break;
        }
        }
        ASSERT_TRUE(eventually([&] { return ending.taskTerminated(); }, 30s));
        ASSERT_TRUE(eventually([&] { return tunnelNames() == QStringList{staying}; }, 10s));
        // The one left carries its traffic through its own device from now on.
        expectFullTunnels({staying});
        EXPECT_TRUE(probesGoThrough(*probes.tunnel)) << "not through " << staying.toStdString();
        stopProbes(&probes);

        ASSERT_NO_FATAL_FAILURE(endLeavesTheHostAsBefore(firstEnds ? *both.second : *both.first));
    }
}

// A program that restarts (a lost server, a changed network) takes its routes away and adds them
// again. Whichever of two connections restarts, neither is left without its full tunnel through
// its own device, none of their traffic leaves in clear, and each still carries its own once the
// other has ended.
TEST_F(OpenVPNSharedRoutesTest, ARestartOfEitherLeavesBothTheirRoutes) {
    const struct {
        const char* name;
        bool firstRestarts;
    } rows[] = {{"the first restarts", true}, {"the second restarts", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Both both;
        ASSERT_NO_FATAL_FAILURE(connectBoth(&both));
        OpenVPNApplicationStandIn& restarting = row.firstRestarts ? *both.first : *both.second;
        OpenVPNApplicationStandIn& other = row.firstRestarts ? *both.second : *both.first;
        const QString otherOwn = row.firstRestarts ? both.secondDevice : both.firstDevice;
        Probes probes;
        ASSERT_NO_FATAL_FAILURE(sendProbes(otherOwn, &probes));

        const qsizetype connected = connections(restarting);
        restarting.sendManagementString(s("signal SIGUSR1\n"));
        ASSERT_TRUE(eventually([&] { return connections(restarting) > connected; }, 45s))
            << restarting.output().join(QString()).toStdString();
        const QString restarted = otherDevice(otherOwn);
        ASSERT_FALSE(restarted.isEmpty()) << tunnels().toStdString();
        expectFullTunnels({otherOwn, restarted});
        // Through whichever holds the networks at the lower metric, never in clear.
        stopProbes(&probes);

        // The one that did not restart ends: the restarted one carries its traffic alone.
        ASSERT_NO_FATAL_FAILURE(sendProbes(restarted, &probes));
        other.sendManagementString(s("signal SIGTERM\n"));
        ASSERT_TRUE(eventually([&] { return other.taskTerminated(); }, 30s));
        expectFullTunnels({restarted});
        EXPECT_TRUE(probesGoThrough(*probes.tunnel)) << "not through " << restarted.toStdString();
        stopProbes(&probes);

        ASSERT_NO_FATAL_FAILURE(endLeavesTheHostAsBefore(restarting));
    }
}

} // namespace
