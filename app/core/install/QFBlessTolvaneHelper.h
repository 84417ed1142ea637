/** @brief Decides whether the installed helper is current and installs or upgrades it. */
#pragma once

#include "framework/codesign/QFVerifiedCode.h"
#include "framework/core/QFError.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

/// The installed helper is its program with a signature beside it and two systemd units, at the
/// paths of the paths table. The service unit plays the job description: its ExecStart names the
/// installed program ("ProgramArguments"); a socket unit that listens on the legacy socket marks
/// the earlier generation ("Sockets"). A socket unit masked by the administrator (a link to
/// /dev/null in /etc or /run) is a helper held back from running: nothing is done about it.
///
/// Versions are the "CFBundleVersion" of the Info.plist that a program's signature carries, read
/// only when the signature chains to the installed anchor and matches the program's bytes.
///
/// Blessing: the administrator right is asked of polkit (when the bless action is installed),
/// the old helper is told to uninstall, and the `Blesser` lays the new one down as root; the real
/// blesser runs the application folder's installer program through pkexec. A helper that the
/// Debian package laid down is never blessed over: the package manager alone changes it.
///
/// Thread contract: one object lives for one decision and its action, on one thread (the main
/// thread at start-up, which blocks on the channel sends); only the upgrade watchdog runs beside
/// it, and it shares nothing but `m_upgradeTimeout` and the channel it may cut.
class QFBlessTolvaneHelper {
public:
    /// Result of `helperNeedsInstallOrUpgrade`.
    enum HelperInstallState : int {
        kHelperCurrent = 0,
        kHelperNeedsUpgrade = 1,
        kHelperNeedsInstall = 2,
        kHelperNeedsLegacyUpgrade = 3,
        kHelperAwaitingApproval = 4,
    };

    /// The waits of the upgrade and the blessing; tests shorten them.
    struct Timing {
        std::chrono::milliseconds interval{500}; ///< watchdog tick, pause between polls and checks
        int watchdogTicks = 10;
        int uninstallChecks = 10;
        int upgradePolls = 20;
        int legacyUpgradePolls = 6;
        std::chrono::milliseconds pingLimit = QFTolvaneIPCConnection::kPingLimit;
    };

    /// Lays the helper down with the administrator right.
    class Blesser {
    public:
        virtual ~Blesser() = default;
        virtual QFStatus bless(const QString& label, const QString& appBundlePath) = 0;
    };

    /// The earlier generation's channel on its legacy socket, as the upgrade uses it.
    class LegacyChannel {
    public:
        virtual ~LegacyChannel() = default;
        virtual bool connect() = 0;
        /// Sends and waits for the reply; nothing when the channel ended or failed.
        virtual std::optional<QVariantMap> sendMessage(const QString& command,
                                                       const QVariantMap& content) = 0;
        /// Ends the channel; a waiting send returns nothing. Any thread.
        virtual void shutdown() = 0;
    };
    using LegacyChannelFactory = std::function<std::shared_ptr<LegacyChannel>()>;

    /// The polkit action whose right the blessing asks for before it touches anything.
    static constexpr const char* kBlessRight = "com.ostrelle.PathmoorHelper.blesshelper";
    /// The socket a helper of the earlier generation listens on.
    static constexpr const char* kLegacySocketPath = "/var/run/com.ostrelle.PathmoorHelper.socket";

    /// The running application's bundle and information, blessing through pkexec, reaching a
    /// helper of the earlier generation on the legacy socket of the paths table.
    QFBlessTolvaneHelper();
    /// No legacy channel until `setLegacyChannelFactory`.
    QFBlessTolvaneHelper(QString appBundlePath, const QVariantMap& appInfo,
                         std::shared_ptr<Blesser> blesser, Timing timing);

    const QString& helperLabel() const { return m_helperLabel; }
    /// Relative to the application bundle.
    const QString& helperPath() const { return m_helperPath; }
    const QString& helperSecRequirement() const { return m_helperSecRequirement; }
    bool currentlyInstalled() const { return m_currentlyInstalled; }
    bool upgradeTimeout() const { return m_upgradeTimeout.load(); }

    /// The decision; sets `currentlyInstalled`.
    int helperNeedsInstallOrUpgrade();
    /// Blesses the helper from the application bundle; true on success. On failure `error` (when
    /// given) says why, as `blessHelperWithLabel` tells it.
    bool installHelper(QFError* error = nullptr);
    /// Asks the running helper to update itself; when that does not finish, `installHelper`.
    bool upgradeHelper();
    /// The same for a helper of the earlier generation, asked on its legacy channel; without a
    /// legacy channel (none set) it is installed over.
    bool upgradeLegacyHelper();
    /// Where the legacy channels come from.
    void setLegacyChannelFactory(LegacyChannelFactory factory) {
        m_legacyChannels = std::move(factory);
    }
    /// Authorization, the old helper's uninstall when `alreadyExists`, then the blessing. On
    /// failure `error` (when given) says why, except when no authorization could be made.
    bool blessHelperWithLabel(const QString& label, QFError* error, bool alreadyExists);
    /// The installed units of `label` as a job description: "Label", "ProgramArguments" and, for
    /// the earlier generation, "Sockets"; nothing when no service unit is installed.
    std::optional<QVariantMap> infoDictionary(const QString& label) const;
    /// The signed "CFBundleVersion" of the program at `path`; null when it has no valid signature.
    static QString bundleVersionForCodeSignedItemAtURL(const QString& path);
    /// The version of the application's own copy of the helper.
    qint64 helperVersion() const;

private:
    /// The program's signature, checked against the installed anchor and the program's bytes.
    static std::optional<QFVerifiedCode> verifiedProgram(const QString& path);
    /// Whether the administrator has masked the helper's socket unit.
    bool awaitingApproval(const QString& label) const;
    /// A new channel to the helper with this object's ping limit.
    std::shared_ptr<QFTolvaneIPCConnection> openChannel() const;
    /// Tells an installed helper to uninstall and waits (bounded) for its units to go.
    void uninstallOldHelper(const QString& label);
    enum class UpdateOutcome { Updated, TimedOut, Failed };
    /// Sends "updateHelper" (through `sendUpdate`) under the watchdog, which closes the channel
    /// when the send takes too long; otherwise closes it and polls for the new helper on the
    /// command channel.
    UpdateOutcome awaitUpdate(const std::function<void()>& sendUpdate,
                              const std::function<void()>& closeChannel, int polls,
                              bool reportUnansweredPolls);
    /// Success for an update, else the blessing with its log line.
    bool installAfter(UpdateOutcome outcome);
    void upgradeTimeoutThread(std::stop_token cancelled, const std::function<void()>& cut);
    /// Sleeps one interval; false when cancelled meanwhile.
    bool sleepInterval(const std::stop_token& cancelled) const;

    QString m_appBundlePath;
    QString m_helperLabel;
    QString m_helperPath;
    QString m_helperSecRequirement;
    bool m_currentlyInstalled = false;
    std::atomic<bool> m_upgradeTimeout{false}; // written by the watchdog before it cuts the channel
    std::shared_ptr<Blesser> m_blesser;
    Timing m_timing;
    LegacyChannelFactory m_legacyChannels;
};
