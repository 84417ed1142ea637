/** @brief What the OpenVPN launch tests share: the management test peer as the OpenVPN program,
 *  launched for a client channel, following a script and writing a report. */
#pragma once

#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "helper/openvpn/QFOpenVPNLaunch.h"
#include "helper/tasks/QFHelperTasks.h"
#include "tests/support/Eventually.h"
#include "tests/support/fakes/RecordingDelegate.h"
#include "tests/support/net/SocketPairChannels.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

/// The management peer installed as the OpenVPN program, an existing login-less account standing
/// in for `_tolvane` (the host's user database is never changed), and a client channel whose
/// events the test reads. Tear-down ends the channel's tasks and waits for them.
class OpenVPNPeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_programs.isValid());
        ASSERT_TRUE(m_temporary.isValid());
        // The program runs as the stand-in account: it must reach its program, script and report.
        // Only root may write where the program lies, or the helper does not run it.
        const QFile::Permissions reachable = QFile::ReadOwner | QFile::WriteOwner |
                                             QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QFile::setPermissions(m_programs.path(), reachable);
        QFile::setPermissions(m_temporary.path(), reachable | QFile::WriteOther);
        ASSERT_NO_FATAL_FAILURE(installPeerAs(QStringLiteral("tolvane_openvpn")));
        m_scriptPath = m_temporary.filePath(QStringLiteral("peer-script.txt"));
        m_reportPath = m_temporary.filePath(QStringLiteral("peer-report.txt"));
        qputenv("OPENVPN_PEER_SCRIPT", m_scriptPath.toLocal8Bit());
        qputenv("OPENVPN_PEER_REPORT", m_reportPath.toLocal8Bit());
        const SocketPairChannels channels = SocketPairChannels::make(m_client);
        m_applicationEnd = channels.applicationEnd;
        m_helperEnd = channels.helperEnd;
        m_options.utilities.temporaryFolder = m_temporary.path();
        m_options.account.accountName = QStringLiteral("daemon");
        m_options.account.useraddProgram = QStringLiteral("/bin/false");
        m_options.programFolder = m_programs.path();
        m_options.helperFilesValid = [] { return true; };
    }

    void TearDown() override {
        m_tasks->terminateTask(m_helperEnd);
        EXPECT_TRUE(eventually([&] { return m_tasks->count() == 0; }, std::chrono::seconds(30)));
        qunsetenv("OPENVPN_PEER_SCRIPT");
        qunsetenv("OPENVPN_PEER_REPORT");
    }

    /// Installs the peer under `name` in the program folder as well.
    void installPeerAs(const QString& name) const {
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(PATHMOOR_MANAGEMENT_PEER), m_programs.filePath(name)));
    }

    QFOpenVPNLaunch launch() const { return QFOpenVPNLaunch(m_tasks, m_options); }

    /// The lines the peer follows when it next starts.
    void writeScript(const QStringList& lines) const {
        QFile file(m_scriptPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    }

    /// What the peer has reported so far, a line each.
    QStringList report() const {
        QFile file(m_reportPath);
        return file.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                   : QStringList();
    }

    TemporaryRoot m_root; ///< no secure settings but the test's own
    QTemporaryDir m_programs;
    QTemporaryDir m_temporary;
    QString m_scriptPath;
    QString m_reportPath;
    QFOpenVPNLaunch::Options m_options; ///< what `launch` uses; a test may change it first
    std::shared_ptr<QFHelperTasks> m_tasks = QFHelperTasks::create();
    std::shared_ptr<RecordingDelegate> m_client = std::make_shared<RecordingDelegate>();
    std::shared_ptr<QFTolvaneIPCConnection> m_applicationEnd;
    std::shared_ptr<QFTolvaneIPCConnection> m_helperEnd;
};
