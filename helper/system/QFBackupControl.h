/** @brief Pausing and resuming the host's backup service through a backend chosen at start. */
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QFPreferences;

/// The host's backup service as the Time Machine commands see it. The backend is chosen once, at
/// start, from the secure global settings: systemd units named under kUnitsKey, or none (every
/// run then reports a tool that could not be run). Implementations are immutable after
/// construction and may run on any thread; a run blocks its thread until the tool ends.
class QFBackupControl {
public:
    /// The secure global setting naming the backup service's systemd units (array of strings).
    static constexpr const char* kUnitsKey = "BackupServiceUnits";

    /// What one run of the backup tool gave.
    struct Run {
        bool started = false; ///< false: no tool configured, or it could not be started
        int exitStatus = -1;
        QStringList output; ///< standard output and error together, line by line
    };

    struct Options {
        QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
    };

    virtual ~QFBackupControl() = default;

    /// Stops the backup service.
    virtual Run pause() = 0;
    /// Lets it run again.
    virtual Run resume() = 0;

    /// The backend that `settings` (a secure global store) configures.
    static std::shared_ptr<QFBackupControl> fromSecureSettings(const QFPreferences& settings,
                                                               const Options& options);
    /// Same with the default options.
    static std::shared_ptr<QFBackupControl> fromSecureSettings(const QFPreferences& settings);
};
