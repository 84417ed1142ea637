/*
 * Builds a pkexec command line for the installer program, waits for it to end and translates the
 * way it ended into a status. Success is exit code 0 alone; a failed start, a timeout, a crash and
 * any other code each become an error with its own message.
 */
#include "app/core/install/QFPkexecBlesser.h"

#include "framework/core/QFPaths.h"

#include <QProcess>

namespace {

// pkexec's own exit codes; any other is the installer's.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

// The code is 0 in every error made here, so only the message tells the cases apart.
QFError blessError(const QString& message) {
    return QFError{QStringLiteral("bless"), 0, message};
}

} // namespace

QString QFPkexecBlesser::installerPath(const QString& appBundlePath) {
    return appBundlePath + QStringLiteral("/Contents/MacOS/") + QString::fromLatin1(kInstallerName);
}

QFStatus QFPkexecBlesser::bless(const QString& label, const QString& appBundlePath) {
    Q_UNUSED(label); // the installer lays down the helper its folder names
    QStringList arguments{installerPath(appBundlePath)};
    if (!QFPaths::root().isEmpty()) {
        arguments << QStringLiteral("--root") << QFPaths::root();
    }
    if (!m_options.systemctlPath.isEmpty()) {
        arguments << QStringLiteral("--systemctl") << m_options.systemctlPath;
    }
    // The folder comes last, after the options. With a root prefix and no systemctl path the
    // arguments are: installer, --root, prefix, folder.
    arguments << appBundlePath;
    QProcess pkexec;
    pkexec.setProcessChannelMode(QProcess::SeparateChannels);
    pkexec.start(m_options.pkexecPath, arguments);
    if (!pkexec.waitForStarted()) {
        return blessError(
            QStringLiteral("run %1: %2").arg(m_options.pkexecPath, pkexec.errorString()));
    }
    // Ten minutes become 600000 ms, which fits the int that QProcess takes.
    if (!pkexec.waitForFinished(int(std::chrono::milliseconds(kBlessLimit).count()))) {
        pkexec.kill();
        pkexec.waitForFinished();
        return blessError(QStringLiteral("the installer did not finish"));
    }
    // With the channels kept separate, this holds only what was written to standard error;
    // standard output never mixes into the message.
    const QString output = QString::fromLocal8Bit(pkexec.readAllStandardError()).trimmed();
    // Comes before the switch because an exit code means something only after a normal exit.
    if (pkexec.exitStatus() != QProcess::NormalExit) {
        return blessError(QStringLiteral("the installer crashed"));
    }
    switch (pkexec.exitCode()) {
    case 0:
        return {};
    case kDismissed:
        return blessError(QStringLiteral("the administrator prompt was dismissed"));
    case kNotAuthorized:
        return blessError(QStringLiteral("not authorized to install the helper (or pkexec "
                                         "failed): ") +
                          output);
    default:
        return blessError(output.isEmpty() ? QStringLiteral("the installer failed") : output);
    }
}
