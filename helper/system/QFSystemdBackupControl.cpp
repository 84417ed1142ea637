/** @brief The backup-control backend for a backup service run by systemd units. */
#include "helper/system/QFSystemdBackupControl.h"

#include "helper/system/QFHelperUtilities.h"

#include <QRegularExpression>

QFSystemdBackupControl::QFSystemdBackupControl(QStringList units, QString systemctlPath)
    : m_units(std::move(units)), m_systemctlPath(std::move(systemctlPath)) {}

QFBackupControl::Run QFSystemdBackupControl::pause() {
    return systemctl(QStringLiteral("stop"));
}

QFBackupControl::Run QFSystemdBackupControl::resume() {
    return systemctl(QStringLiteral("start"));
}

bool QFSystemdBackupControl::isUnitName(const QString& name) {
    // The first character class lacks "-", and the total length is 1 to 255 characters. "\z"
    // matches only at the very end, so a name with a trailing newline is refused, which "$" would
    // let through.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9:_.@\\\\][A-Za-z0-9:_.@\\\\-]{0,254}\\z"));
    return pattern.match(name).hasMatch();
}

QFBackupControl::Run QFSystemdBackupControl::systemctl(const QString& verb) const {
    // "--" ends the options, whatever the unit names look like.
    const QStringList arguments = QStringList{verb, QStringLiteral("--")} + m_units;
    Run run;
    run.exitStatus = QFHelperUtilities::runTask(m_systemctlPath, arguments, &run.output);
    // Only -1 counts as a tool that did not start; any other status, a failure included, is an
    // exit status for the caller to judge.
    run.started = run.exitStatus != -1;
    return run;
}
