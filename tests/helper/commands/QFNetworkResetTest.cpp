// "resetNetwork": the current set's enabled services go off and on; the host's links follow.
// Every reset runs in a namespace of the test's own: the host's links are its services.
#include "helper/commands/QFNetworkReset.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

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
