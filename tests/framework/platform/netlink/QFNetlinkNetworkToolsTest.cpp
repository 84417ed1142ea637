/** @brief Tests of the netlink route tool: which failures are worth a warning, and what a
 *  look-up says. */
#include "framework/platform/netlink/QFNetlinkNetworkTools.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <mutex>

namespace {

class QFNetlinkNetworkToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        QFLog::setSink([this](QFLog::Level level, const QString&, const QString& text) {
            if (level >= QFLog::Level::Warning) {
                std::scoped_lock lock(m_warningsLock);
                m_warnings.append(text);
            }
        });
    }
    void TearDown() override { QFLog::setSink({}); }

    QStringList takeWarnings() {
        std::scoped_lock lock(m_warningsLock);
        return std::exchange(m_warnings, {});
    }

    std::mutex m_warningsLock; // guards m_warnings
    QStringList m_warnings;
};

} // namespace

TEST_F(QFNetlinkNetworkToolsTest, DeletingARouteThatIsNotThereFailsWithoutAWarning) {
    runInNetworkNamespace([this] {
        auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(device.ok());
        QFNetlinkNetworkTools tools;
        ASSERT_EQ(tools.ifconfig(words("utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")), 0);
        ASSERT_EQ(tools.ifconfig(words("utun10 up")), 0);
        takeWarnings();

        // Absent routes, scoped and not, and a scoped route of an interface that is gone.
        for (const char* absent : {"-n delete -net 203.0.113.0 10.8.0.1 -netmask 255.255.255.0",
                                   "-n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun10",
                                   "delete -inet6 2000:: ::1 -prefixlen 4 -reject",
                                   "-n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun99"}) {
            EXPECT_NE(tools.route(words(absent)), 0) << absent;
        }
        EXPECT_EQ(takeWarnings(), QStringList());

        // Real failures still are.
        EXPECT_NE(tools.route(words("add -net 203.0.113.0 10.77.0.1 -netmask 255.255.255.0")), 0);
        EXPECT_NE(tools.route(words("add default 10.8.0.1 -ifscope utun99")), 0);
        EXPECT_EQ(takeWarnings().size(), 2);
    });
}

TEST_F(QFNetlinkNetworkToolsTest, AddingARouteThatIsThereAlreadyFailsWithoutAWarning) {
    runInNetworkNamespace([this] {
        auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        ASSERT_TRUE(device.ok());
        QFNetlinkNetworkTools tools;
        ASSERT_EQ(tools.ifconfig(words("utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")), 0);
        ASSERT_EQ(tools.ifconfig(words("utun10 inet6 fd10::2/64")), 0);
        ASSERT_EQ(tools.ifconfig(words("utun10 up")), 0);
        for (const char* present : {"add default 10.8.0.1", "add -inet6 default fd10::1",
                                    "add -net 203.0.113.0 10.8.0.1 -netmask 255.255.255.0"}) {
            ASSERT_EQ(tools.route(words(present)), 0) << present;
        }
        takeWarnings();
        QStringList said;
        QFLog::setSink(
            [&said](QFLog::Level, const QString&, const QString& text) { said.append(text); });
        // As route(8) answers, the second addition fails: the caller must not count the route as
        // its own to delete later. But nothing went wrong, and the log says what it was.
        for (const char* present : {"add default 10.8.0.1", "add -inet6 default fd10::1",
                                    "add -net 203.0.113.0 10.8.0.1 -netmask 255.255.255.0"}) {
            EXPECT_NE(tools.route(words(present)), 0) << present;
        }
        EXPECT_EQ(said.filter(QStringLiteral("already in the table")).size(), 3)
            << said.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(said.filter(QStringLiteral("failed")), QStringList());
    });
}

// A look-up says ONLINK where the host's route takes its gateway as on the link though no network
// of the link holds it (a plain route, one hop of several, IPv6 alike), and a route added with
// -onlink through the link the look-up names is taken by the kernel, which refuses it without.
TEST_F(QFNetlinkNetworkToolsTest, ALookUpSaysWhenItsGatewayIsOnTheLinkByDecree) {
    struct Case {
        const char* name;
        const char* route; ///< run by ip, the host's own route
        const char* destination;
        const char* flags; ///< the look-up's flags line
        const char* copy;  ///< a host route through the same way, without -onlink
    };
    const Case cases[] = {
        {"a gateway of the link's own network", "route add 203.0.113.0/24 via 10.8.0.1",
         "203.0.113.9", "<UP,GATEWAY>", nullptr},
        {"an on-link gateway", "route add 203.0.113.0/24 via 192.0.2.1 dev utun10 onlink",
         "203.0.113.9", "<UP,GATEWAY,ONLINK>",
         "add -net 203.0.113.9 192.0.2.1 -netmask 255.255.255.255 -interface utun10"},
        {"one on-link hop of two",
         "route add 203.0.113.0/24 nexthop via 10.8.0.1 nexthop via 192.0.2.1 dev utun10 onlink",
         "203.0.113.9", nullptr, nullptr},
        {"an IPv6 on-link gateway",
         "-6 route add 2001:db8:7::/64 via 2001:db8:ff::1 dev utun10 onlink", "2001:db8:7::9",
         "<UP,GATEWAY,ONLINK>",
         "add -inet6 -net 2001:db8:7::9 2001:db8:ff::1 -prefixlen 128 -interface utun10"},
        {"on the link itself", "route add 203.0.113.0/24 dev utun10", "203.0.113.9", "<UP>",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runInNetworkNamespace([&] {
            auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
            ASSERT_TRUE(device.ok());
            QFNetlinkNetworkTools tools;
            ASSERT_EQ(tools.ifconfig(words("utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")),
                      0);
            ASSERT_EQ(tools.ifconfig(words("utun10 inet6 fd10::2/64")), 0);
            ASSERT_EQ(tools.ifconfig(words("utun10 up")), 0);
            QProcess ip;
            ip.start(s("ip"), s(c.route).split(QLatin1Char(' ')));
            ASSERT_TRUE(ip.waitForFinished(10000) && ip.exitCode() == 0) << c.route;
            // Several destinations, so that the kernel takes each hop of two for some.
            for (int host = 1; host <= (c.flags != nullptr ? 1 : 16); ++host) {
                const QString destination =
                    c.flags != nullptr ? s(c.destination) : s("203.0.113.%1").arg(host);
                QStringList lines;
                ASSERT_EQ(tools.route({s("-n"), s("get"), destination}, &lines), 0);
                const QStringList flags = lines.filter(s("flags: "));
                ASSERT_EQ(flags.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
                if (c.flags != nullptr) {
                    EXPECT_EQ(flags.first().trimmed().toStdString(),
                              std::string("flags: ") + c.flags);
                } else {
                    // The hop the kernel took says which it is.
                    const bool onlinkHop = lines.contains(s("    gateway: 192.0.2.1"));
                    EXPECT_EQ(flags.first().contains(s("ONLINK")), onlinkHop)
                        << lines.join(QLatin1Char('\n')).toStdString();
                }
            }
            if (c.copy != nullptr) {
                takeWarnings();
                EXPECT_NE(tools.route(words(c.copy)), 0) << "the kernel takes it without -onlink";
                EXPECT_EQ(tools.route(words(c.copy) << s("-onlink")), 0);
            }
        });
    }
}
