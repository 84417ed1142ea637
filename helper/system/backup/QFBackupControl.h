/** @brief Pausing and resuming the host's backup service through a backend chosen at start. */
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QFPreferences;

/// The host's backup service as the Time Machine commands see it. The backend is chosen once, at
/// start, from the secure global settings: systemd units named under kUnitsKey, or none (every
/// run then reports a tool that could not be run). Implementations may run on any thread; a run
/// blocks its thread until the tool ends.
class QFBackupControl {
public:
    /// The secure global setting naming the backup service's systemd units (array of strings).
    static constexpr const char* kUnitsKey = "BackupServiceUnits";

    /// What one run of the backup tool gave.
    struct Run {
        /// false: no tool configured, or it could not be started (true, with exit status 0,
        /// when there was nothing to change and so nothing to run)
        bool started = false;
        int exitStatus = -1;
        QStringList output; ///< standard output and error together, line by line
    };

    struct Options {
        QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
    };

    virtual ~QFBackupControl() = default;

    /// Stops the backup service where it runs.
    virtual Run pause() = 0;
    /// Lets run again what pauses stopped, and nothing else.
    virtual Run resume() = 0;

    /// The backend that `settings` (a secure global store) configures.
    static std::shared_ptr<QFBackupControl> fromSecureSettings(const QFPreferences& settings,
                                                               const Options& options);
    /// Same with the default options.
    static std::shared_ptr<QFBackupControl> fromSecureSettings(const QFPreferences& settings);
};
