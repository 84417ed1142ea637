/** @brief The backup-control backend for a backup service run by systemd units. */
#pragma once

#include "helper/system/QFBackupControl.h"

/// Stops and starts the named units with systemctl through the helper's task runner.
/// Immutable: any thread.
class QFSystemdBackupControl : public QFBackupControl {
public:
    /// `units` must be accepted by `isUnitName`.
    QFSystemdBackupControl(QStringList units, QString systemctlPath);

    Run pause() override;
    Run resume() override;

    /// True for a plain unit name ("backup.timer", "borg@home.service"): letters, digits and
    /// ":-_.@\\", not starting with "-", so it can never read as an option or a path.
    static bool isUnitName(const QString& name);

private:
    Run systemctl(const QString& verb) const;

    const QStringList m_units;
    const QString m_systemctlPath;
};
