/** @brief The helper's own installation: helper files, self-update and uninstall. */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <optional>

/// The four maintenance commands. The helper object keeps one; "installHelperTools" and
/// "updateHelper" run one at a time under `m_installLock` (they block their channel thread
/// meanwhile); the uninstall takes no lock. Any thread.
///
/// The helper is installed as its program and its two systemd units at the paths of the paths
/// table; systemd, not the helper, runs it, so the uninstall removes the files, then has systemd
/// forget and stop the units. That stop ends this very process with a termination signal,
/// which the helper honours once `markUninstalling` has been called.
///
/// A helper that the Debian package laid down is the package manager's to update and remove:
/// the self-update and the uninstall then change nothing (not even a copy is made) and answer in
/// words what the package manager does instead, so that dpkg's view of its files stays true.
class QFHelperInstallation {
public:
    struct Options {
        QVariantMap ownInfoPlist; ///< the helper's signed Info.plist ("QFAllowedUpgrade")
        QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
        /// Starts the updater in a unit of its own where systemd runs: stopping this helper's
        /// unit kills every process of its control group, the updater included.
        QString systemdRunPath = QStringLiteral("/usr/bin/systemd-run");
        QString temporaryFolder; ///< empty: the process's temporary folder
        /// Sets the helper's `exiting` and `updating`, before the updater starts.
        std::function<void()> markUpdating;
        /// Sets the helper's `exiting` and `uninstalling`, before anything is removed.
        std::function<void()> markUninstalling;
    };

    explicit QFHelperInstallation(Options options);

    /// The helper-files installer's reply; the process-wide secure settings are read anew after
    /// it.
    QVariantMap installHelperTools(const QString& appBundlePath);
    /// {"status": "OK", "updateSupport": true}.
    static QVariantMap automaticUpdateSupport();
    /// Copies and checks the application folder, starts its program with
    /// "-automaticInstallHelperTool YES -helperPid <pid>" and uninstalls this helper; the
    /// started program installs the new one. Nothing (the channel answers "OK") once the updater
    /// runs; otherwise {"status": "ERROR", "output": why} (also logged): the client must not wait
    /// for a new helper that never comes. A helper the package manager owns is refused so too.
    std::optional<QVariantMap> updateHelperFromBundle(const QString& appBundlePath);
    /// Removes the program, disables the socket unit, removes both units, reloads systemd and
    /// stops the units (which ends this process). Results are ignored: whatever fails, the rest
    /// is still removed. Nothing, or the refusal of a helper the package manager owns.
    std::optional<QVariantMap> uninstallHelper();

private:
    /// The refusal ({"status": "ERROR", "output": the words, also logged}) when the package
    /// manager owns the helper; `what` says what it does instead.
    static std::optional<QVariantMap> leftToThePackageManager(const QString& what);
    /// The answer to an update that updated nothing: `words`, logged too.
    static QVariantMap updateFailed(const QString& words);
    /// Starts the copied application's program, detached from this process and its unit.
    bool startUpdater(const QString& program, const QStringList& arguments);

    const Options m_options;
    std::mutex m_installLock; // serialises helper-file installs and self-updates
};
