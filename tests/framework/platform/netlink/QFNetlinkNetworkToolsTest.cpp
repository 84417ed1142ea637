/** @brief Tests of the netlink route tool: which failures are worth a warning. */
#include "framework/platform/netlink/QFNetlinkNetworkTools.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"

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
