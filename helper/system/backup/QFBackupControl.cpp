/** @brief Pausing and resuming the host's backup service through a backend chosen at start. */
#include "helper/system/backup/QFBackupControl.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "helper/system/backup/QFSystemdBackupControl.h"

namespace {

const QString kSubsystem = QStringLiteral("backup-control");

/// No backup service configured: there is no tool to run.
class QFNoBackupControl : public QFBackupControl {
public:
    // A default Run has `started` false and exit status -1, so a caller sees a tool that did not
    // run, not a pause that succeeded.
    Run pause() override { return {}; }
    Run resume() override { return {}; }
};

} // namespace

std::shared_ptr<QFBackupControl> QFBackupControl::fromSecureSettings(const QFPreferences& settings,
                                                                     const Options& options) {
    QStringList units;
    const QString key = QString::fromLatin1(kUnitsKey);
    for (const QVariant& entry : settings.arrayForKey(key).value_or(QVariantList())) {
        // The type is checked first because toString would turn the number 5 into "5", which
        // passes as a unit name. Any other type becomes an empty string, which isUnitName refuses.
        const QString name = entry.typeId() == QMetaType::QString ? entry.toString() : QString();
        if (QFSystemdBackupControl::isUnitName(name)) {
            units.append(name);
        } else {
            QFLog::warning(kSubsystem,
                           QStringLiteral("%1: ignoring an entry that is no unit name").arg(key));
        }
    }
    // A missing setting, an empty array and an array of refused entries all end here, which keeps
    // the systemd backend's rule that its list is not empty. One good name among bad ones is
    // enough to go on.
    if (units.isEmpty()) {
        QFLog::info(kSubsystem, QStringLiteral("no backup service configured"));
        return std::make_shared<QFNoBackupControl>();
    }
    QFLog::info(kSubsystem, QStringLiteral("backup service: ") + units.join(QLatin1Char(' ')));
    // No record path is passed, so the backend uses its default one and takes over units that a
    // pause before a restart left stopped.
    return std::make_shared<QFSystemdBackupControl>(units, options.systemctlPath);
}

std::shared_ptr<QFBackupControl>
QFBackupControl::fromSecureSettings(const QFPreferences& settings) {
    return fromSecureSettings(settings, Options());
}
