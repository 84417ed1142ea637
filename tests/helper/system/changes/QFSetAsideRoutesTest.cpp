// Routes of the host's that the helper takes away for a connection: kept as the kernel had them
// and put back so, whatever they carry, unless their link or their time is gone meanwhile.
#include "helper/system/changes/QFSetAsideRoutes.h"

#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "helper/system/changes/QFHelperStateFile.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoggedWarnings.h"
#include "tests/support/TestText.h"
#include "tests/support/net/HostRoutingState.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/FullFolder.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

/// A wired link, index 50, with addresses of both families past duplicate address detection.
int addWiredLink() {
    return runShell(
        s("ip link set lo up && ip link add pmsa0 index 50 type veth peer name pmsa1 && "
          "ip link set pmsa1 up && ip link set pmsa0 up && ip addr add 192.0.2.2/24 dev pmsa0 && "
          "ip -6 addr add fd20::2/64 dev pmsa0 nodad && "
          "while ip addr | grep -q tentative; do sleep 0.1; done"));
}

/// The host's route of `version` to `network` on pmsa0 (the first the routing table names).
QFRoute routeOnTheLink(int version, const char* network) {
    const QFIPNetwork wanted(s(network));
    const auto table = QFRoutingTable::ipTableForVersion(version, true);
    for (const QFRoute& route : table.value()) {
        if (route.getNetwork() && route.getNetwork()->address() == wanted.address() &&
            route.getNetwork()->prefix() == wanted.prefix() && route.interface() == s("pmsa0")) {
            return route;
        }
    }
    return {};
}

QString shown(const char* command) {
    QProcess shell;
    shell.start(s("/bin/sh"), {s("-c"), s(command)});
    shell.waitForFinished(10'000);
    return QString::fromUtf8(shell.readAllStandardOutput());
}

/// Sets `route` aside for `owner`: true when it was taken out of the table, on record.
bool setAside(const QFRoute& route, const char* owner) {
    const QFResult<bool> taken = QFSetAsideRoutes::setAside(route, s(owner));
    return taken.ok() && taken.value();
}

/// Moves the moment every route on record was set aside `seconds` into the past.
void ageTheRecord(qint64 seconds) {
    QVariantMap record = QFHelperStateFile::read(QFSetAsideRoutes::path(), s("test"));
    QVariantList routes = record.value(s("Routes")).toList();
    for (QVariant& route : routes) {
        QVariantMap map = route.toMap();
        map.insert(s("SetAsideAt"), map.value(s("SetAsideAt")).toLongLong() - seconds);
        route = map;
    }
    record.insert(s("Routes"), routes);
    ASSERT_TRUE(QFHelperStateFile::write(QFSetAsideRoutes::path(), record).ok());
}

} // namespace

TEST(QFSetAsideRoutesTest, ARouteComesBackWithAllItCarried) {
    struct Case {
        const char* name;
        const char* setUp;
        int version;
        const char* network;
    };
    const Case cases[] = {
        {"a default learnt by DHCP, with its MTU",
         "ip route add default via 192.0.2.1 dev pmsa0 proto dhcp metric 100 mtu 1450", 4,
         "0.0.0.0/0"},
        {"a route with a preferred source, other metrics and a realm",
         "ip route add 10.70.0.0/16 via 192.0.2.1 dev pmsa0 src 192.0.2.2 advmss 1200 "
         "initcwnd 10 realm 7",
         4, "10.70.0.0/16"},
        {"an on-link gateway", "ip route add 10.92.0.0/16 via 198.51.100.1 dev pmsa0 onlink", 4,
         "10.92.0.0/16"},
        {"an IPv6 default from a router's advertisement",
         "ip -6 route add default via fe80::1 dev pmsa0 proto ra metric 100 pref high "
         "expires 1800",
         6, "::/0"},
        {"an IPv6 route with its MTU", "ip -6 route add fd70::/64 via fd20::1 mtu 1400", 6,
         "fd70::/64"},
    };
    REQUIRE_ROOT() << "needs root for a network namespace";
    for (const Case& c : cases) {
        TemporaryRoot root;
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(addWiredLink(), 0);
            ASSERT_EQ(runShell(s(c.setUp)), 0);
            const QString before = hostRoutingState();
            const QFRoute route = routeOnTheLink(c.version, c.network);
            ASSERT_TRUE(route.isValid());

            ASSERT_TRUE(setAside(route, "utun3"));
            EXPECT_NE(hostRoutingState(), before);
            EXPECT_FALSE(routeOnTheLink(c.version, c.network).isValid());
            QFSetAsideRoutes::putBack(s("utun4")); // another connection's: not this one's
            EXPECT_FALSE(routeOnTheLink(c.version, c.network).isValid());

            EXPECT_EQ(warningsDuring([] { QFSetAsideRoutes::putBack(s("utun3")); }), QStringList());
            EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
            EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
        }));
    }
}

// A route that expires keeps its end: put back later, it has that much less time left; put back
// after its end, it stays gone.
TEST(QFSetAsideRoutesTest, AnExpiringRouteKeepsItsEnd) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    for (const qint64 elapsed : {600, 2000}) {
        TemporaryRoot root;
        ASSERT_TRUE(runInScratchNamespaces(false, [&] {
            SCOPED_TRACE(elapsed);
            ASSERT_EQ(addWiredLink(), 0);
            ASSERT_EQ(runShell(s("ip -6 route add default via fe80::1 dev pmsa0 proto ra "
                                 "metric 100 pref high expires 1800")),
                      0);
            ASSERT_TRUE(setAside(routeOnTheLink(6, "::/0"), "utun3"));
            ageTheRecord(elapsed);
            QFSetAsideRoutes::putBackAll();
            const QString route = shown("ip -6 route show default");
            if (elapsed < 1800) {
                const QStringList words = route.split(QLatin1Char(' '));
                const qsizetype at = words.indexOf(s("expires"));
                ASSERT_GE(at, 0) << route.toStdString();
                const int left = words.value(at + 1).chopped(3).toInt(); // "1199sec"
                EXPECT_GT(left, 1100);
                EXPECT_LE(left, 1200);
            } else {
                EXPECT_EQ(route.toStdString(), "");
            }
            EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
        }));
    }
}

// A route whose link went away went with it; a link that took its index meanwhile is another
// link, and gets nothing.
TEST(QFSetAsideRoutesTest, ARouteWhoseLinkWentAwayIsForgotten) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(addWiredLink(), 0);
        ASSERT_EQ(runShell(s("ip route add default via 192.0.2.1 dev pmsa0 metric 100")), 0);
        ASSERT_TRUE(setAside(routeOnTheLink(4, "0.0.0.0/0"), "utun3"));
        ASSERT_EQ(runShell(s("ip link del pmsa0 && "
                             "ip link add other0 index 50 type veth peer name other1 && "
                             "ip link set other1 up && ip link set other0 up && "
                             "ip addr add 192.0.2.2/24 dev other0")),
                  0);
        EXPECT_EQ(warningsDuring([] { QFSetAsideRoutes::putBack(s("utun3")); }), QStringList());
        EXPECT_EQ(shown("ip route show default").toStdString(), "");
        EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
    }));
}

// A route of an interface's scoped table is the helper's own: deleted, nothing kept.
TEST(QFSetAsideRoutesTest, AScopedRouteIsDeletedNotKept) {
    REQUIRE_ROOT() << "needs root for a network namespace";
    TemporaryRoot root;
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        ASSERT_EQ(addWiredLink(), 0);
        ASSERT_EQ(QFNetworkTools::instance()->route(words("add default 192.0.2.1 -ifscope pmsa0")),
                  0);
        const auto scoped = QFRoutingTable::getDefaultRouteForIPVersion(4, s("pmsa0"));
        ASSERT_TRUE(scoped.ok() && scoped.value() && scoped.value()->interfaceScoped());
        EXPECT_TRUE(setAside(*scoped.value(), "utun3"));
        EXPECT_FALSE(QFRoutingTable::getDefaultRouteForIPVersion(4, s("pmsa0")).value());
        EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
    }));
}

// A state folder on a full file system: a route that could not be put on record stays where it
// is, since a helper that died after taking it away could never bring it back.
TEST(QFSetAsideRoutesTest, ARouteThatCannotBeRecordedStaysInPlace) {
    REQUIRE_ROOT() << "needs root for a network namespace and a mount";
    TemporaryRoot root;
    const QString folder = QFileInfo(QFSetAsideRoutes::path()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        FullFolder full(folder);
        ASSERT_TRUE(full.isMounted());
        ASSERT_EQ(addWiredLink(), 0);
        ASSERT_EQ(runShell(s("ip route add default via 192.0.2.1 dev pmsa0 metric 100")), 0);
        const QString before = hostRoutingState();
        ASSERT_TRUE(full.fill());
        (void)QFSetAsideRoutes::setAside(routeOnTheLink(4, "0.0.0.0/0"), s("utun3"));
        EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
        EXPECT_FALSE(QFile::exists(QFSetAsideRoutes::path()));
        QFSetAsideRoutes::putBackAll();
        EXPECT_EQ(hostRoutingState().toStdString(), before.toStdString());
    }));
}
