/** @brief The backup-control backend for a backup service run by systemd units. */
#pragma once

#include "helper/system/backup/QFBackupControl.h"

#include <mutex>
#include <optional>

/// Stops and starts the named units with systemctl through the helper's task runner, touching
/// only units that were running: a pause stops the listed units that systemd reports running at
/// that moment and remembers them, and a resume starts exactly those, so a unit the
/// administrator had stopped stays stopped.
///
/// The units a pause stopped are also written to a record file in the helper's state folder, so
/// that a resume after a helper restart (idle exit, crash, update) still starts them.
///
/// Thread contract: any thread. Pauses and resumes run one at a time under `m_runLock`, which
/// is held across their systemctl runs (they block their thread meanwhile): a resume that
/// started units between a pause's question and its stop would leave them running through the
/// pause.
class QFSystemdBackupControl : public QFBackupControl {
public:
    /// `units` is not empty and each is accepted by `isUnitName`. `recordPath` is the file that
    /// keeps the stopped units across restarts; empty: `defaultRecordPath()`. Units recorded
    /// there by an earlier run are taken over.
    QFSystemdBackupControl(QStringList units, QString systemctlPath, QString recordPath = {});

    /// "paused-backup-units.plist" in the helper's state folder of the paths table.
    static QString defaultRecordPath();

    /// Asks systemd which listed units are running and stops those; with none running it runs no
    /// stop and succeeds. The units it stopped are added to those earlier pauses stopped.
    Run pause() override;
    /// Starts the units that pauses stopped and forgets them; with none it runs nothing and
    /// succeeds.
    Run resume() override;

    /// True for a plain unit name ("backup.timer", "borg@home.service"): letters, digits and
    /// ":-_.@\\", not starting with "-", so it can never read as an option or a path.
    static bool isUnitName(const QString& name);

private:
    /// Those of `units` that systemd reports running, in their order; none when systemctl gave no
    /// state for each of them, with `failure` set to a run that says why.
    std::optional<QStringList> runningUnits(const QStringList& units, Run* failure) const;
    void remember(const QStringList& stopped);
    /// Writes `units` to the record (or removes it when empty); a failure is logged and the
    /// units stay remembered in memory.
    void saveRecord(const QStringList& units) const;
    Run systemctl(const QString& verb, const QStringList& units) const;

    const QStringList m_units;
    const QString m_systemctlPath;
    const QString m_recordPath;
    std::mutex m_runLock;       // guards m_stoppedUnits; held for a whole pause or resume
    QStringList m_stoppedUnits; // stopped by pauses and not started since, without repeats
};
