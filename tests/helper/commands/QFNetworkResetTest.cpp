// "resetNetwork": the current set's enabled services go off and on; the host's links follow.
// Every reset runs in a namespace of the test's own: the host's links are its services.
#include "helper/commands/QFNetworkReset.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoggedWarnings.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>

namespace {

using namespace std::chrono_literals;

QVariantMap service(const QString& interface, bool enabled) {
    QVariantMap value;
    if (!interface.isEmpty()) {
        value.insert(QStringLiteral("Interface"),
                     QVariantMap{{QStringLiteral("DeviceName"), interface}});
    }
    if (!enabled) {
        value.insert(QStringLiteral("__INACTIVE__"), 1);
    }
    return value;
}

QVariantMap setLinking(const QStringList& services) {
    QVariantMap links;
    for (const QString& serviceId : services) {
        links.insert(serviceId, QVariantMap{});
    }
    return {{QStringLiteral("Network"), QVariantMap{{QStringLiteral("Service"), links}}}};
}

class QFNetworkResetTest : public ::testing::Test {
protected:
    void write(const QVariantMap& services, const QStringList& currentSetServices) {
        QFNetworkPreferences preferences(QStringLiteral("test"));
        preferences.setValue(QStringLiteral("NetworkServices"), services);
        preferences.setValue(
            QStringLiteral("Sets"),
            QVariantMap{{QStringLiteral("CUR"), setLinking(currentSetServices)},
                        {QStringLiteral("OTHER"), setLinking({QStringLiteral("OFFSET")})}});
        preferences.setValue(QStringLiteral("CurrentSet"), QStringLiteral("/Sets/CUR"));
        ASSERT_TRUE(preferences.commitChanges().ok());
    }
    /// What `ip` shows of the routes and global addresses, the kernel's own routes left out.
    static QString routesAndAddresses() {
        QString text;
        for (const char* command :
             {"ip -4 route show", "ip -6 route show | grep -v -e '^fe80' -e 'proto kernel'",
              "ip -o addr show scope global | sed 's/ valid_lft.*//'"}) {
            QProcess shell;
            shell.start(QStringLiteral("/bin/sh"),
                        {QStringLiteral("-c"), QString::fromLatin1(command)});
            shell.waitForFinished(10000);
            text += QString::fromUtf8(shell.readAllStandardOutput());
        }
        return text;
    }
    static bool enabled(const QString& serviceId) {
        return QFNetworkPreferences(QStringLiteral("test")).serviceEnabled(serviceId);
    }

    TemporaryRoot m_root;
    QFNetworkReset m_reset{QFNetworkReset::Options{3, 1ms}};
};

TEST_F(QFNetworkResetTest, EnabledServicesComeBackAndTheirLinksAreUp) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral("ip link add pmnr0 type veth peer name pmnr1 && "
                                          "ip link set pmnr0 up && ip link set pmnr1 up")),
                  0);
        write({{QStringLiteral("ON"), service(QStringLiteral("pmnr0"), true)},
               {QStringLiteral("OFF"), service(QStringLiteral("pmnr1"), false)},
               {QStringLiteral("OFFSET"), service(QStringLiteral("pmnr1"), true)}},
              {QStringLiteral("ON"), QStringLiteral("OFF")});

        EXPECT_TRUE(m_reset.resetNetwork().isEmpty());

        EXPECT_TRUE(enabled(QStringLiteral("ON")));
        EXPECT_FALSE(enabled(QStringLiteral("OFF"))) << "a disabled service stays off";
        EXPECT_TRUE(enabled(QStringLiteral("OFFSET")));
        const auto on = QFLinkTable::link(QStringLiteral("pmnr0"));
        ASSERT_TRUE(on);
        EXPECT_TRUE(on.value().up);
        const auto off = QFLinkTable::link(QStringLiteral("pmnr1"));
        ASSERT_TRUE(off);
        EXPECT_TRUE(off.value().up) << "a service left alone does not touch its link";
    }));
}

// Nothing but the host itself says which network services it has: its Ethernet-like links. The
// reset takes each one that is up down and up again, and what the kernel drops with a link that
// goes down (its routes; IPv6 addresses) is there again afterwards.
TEST_F(QFNetworkResetTest, TheHostsOwnLinksAreTakenDownAndUpAndKeepTheirConfiguration) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral(
                      "ip link set lo up && ip link add pmnr0 type veth peer name pmnr1 && "
                      "ip link add pmnr2 type veth peer name pmnr4 && ip tuntap add dev pmnr3 mode "
                      "tap && "
                      "ip link set pmnr0 up && ip link set pmnr1 up && ip link set pmnr3 up && "
                      "ip addr add 10.9.0.1/24 dev pmnr0 && ip addr add fd09::1/64 dev pmnr0 "
                      "nodad && ip route add default via 10.9.0.2 && "
                      "ip route add fd0a::/64 via fd09::2")),
                  0);
        const QString before = routesAndAddresses();
        auto events = QFNetlinkEvents::subscribe(QFNetlinkEvents::Links);
        ASSERT_TRUE(events);

        EXPECT_TRUE(m_reset.resetNetwork().isEmpty());

        // Each link that was up went down and came up again; one that was down stays down, and
        // neither loopback nor a tap device (a tunnel's) is a service.
        bool lost = false;
        QStringList seen;
        for (const QFNetlinkEvents::Event& event : events.value()->read(&lost)) {
            const QString state =
                event.link.name + (event.link.up ? QStringLiteral("+") : QStringLiteral("-"));
            if (event.kind == QFNetlinkEvents::Event::Kind::LinkChanged &&
                (seen.isEmpty() || seen.last() != state)) {
                seen.append(state);
            }
        }
        ASSERT_FALSE(lost);
        for (const char* link : {"pmnr0", "pmnr1"}) {
            SCOPED_TRACE(link);
            const qsizetype down = seen.indexOf(QLatin1String(link) + QLatin1Char('-'));
            EXPECT_GE(down, 0) << seen.join(QLatin1Char(' ')).toStdString();
            EXPECT_GT(seen.indexOf(QLatin1String(link) + QLatin1Char('+'), down), down);
            const auto now = QFLinkTable::link(QLatin1String(link));
            ASSERT_TRUE(now);
            EXPECT_TRUE(now.value().up);
        }
        for (const char* untouched : {"lo", "pmnr2", "pmnr3", "pmnr4"}) {
            EXPECT_TRUE(seen.filter(QLatin1String(untouched) + QLatin1Char('-')).isEmpty())
                << untouched << ": " << seen.join(QLatin1Char(' ')).toStdString();
        }
        EXPECT_FALSE(QFLinkTable::link(QStringLiteral("pmnr2")).value().up);
        EXPECT_EQ(routesAndAddresses().toStdString(), before.toStdString());

        // The services stand in the preferences: enabled as their links, the current set's.
        QFNetworkPreferences preferences(QStringLiteral("test"));
        const QStringList linked = preferences.servicesOfSet(preferences.currentSet());
        const QString on = preferences.serviceForInterface(QStringLiteral("pmnr0"));
        const QString off = preferences.serviceForInterface(QStringLiteral("pmnr2"));
        EXPECT_TRUE(linked.contains(on) && linked.contains(off));
        EXPECT_TRUE(preferences.serviceEnabled(on));
        EXPECT_FALSE(preferences.serviceEnabled(off));
        EXPECT_TRUE(preferences.serviceForInterface(QStringLiteral("lo")).isEmpty());
        EXPECT_TRUE(preferences.serviceForInterface(QStringLiteral("pmnr3")).isEmpty());
    }));
}

/// What `ip` shows of every table, rule, address and configured neighbour (permanent, NOARP and
/// proxy entries), each under its command.
/// Routes and neighbours are sorted (a multipath route's next hops stay with it): the kernel lists
/// routes of one prefix and metric through different links in the order they were added, and
/// the links come up again in an order of their own.
QString wholeHost() {
    struct Command {
        const char* line;
        bool sorted;
    };
    QString text;
    for (const Command& command :
         {Command{"ip route show table all", true}, Command{"ip -6 route show table all", true},
          Command{"ip rule", false}, Command{"ip -6 rule", false}, Command{"ip addr", false},
          Command{"ip neigh show nud permanent", true}, Command{"ip neigh show nud noarp", true},
          Command{"ip neigh show proxy", true}}) {
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QString::fromLatin1(command.line)});
        shell.waitForFinished(10000);
        QStringList entries;
        // A route's time left to expire counts down while the test looks.
        const QString shown = QString::fromUtf8(shell.readAllStandardOutput())
                                  .replace(QRegularExpression(QStringLiteral(" expires \\d+sec")),
                                           QStringLiteral(" expires"));
        for (const QString& line : shown.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1Char('\t')) && !entries.isEmpty()) {
                entries.last() += QLatin1Char('\n') + line;
            } else if (!line.isEmpty()) {
                entries.append(line);
            }
        }
        if (command.sorted) {
            entries.sort();
        }
        text += QStringLiteral("# %1\n%2\n")
                    .arg(QString::fromLatin1(command.line), entries.join(QLatin1Char('\n')));
    }
    return text;
}

// The kernel drops every route through a link that goes down, in every table and family, and
// its configured neighbours (permanent, NOARP and proxy entries); the reset puts each back as it
// was, and what the kernel brings back itself (the routes of the link's addresses, IPv6
// link-local and multicast routes) is there once, not twice. Two veth pairs: pmnr0 (pmnr1 its peer)
// and pmnr2 (pmnr3), all four bounced.
TEST_F(QFNetworkResetTest, EveryRouteAndConfiguredNeighbourOfTheBouncedLinksComesBackAsItWas) {
    struct Case {
        const char* name;
        const char* setUp; ///< run by sh once the links and their addresses are there
        const char* show;  ///< an `ip` command
        const char* shown; ///< a line it shows, before the reset and after it
    };
    const Case cases[] = {
        {"IPv4 route in another table, a rule pointing at it",
         "ip route add 10.50.0.0/16 via 10.9.0.2 table 100 && "
         "ip rule add from 10.9.0.0/24 lookup 100 pref 1000",
         "ip route show table 100", "10.50.0.0/16 via 10.9.0.2 dev pmnr0"},
        {"IPv6 route in another table, a rule pointing at it",
         "ip -6 route add fd50::/64 via fd09::2 table 100 && "
         "ip -6 rule add from fd09::/64 lookup 100 pref 1000",
         "ip -6 route show table 100", "fd50::/64 via fd09::2 dev pmnr0 metric 1024 pref medium"},
        {"IPv4 multipath route over both links",
         "ip route add 10.60.0.0/16 nexthop via 10.9.0.2 weight 2 nexthop via 10.8.0.2 weight 1",
         "ip route show 10.60.0.0/16", "nexthop via 10.8.0.2 dev pmnr2 weight 1"},
        {"IPv6 multipath route over both links",
         "ip -6 route add fd60::/64 nexthop via fd09::2 nexthop via fd08::2",
         "ip -6 route show fd60::/64", "nexthop via fd08::2 dev pmnr2 weight 1"},
        {"MTU and other metrics",
         "ip route add 10.70.0.0/16 via 10.9.0.2 mtu 1300 advmss 1200 initcwnd 10",
         "ip route show 10.70.0.0/16",
         "10.70.0.0/16 via 10.9.0.2 dev pmnr0 mtu 1300 advmss 1200 initcwnd 10"},
        {"IPv6 MTU and router preference",
         "ip -6 route add fd70::/64 via fd09::2 mtu 1400 pref high", "ip -6 route show fd70::/64",
         "fd70::/64 via fd09::2 dev pmnr0 metric 1024 mtu 1400 pref high"},
        {"protocol and metric", "ip route add 10.80.0.0/16 via 10.9.0.2 proto dhcp metric 100",
         "ip route show 10.80.0.0/16", "10.80.0.0/16 via 10.9.0.2 dev pmnr0 proto dhcp metric 100"},
        {"preferred source", "ip route add 10.90.0.0/16 via 10.9.0.2 src 10.9.5.1",
         "ip route show 10.90.0.0/16", "10.90.0.0/16 via 10.9.0.2 dev pmnr0 src 10.9.5.1"},
        // The gateway is reached only through a link-scope route that comes back with it.
        {"gateway behind a link-scope route",
         "ip route add 10.94.0.0/24 dev pmnr0 scope link && ip route add 10.93.0.0/16 via "
         "10.94.0.1",
         "ip route show 10.93.0.0/16", "10.93.0.0/16 via 10.94.0.1 dev pmnr0"},
        {"on-link gateway", "ip route add 10.92.0.0/16 via 192.0.2.1 dev pmnr0 onlink",
         "ip route show 10.92.0.0/16", "10.92.0.0/16 via 192.0.2.1 dev pmnr0 onlink"},
        {"route of the peer link", "ip route add 10.95.0.0/16 dev pmnr1",
         "ip route show 10.95.0.0/16", "10.95.0.0/16 dev pmnr1 scope link"},
        {"IPv4 permanent neighbour",
         "ip neigh add 10.9.0.7 lladdr 02:00:00:00:00:07 dev pmnr0 nud permanent",
         "ip neigh show nud permanent", "10.9.0.7 dev pmnr0 lladdr 02:00:00:00:00:07 PERMANENT"},
        {"IPv6 permanent neighbour",
         "ip -6 neigh add fd09::7 lladdr 02:00:00:00:00:08 dev pmnr0 nud permanent",
         "ip -6 neigh show nud permanent", "fd09::7 dev pmnr0 lladdr 02:00:00:00:00:08 PERMANENT"},
        // Answered without asking: a static entry that never expires either, and one the link
        // answers for another host.
        {"IPv4 NOARP neighbour",
         "ip neigh add 10.9.0.9 lladdr 02:00:00:00:00:09 dev pmnr0 nud noarp",
         "ip neigh show nud noarp", "10.9.0.9 dev pmnr0 lladdr 02:00:00:00:00:09 NOARP"},
        {"IPv6 NOARP neighbour",
         "ip -6 neigh add fd09::9 lladdr 02:00:00:00:00:0a dev pmnr0 nud noarp",
         "ip -6 neigh show nud noarp", "fd09::9 dev pmnr0 lladdr 02:00:00:00:00:0a NOARP"},
        {"IPv4 proxy neighbour", "ip neigh add proxy 10.9.0.10 dev pmnr0", "ip neigh show proxy",
         "10.9.0.10 dev pmnr0 proxy"},
        {"IPv6 proxy neighbour, a router", "ip -6 neigh add proxy fd09::10 dev pmnr0 router",
         "ip -6 neigh show proxy", "fd09::10 dev pmnr0 router proxy"},
        {"main-table default and IPv6 routes",
         "ip route add default via 10.9.0.2 && ip -6 route add fd0a::/64 via fd09::2",
         "ip -6 route show fd0a::/64", "fd0a::/64 via fd09::2 dev pmnr0 metric 1024 pref medium"},
        {"a rule of its own", "ip rule add fwmark 7 lookup 200 pref 1100", "ip rule",
         "1100:\tfrom all fwmark 0x7 lookup 200"},
        // Next to those: what a route may also carry, and where else it may live.
        {"table numbered above 255", "ip route add 10.51.0.0/16 via 10.9.0.2 table 1000",
         "ip route show table 1000", "10.51.0.0/16 via 10.9.0.2 dev pmnr0"},
        {"IPv6 source-specific route", "ip -6 route add fd72::/64 from fd09::/64 via fd09::2",
         "ip -6 route show fd72::/64",
         "fd72::/64 from fd09::/64 via fd09::2 dev pmnr0 metric 1024"},
        {"IPv6 route that expires", "ip -6 route add fd71::/64 via fd09::2 expires 600",
         "ip -6 route show fd71::/64", "fd71::/64 via fd09::2 dev pmnr0 metric 1024 expires "},
        {"a route of the user's in the local table",
         "ip route add local 10.99.0.0/24 dev pmnr0 table local",
         "ip route show table local 10.99.0.0/24", "local 10.99.0.0/24 dev pmnr0 scope host"},
        {"one network at two metrics",
         "ip route add 10.81.0.0/16 via 10.9.0.2 metric 10 && "
         "ip route add 10.81.0.0/16 via 10.9.0.3 metric 20",
         "ip route show 10.81.0.0/16", "10.81.0.0/16 via 10.9.0.3 dev pmnr0 metric 20"},
        // The tap device is no service of the host's: its next hop never went.
        {"multipath over a bounced link and one left alone",
         "ip route add 10.61.0.0/16 nexthop via 10.9.0.2 nexthop via 10.7.0.2 && "
         "ip -6 route add fd61::/64 nexthop via fd09::2 nexthop via fd07::2",
         "ip -6 route show fd61::/64", "nexthop via fd09::2 dev pmnr0 weight 1"},
    };
    REQUIRE_ROOT() << "needs root for a network namespace";
    // With duplicate address detection the link's IPv6 addresses are tentative again for a while
    // once it is up, and the kernel adds their local routes only after that.
    for (const bool detection : {false, true}) {
        SCOPED_TRACE(detection ? "with duplicate address detection" : "without it");
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            ASSERT_EQ(runShell(QStringLiteral("sysctl -qw net.ipv6.conf.default.accept_dad=%1 && "
                                              "ip link set lo up && "
                                              "ip link add pmnr0 type veth peer name pmnr1 && "
                                              "ip link add pmnr2 type veth peer name pmnr3 && "
                                              "ip tuntap add dev pmnr7 mode tap && "
                                              "for link in pmnr0 pmnr1 pmnr2 pmnr3 pmnr7; do "
                                              "ip link set $link up; done && "
                                              "ip addr add 10.9.0.1/24 dev pmnr0 && "
                                              "ip addr add 10.9.5.1/24 dev pmnr0 && "
                                              "ip addr add fd09::1/64 dev pmnr0 && "
                                              "ip addr add 10.8.0.1/24 dev pmnr2 && "
                                              "ip addr add fd08::1/64 dev pmnr2 && "
                                              "ip addr add 10.7.0.1/24 dev pmnr7 && "
                                              "ip addr add fd07::1/64 dev pmnr7 nodad")
                                   .arg(detection ? 1 : 0)),
                      0);
            const auto settled = [] {
                return eventually([] { return !wholeHost().contains(QStringLiteral("tentative")); },
                                  10s);
            };
            ASSERT_TRUE(settled());
            for (const Case& c : cases) {
                ASSERT_EQ(runShell(QString::fromLatin1(c.setUp)), 0) << c.name;
            }
            const auto shows = [](const Case& c) {
                QProcess shell;
                shell.start(QStringLiteral("/bin/sh"),
                            {QStringLiteral("-c"), QString::fromLatin1(c.show)});
                shell.waitForFinished(10000);
                return QString::fromUtf8(shell.readAllStandardOutput())
                    .contains(QString::fromLatin1(c.shown));
            };
            for (const Case& c : cases) {
                ASSERT_TRUE(shows(c)) << c.name << ": not set up";
            }
            const QString before = wholeHost();

            const QStringList logged =
                warningsDuring([&] { EXPECT_TRUE(m_reset.resetNetwork().isEmpty()); });

            EXPECT_EQ(logged.join(QLatin1Char('\n')).toStdString(), "")
                << "nothing failed to come back";
            EXPECT_TRUE(settled());
            EXPECT_TRUE(eventually([&] { return wholeHost() == before; }));
            for (const Case& c : cases) {
                EXPECT_TRUE(shows(c)) << c.name << ": lost";
            }
            EXPECT_EQ(wholeHost().toStdString(), before.toStdString());

            // The kernel's own routes are its own again: an address takes its routes with it.
            ASSERT_EQ(runShell(QStringLiteral("ip addr del fd09::1/64 dev pmnr0 && "
                                              "ip addr del 10.9.5.1/24 dev pmnr0")),
                      0);
            const QString left = wholeHost();
            EXPECT_FALSE(left.contains(QStringLiteral("fd09::1 ")) ||
                         left.contains(QStringLiteral("fd09::/64 dev")) ||
                         left.contains(QStringLiteral("10.9.5.")))
                << left.toStdString();
        }));
    }
}

// A route through a next-hop object cannot come back: the kernel removes the object with its
// link. The reset says which, and puts back the rest.
TEST_F(QFNetworkResetTest, ARouteThatCannotComeBackIsLoggedAndTheOthersComeBack) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(runShell(QStringLiteral(
                      "ip link add pmnr0 type veth peer name pmnr1 && ip link set pmnr0 up && "
                      "ip link set pmnr1 up && ip addr add 10.9.0.1/24 dev pmnr0 && "
                      "ip nexthop add id 5 via 10.9.0.2 dev pmnr0 && "
                      "ip route add 10.97.0.0/16 nhid 5 && "
                      "ip route add 10.98.0.0/16 via 10.9.0.2 table 100")),
                  0);

        const QStringList logged = warningsDuring([&] { (void)m_reset.resetNetwork(); });

        ASSERT_EQ(logged
                      .filter(QStringLiteral(
                          "link-configuration: put back route 10.97.0.0/16 table main through "
                          "next-hop object 5: "))
                      .size(),
                  1)
            << logged.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(logged.filter(QStringLiteral("10.98.0.0")).size(), 0);
        QProcess shell;
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("ip route show table 100")});
        shell.waitForFinished(10000);
        EXPECT_EQ(QString::fromUtf8(shell.readAllStandardOutput()).toStdString(),
                  "10.98.0.0/16 via 10.9.0.2 dev pmnr0 \n");
    }));
}

TEST_F(QFNetworkResetTest, ServiceThatRefusesToComeBackStaysOffAfterTheRetries) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        // A service without an interface can be turned off but not on again.
        write({{QStringLiteral("ON"), service(QStringLiteral("pmnr9"), true)},
               {QStringLiteral("BROKEN"), service(QString(), true)}},
              {QStringLiteral("ON"), QStringLiteral("BROKEN")});
        EXPECT_EQ(m_reset.resetNetwork(), QStringList{QStringLiteral("BROKEN")});
        EXPECT_TRUE(enabled(QStringLiteral("ON")));
        EXPECT_FALSE(enabled(QStringLiteral("BROKEN")));
    }));
}

TEST_F(QFNetworkResetTest, NothingToResetChangesNothing) {
    struct Case {
        const char* name;
        QVariantMap services;
        QStringList linked;
    };
    const Case cases[] = {
        {"all disabled",
         {{QStringLiteral("OFF"), service(QStringLiteral("pmnr9"), false)}},
         {QStringLiteral("OFF")}},
        {"no services in the set",
         {{QStringLiteral("OFF"), service(QStringLiteral("pmnr9"), true)}},
         {}},
    };
    REQUIRE_ROOT() << "needs root for a network namespace";
    // Only loopback, which is no service of the host's.
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        for (const Case& testCase : cases) {
            SCOPED_TRACE(testCase.name);
            write(testCase.services, testCase.linked);
            const QVariant before = QFNetworkPreferences(QStringLiteral("test"))
                                        .value(QStringLiteral("NetworkServices"));
            EXPECT_TRUE(m_reset.resetNetwork().isEmpty());
            EXPECT_EQ(QFNetworkPreferences(QStringLiteral("test"))
                          .value(QStringLiteral("NetworkServices")),
                      before);
        }
    }));
}

TEST_F(QFNetworkResetTest, WithoutPreferencesOrServicesNothingHappens) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        EXPECT_TRUE(m_reset.resetNetwork().isEmpty());
        EXPECT_FALSE(QFile::exists(QFNetworkPreferences::path()));
    }));
}

} // namespace
