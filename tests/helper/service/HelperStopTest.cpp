// The helper's stop and its clean-ups, through the real program in a network namespace of its own:
// the routes it adds for its clients do not outlive it, however it ends.
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Connection = std::shared_ptr<QFTolvaneIPCConnection>;

const QString kAddBlockRoutes = QStringLiteral("addBlockIPv6Routes");
const std::string kAllBlockRoutes = "2000::/4 3000::/4 fc00::/7";

class HelperStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "the helper changes routes, in a network namespace of the test's";
        ASSERT_TRUE(canUseNetworkNamespaces());
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
    }

    /// Starts the helper from the calling thread, so in its network namespace, and returns once
    /// it answers; its start-up clean-up has run by then.
    std::unique_ptr<ChildProcess> startHelper() {
        auto helper = std::make_unique<ChildProcess>(
            QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
            QStringList{QStringLiteral("--socket"), m_socketPath, QStringLiteral("--idle-timeout"),
                        QStringLiteral("60"), QStringLiteral("--client-group"),
                        QString::number(::getegid())});
        EXPECT_TRUE(eventually(
            [&] {
                return QFileInfo::exists(m_socketPath) &&
                       connect()->sendMessage(QStringLiteral("ping")).has_value();
            },
            20s));
        return helper;
    }
    Connection connect() const {
        return QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, m_socketPath);
    }
    /// Which of the three IPv6 block routes the calling thread's namespace holds, in one line.
    static std::string blockRoutes() {
        QProcess ip;
        ip.start(QStringLiteral("/usr/sbin/ip"),
                 {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
                  QStringLiteral("table"), QStringLiteral("all")});
        ip.waitForFinished(10'000);
        const QString table = QString::fromUtf8(ip.readAllStandardOutput());
        QStringList held;
        for (const char* network : {"2000::/4", "3000::/4", "fc00::/7"}) {
            if (table.contains(QString::fromLatin1(network) + QLatin1Char(' '))) {
                held.append(QString::fromLatin1(network));
            }
        }
        return held.join(QLatin1Char(' ')).toStdString();
    }
    /// Runs the helper's clean-up alone from the calling thread; its exit status.
    static int runCleanUp() {
        QProcess cleanUp;
        cleanUp.setProcessChannelMode(QProcess::ForwardedChannels);
        cleanUp.start(QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), {QStringLiteral("--clean-up")});
        return cleanUp.waitForFinished(20'000) ? cleanUp.exitCode() : -1;
    }

    TemporaryRoot m_root;
    QString m_socketPath = m_root.file(QStringLiteral("helper.socket"));
};

// A client that keeps asking for the block routes while a termination signal stops the helper:
// none of them is left once the helper is gone, whether it was added before the stop began or
// asked for while it ran.
TEST_F(HelperStopTest, BlockRoutesAskedForDuringAStopAreGoneAfterIt) {
    runInNetworkNamespace([&] {
        const auto helper = startHelper();
        const Connection client = connect();
        ASSERT_TRUE(client->sendMessage(kAddBlockRoutes).has_value());
        ASSERT_EQ(blockRoutes(), kAllBlockRoutes);
        std::atomic<int> answered{0};
        std::atomic<int> refused{0};
        std::thread hammering([&] {
            while (const auto reply = client->sendMessage(kAddBlockRoutes)) {
                answered.fetch_add(1);
                if (reply->value(QStringLiteral("status")) != QStringLiteral("OK")) {
                    refused.fetch_add(1);
                }
            }
        });
        ASSERT_TRUE(eventually([&] { return answered.load() > 10; }));
        helper->signal(SIGTERM);
        EXPECT_EQ(helper->waitForExit(20s), std::optional<int>(0));
        hammering.join();
        EXPECT_EQ(blockRoutes(), "")
            << "after " << answered.load() << " answers, " << refused.load() << " of them refused";
    });
}

// A helper that is killed leaves its block routes in the kernel; the clean-up that runs at boot
// and the next start both take them away.
TEST_F(HelperStopTest, BlockRoutesOfAKilledHelperGoWithTheCleanUpAndTheNextStart) {
    for (const bool nextStart : {false, true}) {
        SCOPED_TRACE(nextStart ? "next start" : "clean-up run");
        runInNetworkNamespace([&] {
            auto helper = startHelper();
            const auto reply = connect()->sendMessage(kAddBlockRoutes);
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(reply->value(QStringLiteral("status")), QStringLiteral("OK"));
            ASSERT_EQ(blockRoutes(), kAllBlockRoutes);
            helper->signal(SIGKILL);
            helper->waitForExit(10s);
            ASSERT_FALSE(helper->isRunning());
            ASSERT_EQ(blockRoutes(), kAllBlockRoutes) << "a kill takes nothing away";
            if (nextStart) {
                helper = startHelper();
            } else {
                EXPECT_EQ(runCleanUp(), 0);
            }
            EXPECT_EQ(blockRoutes(), "");
        });
    }
}

// The routes a client added and removed again are off the record: the next start finds nothing of
// them to take away, and a block route another party set up stays.
TEST_F(HelperStopTest, BlockRoutesRemovedByTheirClientLeaveNothingOnRecord) {
    runInNetworkNamespace([&] {
        auto helper = startHelper();
        const Connection client = connect();
        ASSERT_TRUE(client->sendMessage(kAddBlockRoutes).has_value());
        ASSERT_TRUE(client->sendMessage(QStringLiteral("removeBlockIPv6Routes")).has_value());
        EXPECT_EQ(blockRoutes(), "");
        helper->signal(SIGKILL);
        helper->waitForExit(10s);
        // Set up by someone else after the helper died: not the helper's to take away.
        QProcess ip;
        ip.start(QStringLiteral("/usr/sbin/ip"),
                 {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("add"),
                  QStringLiteral("unreachable"), QStringLiteral("2000::/4")});
        ASSERT_TRUE(ip.waitForFinished(10'000));
        ASSERT_EQ(ip.exitCode(), 0);
        helper = startHelper();
        EXPECT_EQ(blockRoutes(), "2000::/4");
    });
}

} // namespace
