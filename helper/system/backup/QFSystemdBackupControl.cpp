/** @brief The backup-control backend for a backup service run by systemd units. */
#include "helper/system/backup/QFSystemdBackupControl.h"

#include "framework/config/preferences/QFPreferenceFile.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/files/QFRootOwnedFile.h"
#include "helper/system/QFHelperUtilities.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

const QString kSubsystem = QStringLiteral("backup-control");
const QString kRecordUnits = QStringLiteral("StoppedUnits");

/// A pause or resume that had nothing to change: it succeeded without running systemctl.
QFBackupControl::Run nothingToRun() {
    QFBackupControl::Run run;
    run.started = true;
    run.exitStatus = 0;
    return run;
}

/// The states `systemctl is-active` prints for a unit that is up or coming up. A oneshot backup
/// service is "activating" for as long as its run lasts, so it counts: stopping it pauses the
/// backup as stopping its timer does.
bool isRunningState(const QString& state) {
    return state == QStringLiteral("active") || state == QStringLiteral("reloading") ||
           state == QStringLiteral("activating") || state == QStringLiteral("refreshing");
}

} // namespace

QFSystemdBackupControl::QFSystemdBackupControl(QStringList units, QString systemctlPath,
                                               QString recordPath)
    : m_units(std::move(units)), m_systemctlPath(std::move(systemctlPath)),
      m_recordPath(recordPath.isEmpty() ? defaultRecordPath() : std::move(recordPath)) {
    // A pause of an earlier run whose resume never came: its units are still ours to start. Only
    // names that could be units are taken from the file.
    // The record names units to start as root: taken only from a file of the helper's own.
    const QFResult<std::optional<QVariantMap>> record =
        QFPreferenceFile::readRootOwned(m_recordPath, kSubsystem);
    if (!record) {
        QFLog::warning(kSubsystem, record.error().message);
    }
    const QVariantMap stored = record ? record.value().value_or(QVariantMap()) : QVariantMap();
    for (const QVariant& entry : stored.value(kRecordUnits).toList()) {
        const QString unit = entry.toString();
        if (entry.typeId() == QMetaType::QString && isUnitName(unit) &&
            !m_stoppedUnits.contains(unit)) {
            m_stoppedUnits.append(unit);
        }
    }
}

QString QFSystemdBackupControl::defaultRecordPath() {
    return QFPaths::path(QFPaths::Key::HelperStateFolder) +
           QStringLiteral("/paused-backup-units.plist");
}

void QFSystemdBackupControl::saveRecord(const QStringList& units) const {
    if (units.isEmpty()) {
        if (const QFStatus removed = QFRootOwnedFile::remove(m_recordPath); removed.failed()) {
            QFLog::warning(kSubsystem, removed.error().message);
        }
        return;
    }
    if (!QDir().mkpath(QFileInfo(m_recordPath).absolutePath())) {
        QFLog::warning(kSubsystem, QStringLiteral("create the folder of ") + m_recordPath);
        return;
    }
    const QFStatus written = QFPreferenceFile::writeRootOwned(
        m_recordPath, QVariantMap{{kRecordUnits, units}}, QFPropertyList::Format::XML, 0600);
    if (written.failed()) {
        QFLog::warning(kSubsystem, written.error().message);
    }
}

QFBackupControl::Run QFSystemdBackupControl::pause() {
    std::scoped_lock lock(m_runLock);
    Run failure;
    const std::optional<QStringList> running = runningUnits(m_units, &failure);
    if (!running) {
        return failure;
    }
    if (running->isEmpty()) {
        QFLog::info(kSubsystem, QStringLiteral("pause: no backup unit is running"));
        return nothingToRun();
    }
    // On record before they stop: a helper that dies during the stop still starts them on the
    // next resume (starting a unit that kept running changes nothing).
    QStringList pending = m_stoppedUnits;
    for (const QString& unit : *running) {
        if (!pending.contains(unit)) {
            pending.append(unit);
        }
    }
    saveRecord(pending);
    const Run stop = systemctl(QStringLiteral("stop"), *running);
    if (!stop.started) {
        saveRecord(m_stoppedUnits);
        return stop;
    }
    if (stop.exitStatus == 0) {
        remember(*running);
        return stop;
    }
    // systemctl goes on with the other units when one fails to stop, so a failed run may still
    // have stopped some: ask again and remember those no longer running. When that question
    // fails too, remember them all: each was running when this pause began, so a later start
    // gives the host back what it had and never turns on a unit the administrator had off. The
    // reply stays the stop's error either way.
    Run ignored;
    const std::optional<QStringList> stillRunning = runningUnits(*running, &ignored);
    QStringList stopped;
    for (const QString& unit : *running) {
        if (!stillRunning || !stillRunning->contains(unit)) {
            stopped.append(unit);
        }
    }
    remember(stopped);
    return stop;
}

QFBackupControl::Run QFSystemdBackupControl::resume() {
    std::scoped_lock lock(m_runLock);
    if (m_stoppedUnits.isEmpty()) {
        QFLog::info(kSubsystem, QStringLiteral("resume: no backup unit was stopped"));
        return nothingToRun();
    }
    const Run start = systemctl(QStringLiteral("start"), m_stoppedUnits);
    // A systemctl that could not be started tried nothing: the units wait for the next resume.
    // Once it ran they are forgotten, failed or not, so no later resume starts a unit long after
    // its pause, when the administrator may have stopped it.
    if (start.started) {
        m_stoppedUnits.clear();
        saveRecord(m_stoppedUnits);
    }
    return start;
}

bool QFSystemdBackupControl::isUnitName(const QString& name) {
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9:_.@\\\\][A-Za-z0-9:_.@\\\\-]{0,254}\\z"));
    return pattern.match(name).hasMatch();
}

std::optional<QStringList> QFSystemdBackupControl::runningUnits(const QStringList& units,
                                                                Run* failure) const {
    const Run run = systemctl(QStringLiteral("is-active"), units);
    // is-active prints one state per unit named, in their order ("inactive" for a unit systemd
    // does not know), and exits 0 when one is active, 3 when none is. Any other status is a
    // failure, such as 1 with "Failed to connect to bus" when no manager answers.
    if (!run.started || (run.exitStatus != 0 && run.exitStatus != 3)) {
        *failure = run;
        return std::nullopt;
    }
    // Standard error shares the output; its lines are never a single state word.
    static const QRegularExpression stateWord(QStringLiteral("\\A[a-z-]+\\z"));
    QStringList states;
    for (const QString& line : run.output) {
        if (stateWord.match(line).hasMatch()) {
            states.append(line);
        }
    }
    if (states.size() != units.size()) {
        // In a chroot, for one, systemctl only says "Running in chroot, ignoring command" and
        // exits 0: it could not do the work asked of it.
        QFLog::warning(kSubsystem, QStringLiteral("systemctl is-active gave %1 states for %2 units")
                                       .arg(states.size())
                                       .arg(units.size()));
        *failure = run;
        failure->started = false;
        return std::nullopt;
    }
    QStringList running;
    for (qsizetype i = 0; i < units.size(); ++i) {
        if (isRunningState(states[i])) {
            running.append(units[i]);
        }
    }
    return running;
}

void QFSystemdBackupControl::remember(const QStringList& stopped) {
    if (!stopped.isEmpty()) {
        QFLog::info(kSubsystem, QStringLiteral("pause stopped: ") + stopped.join(QLatin1Char(' ')));
    }
    for (const QString& unit : stopped) {
        if (!m_stoppedUnits.contains(unit)) {
            m_stoppedUnits.append(unit);
        }
    }
    saveRecord(m_stoppedUnits);
}

QFBackupControl::Run QFSystemdBackupControl::systemctl(const QString& verb,
                                                       const QStringList& units) const {
    // "--" ends the options, whatever the unit names look like.
    const QStringList arguments = QStringList{verb, QStringLiteral("--")} + units;
    Run run;
    run.exitStatus = QFHelperUtilities::runTask(m_systemctlPath, arguments, &run.output);
    run.started = run.exitStatus != -1;
    return run;
}
