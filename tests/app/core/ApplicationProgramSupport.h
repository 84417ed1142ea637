/** @brief What the tests that run the application program as its own process share: the helper
 *  installed as the application ships it, and gdbus calling the application on the session bus. */
#pragma once

#include "framework/core/QFPaths.h"
#include "tests/support/Eventually.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

/// Copies the helper, its signature and its units from the application's own folder to where the
/// paths table installs them, so start-up finds the helper current. Fails the test when a copy
/// fails (call through ASSERT_NO_FATAL_FAILURE).
inline void installShippedHelper() {
    const QString ownCopy = QStringLiteral(PATHMOOR_APP_BUNDLE) +
                            QStringLiteral("/Contents/Library/LaunchServices/") +
                            QString::fromLatin1(QFPaths::kHelperLabel);
    const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
    const std::pair<QString, QString> files[] = {
        {ownCopy, program},
        {ownCopy + QStringLiteral(".sig"), program + QStringLiteral(".sig")},
        {ownCopy + QStringLiteral(".socket"), QFPaths::path(QFPaths::Key::HelperSocketUnit)},
        {ownCopy + QStringLiteral(".service"), QFPaths::path(QFPaths::Key::HelperServiceUnit)},
    };
    for (const auto& [from, to] : files) {
        QDir().mkpath(QFileInfo(to).absolutePath());
        ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
    }
}

/// The helper lying installed in `root` as the application ships it (start-up finds it current),
/// started into `helper` in the network namespace `clientNamespace`, where it makes the tunnels, on
/// the paths table's socket, for clients of this process's group. Fails the test when its socket
/// does not come (call through ASSERT_NO_FATAL_FAILURE).
inline void startShippedHelper(const TemporaryRoot& root, const QString& clientNamespace,
                               std::unique_ptr<ChildProcess>& helper) {
    ASSERT_TRUE(root.installDevelopmentAnchor());
    ASSERT_NO_FATAL_FAILURE(installShippedHelper());
    const QString socket = QFPaths::path(QFPaths::Key::HelperSocket);
    QDir().mkpath(QFileInfo(socket).absolutePath());
    helper = std::make_unique<ChildProcess>(
        QStringLiteral("/usr/sbin/ip"),
        QStringList{QStringLiteral("netns"), QStringLiteral("exec"), clientNamespace,
                    QString::fromLatin1(PATHMOOR_HELPER_PROGRAM), QStringLiteral("--socket"),
                    socket, QStringLiteral("--idle-timeout"), QStringLiteral("60"),
                    QStringLiteral("--client-group"), QString::number(::getegid())});
    // A loaded machine starts a program slowly.
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(socket); }, std::chrono::seconds(60)));
}

/// gdbus on the test's session bus, as a script would call the application; its output, or none
/// when the call failed.
inline std::optional<QString> gdbus(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/gdbus"),
                  QStringList{QStringLiteral("call"), QStringLiteral("--session"),
                              QStringLiteral("--dest"),
                              QStringLiteral("com.ostrelle.OstrellePathmoor")} +
                      arguments);
    if (!process.waitForFinished(10'000) || process.exitCode() != 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAll()).trimmed();
}
