#include "helper/service/QFTolvaneHelper.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/commands/QFHelperCommandTable.h"
#include "helper/system/QFHelperReply.h"

#include "tests/support/Eventually.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

namespace {

const QString kStatusKey = QStringLiteral("status");

class QFTolvaneHelperTest : public ::testing::Test {
protected:
    static QFTolvaneHelper::Options helperOptions(const TemporaryRoot& root) {
        QFTolvaneHelper::Options options;
        options.socketPath = root.file(QStringLiteral("helper.socket"));
        options.idleTimeout = std::chrono::milliseconds(60'000);
        // The uninstall's systemctl calls go to a program that does nothing.
        options.systemctlPath = QStringLiteral("/bin/true");
        options.clientGroup = QString::number(::getegid());
        return options;
    }

    std::shared_ptr<QFTolvaneIPCConnection> channel(bool limited) {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_peers.emplace_back(fds[1]);
        // Never resumed: the dispatcher only reads the channel's mark.
        return QFTolvaneIPCConnection::suspendedConnectionWithConnection(QFFileDescriptor(fds[0]),
                                                                         {}, limited);
    }

    // Every path the handlers touch (key store, resolver files) lies under the test's root.
    TemporaryRoot m_root;
    std::shared_ptr<QFTolvaneHelper> m_helper = QFTolvaneHelper::create(helperOptions(m_root));
    std::vector<QFFileDescriptor> m_peers;
};

TEST_F(QFTolvaneHelperTest, LimitedClientsMayOnlyPingAndUninstall) {
    const auto limited = channel(true);
    const auto ping = m_helper->processCommand(QStringLiteral("ping"), {}, limited);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->value(QStringLiteral("output")), QStringLiteral("pong"));

    const auto start =
        m_helper->processCommand(QStringLiteral("startOstrelleSSL"),
                                 {{QStringLiteral("configuration"), QStringLiteral("remote x")},
                                  {QStringLiteral("configDir"), QStringLiteral("/tmp")}},
                                 limited);
    EXPECT_EQ(start,
              std::optional<QVariantMap>(QVariantMap{{kStatusKey, QStringLiteral("INVALID")}}));

    // Carried out: answered {"status": "OK"} by the channel, and the helper is on its way out.
    const auto uninstall = m_helper->processCommand(QStringLiteral("uninstallHelper"), {}, limited);
    EXPECT_FALSE(uninstall.has_value());
    EXPECT_TRUE(m_helper->uninstalling());
}

// A command is added in one place: its table entry says whether a handler answers it. A handler
// for a name the table does not mark handled (a typo, or a command that became available without
// its entry changing) would otherwise be unreachable or answer "Not available" silently.
TEST_F(QFTolvaneHelperTest, EveryTableEntryHasAHandlerOrIsMarkedWithoutOne) {
    using Handling = QFHelperCommandTable::Handling;
    const QStringList handled = m_helper->handledCommands();
    for (const auto& entry : QFHelperCommandTable::entries()) {
        SCOPED_TRACE(entry.command.toStdString());
        EXPECT_EQ(handled.contains(entry.command), entry.handling == Handling::Handled);
        if (entry.handling == Handling::AcceptedWithoutAction) {
            EXPECT_EQ(m_helper->processCommand(entry.command, {}, channel(false)), std::nullopt)
                << "answered {\"status\": \"OK\"} by the channel";
        }
    }
    for (const QString& command : handled) {
        const auto* entry = QFHelperCommandTable::find(command);
        EXPECT_TRUE(entry && entry->handling == Handling::Handled)
            << command.toStdString() << " has a handler but no handled entry";
    }
}

TEST_F(QFTolvaneHelperTest, EveryCommandGetsItsReplyForAFullAccessClient) {
    const QStringList acceptedWithoutAction = {
        QStringLiteral("addIPv4Route"),        QStringLiteral("removeIPv4Route"),
        QStringLiteral("addIPv6Route"),        QStringLiteral("removeIPv6Route"),
        QStringLiteral("setDefaultIPv4Route"), QStringLiteral("setMTU"),
        QStringLiteral("setIPAddress"),        QStringLiteral("setIP6Address")};
    // Answered {"status": "OK"} whether or not they name a running connection.
    const QStringList connectionCommands = {QStringLiteral("sendUsernamePassword"),
                                            QStringLiteral("sendPassword"),
                                            QStringLiteral("sendString"),
                                            QStringLiteral("disconnect"),
                                            QStringLiteral("suspend"),
                                            QStringLiteral("resume"),
                                            QStringLiteral("setInterfaceDNS"),
                                            QStringLiteral("removeInterfaceDNS"),
                                            QStringLiteral("terminateTask"),
                                            QStringLiteral("sendManagementStringToTask"),
                                            QStringLiteral("sendWebRequestToTask")};
    // Answered {"status": "OK"} whatever they changed.
    const QStringList networkCommands = {
        QStringLiteral("enableDHCPAndAutoIPv6"), QStringLiteral("disableDHCPAndAutoIPv6"),
        QStringLiteral("addBlockIPv6Routes"), QStringLiteral("removeBlockIPv6Routes"),
        QStringLiteral("resetNetwork")};
    // No backup service is configured under the test's root.
    const std::optional<QVariantMap> backupToolCannotRun(QVariantMap{
        {kStatusKey, QStringLiteral("ERROR")},
        {QStringLiteral("output"), QStringLiteral("Error: The backup tool could not be run.")}});
    // Without an authorization string the sensitive ones refuse; the others answer from an empty
    // store and no crash report.
    const QVariantMap authfail{{kStatusKey, QStringLiteral("AUTHFAIL")}};
    const QMap<QString, QVariantMap> rootServiceReplies = {
        {QStringLiteral("readFile"), authfail},
        {QStringLiteral("readWendbrookConnections"), authfail},
        {QStringLiteral("setSecureGlobalSetting"), authfail},
        {QStringLiteral("getSecureGlobalSetting"),
         {{kStatusKey, QStringLiteral("OK")}, {QStringLiteral("setting"), false}}},
        {QStringLiteral("checkForCrashReport"),
         {{kStatusKey, QStringLiteral("OK")}, {QStringLiteral("reportAvailable"), false}}},
    };
    // Maintenance: no application folder is named, so nothing is installed or updated.
    const QMap<QString, std::optional<QVariantMap>> maintenanceReplies = {
        {QStringLiteral("installHelperTools"),
         QVariantMap{{kStatusKey, QStringLiteral("ERROR")},
                     {QStringLiteral("output"), QStringLiteral("Invalid update bundle path")}}},
        {QStringLiteral("automaticUpdateSupport"),
         QVariantMap{{kStatusKey, QStringLiteral("OK")}, {QStringLiteral("updateSupport"), true}}},
        {QStringLiteral("updateHelper"),
         QVariantMap{{kStatusKey, QStringLiteral("ERROR")},
                     {QStringLiteral("output"), QStringLiteral("Invalid update bundle path")}}},
        {QStringLiteral("uninstallHelper"), std::nullopt},
    };
    const auto client = channel(false);
    // The route commands act: inside a namespace of the test's own when it may make one.
    const auto inScratchNamespace = [](const std::function<void()>& body) {
        if (canUseNetworkNamespaces()) {
            runInNetworkNamespace(body);
        } else {
            body();
        }
    };
    inScratchNamespace([&] {
        for (const auto& entry : QFHelperCommandTable::entries()) {
            SCOPED_TRACE(entry.command.toStdString());
            const auto reply = m_helper->processCommand(entry.command, {}, client);
            if (entry.command == QStringLiteral("ping")) {
                EXPECT_EQ(reply, std::optional<QVariantMap>(QVariantMap{
                                     {kStatusKey, QStringLiteral("OK")},
                                     {QStringLiteral("output"), QStringLiteral("pong")}}));
            } else if (entry.command == QStringLiteral("startOstrelleSSL")) {
                // No helper files are installed under the test's root.
                ASSERT_TRUE(reply.has_value());
                EXPECT_EQ(reply->value(kStatusKey), QStringLiteral("ERROR"));
            } else if (entry.command == QStringLiteral("startOpenVPN")) {
                EXPECT_EQ(
                    reply,
                    std::optional<QVariantMap>(QVariantMap{
                        {kStatusKey, QStringLiteral("ERROR")},
                        {QStringLiteral("output"),
                         QStringList{QStringLiteral("Helper tool permissions are "
                                                    "incorrect. Please try reinstalling.")}}}));
            } else if (acceptedWithoutAction.contains(entry.command) ||
                       connectionCommands.contains(entry.command) ||
                       networkCommands.contains(entry.command)) {
                EXPECT_FALSE(reply.has_value()) << "answered {\"status\": \"OK\"} by the channel";
            } else if (rootServiceReplies.contains(entry.command)) {
                EXPECT_EQ(reply,
                          std::optional<QVariantMap>(rootServiceReplies.value(entry.command)));
            } else if (maintenanceReplies.contains(entry.command)) {
                EXPECT_EQ(reply, maintenanceReplies.value(entry.command));
            } else if (entry.command.endsWith(QStringLiteral("TimeMachine"))) {
                EXPECT_EQ(reply, backupToolCannotRun);
            } else {
                EXPECT_EQ(reply, std::optional<QVariantMap>(QFHelperReply::notAvailable()));
            }
        }
    });
}

// However a stop is asked for, and however often, the stop sequence runs once: the main thread
// that the stopped listener releases, a second signal, or a signal during the idle stop wait
// for the running stop to end the process.
TEST(QFTolvaneHelperStopTest, TheStopSequenceRunsOnceHoweverOftenItIsAskedFor) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idleTimeout;
        bool updating;
        int signals;         // termination signals in a row, after the listener is up
        int parallelSignals; // termination signals at once from as many threads
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"one signal", milliseconds(60'000), false, 1, 0},
        {"two signals in a row during an update", milliseconds(60'000), true, 2, 0},
        {"signals from several threads at once", milliseconds(60'000), false, 0, 4},
        {"the idle stop, then a signal", milliseconds(100), false, 0, 0},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TemporaryRoot root;
        std::atomic<int> exits{0};
        QFTolvaneHelper::Options options;
        options.socketPath = root.file(QStringLiteral("helper.socket"));
        options.idleTimeout = testCase.idleTimeout;
        options.clientGroup = QString::number(::getegid());
        options.exitProcess = [&](int status) {
            EXPECT_EQ(status, 0);
            exits.fetch_add(1);
        };
        const auto helper = QFTolvaneHelper::create(options);
        helper->setUpdating(testCase.updating);
        std::thread service([&] { helper->startService(); });
        if (testCase.idleTimeout < milliseconds(1000)) {
            ASSERT_TRUE(eventually([&] { return exits.load() > 0; }));
            helper->stopService();
        } else {
            ASSERT_TRUE(eventually([&] { return QFileInfo::exists(options.socketPath); }));
        }
        for (int i = 0; i < testCase.signals; ++i) {
            helper->stopService();
        }
        std::vector<std::thread> signalThreads;
        for (int i = 0; i < testCase.parallelSignals; ++i) {
            signalThreads.emplace_back([&] { helper->stopService(); });
        }
        for (auto& thread : signalThreads) {
            thread.join();
        }
        service.join();
        EXPECT_EQ(exits.load(), 1);
        EXPECT_TRUE(helper->exiting());
    }
}

} // namespace
