/*
 * Decides whether the installed privileged helper is missing, outdated or current, and installs or
 * upgrades it. The state is read from disk: the helper's systemd units say whether and how it is
 * installed, and the verified code signatures of the installed program and of the copy in the
 * application bundle give the versions to compare. An upgrade first asks the running helper to
 * replace itself, with a watchdog that closes the channel if the request hangs, then polls until a
 * helper answers. When that does not end in a current helper, installAfter falls back to
 * installHelper, which checks the administrator's right, removes the old helper and blesses the
 * new one. These steps block the calling thread while they wait.
 */
#include "app/core/install/QFBlessTolvaneHelper.h"

#include "app/core/install/QFLegacyHelperChannel.h"
#include "app/core/install/QFPkexecBlesser.h"
#include "app/core/install/QFPrivilegedHelperInstaller.h"
#include "app/core/support/QFApplicationBundle.h"
#include "framework/codesign/QFBoundedFile.h"
#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/platform/authority/QFAdministratorAuthority.h"
#include "framework/platform/package/QFDebianPackage.h"
#include "framework/platform/process/QFProcfsText.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("helper-install");
constexpr qint64 kMaxUnitSize = qint64{64} * 1024;

/// Every "Key=Value" of a unit file, the last one of a key winning.
QMap<QString, QString> unitSettings(const QString& path) {
    QMap<QString, QString> settings;
    // A unit file that cannot be read gives an empty map, which callers cannot tell from a file
    // without settings.
    const auto text = QFBoundedFile::read(path, kMaxUnitSize, QStringLiteral("unit file"));
    if (!text) {
        return settings;
    }
    for (const QString& line : QString::fromUtf8(text.value()).split(QLatin1Char('\n'))) {
        // The first "=" separates key and value, so "ExecStart=/opt/x --mode=a" keeps "/opt/x
        // --mode=a" whole. Section headers have no "=" and drop out, which means that equal keys
        // of different sections share one entry.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && !line.startsWith(QLatin1Char('#')) &&
            !line.startsWith(QLatin1Char(';'))) {
            settings.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    return settings;
}

/// ExecStart's words, without the prefixes that only change how systemd runs the program.
QStringList programArguments(const QString& execStart) {
    static const QRegularExpression kWhitespace(QStringLiteral("\\s+"));
    QStringList words = execStart.split(kWhitespace, Qt::SkipEmptyParts);
    if (!words.isEmpty()) {
        // Anchored at the start and applied to the first word alone: "-@/opt/x -v" becomes
        // "/opt/x" and "-v", with the dash of the option kept.
        static const QRegularExpression kPrefixes(QStringLiteral("\\A[-@:+!]+"));
        words.first().remove(kPrefixes);
    }
    return words;
}

// Every unit is looked for in the directory of the helper's own service unit. If that is
// "/d/a.service", label "b" with ".socket" gives "/d/b.socket".
QString unitPath(const QString& label, const QString& suffix) {
    return QFileInfo(QFPaths::path(QFPaths::Key::HelperServiceUnit)).absolutePath() +
           QLatin1Char('/') + label + suffix;
}

// systemd marks a masked unit by a symbolic link to /dev/null, and such a unit cannot be started.
bool isMask(const QString& path) {
    const QFileInfo unit(path);
    return unit.isSymLink() && unit.symLinkTarget() == QStringLiteral("/dev/null");
}

QFPeerCredentials ownCredentials() {
    QFPeerCredentials self{::getpid(), ::geteuid(), ::getegid(), 0};
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // A process id can be reused, so the start time goes with it to tell this process from a
        // later one with the same id. It stays 0 when it cannot be read.
        const QFResult<quint64> started = QFProcfsText::startTimeOfStat(stat.readAll());
        self.startTime = started.ok() ? started.value() : 0;
    }
    return self;
}

} // namespace

// Takes the label and requirement from the running application's own bundle. The legacy channel
// factory is set here and not by the other constructor, so code that uses it must cope with an
// empty one.
QFBlessTolvaneHelper::QFBlessTolvaneHelper()
    : QFBlessTolvaneHelper(QFApplicationBundle::path(), QFApplicationBundle::info(),
                           std::make_shared<QFPkexecBlesser>(), Timing{}) {
    m_legacyChannels = QFLegacyHelperChannel::factory();
}

QFBlessTolvaneHelper::QFBlessTolvaneHelper(QString appBundlePath, const QVariantMap& appInfo,
                                           std::shared_ptr<Blesser> blesser, Timing timing)
    : m_appBundlePath(std::move(appBundlePath)), m_blesser(std::move(blesser)), m_timing(timing) {
    const QVariantMap executables =
        appInfo.value(QStringLiteral("SMPrivilegedExecutables")).toMap();
    if (!executables.isEmpty()) {
        // The map goes from helper label to code requirement and is sorted by key, so with several
        // entries the first label in key order is taken. With no entry both stay empty.
        m_helperLabel = executables.firstKey();
        m_helperSecRequirement = executables.first().toString();
    }
    m_helperPath = QStringLiteral("Contents/Library/LaunchServices/") + m_helperLabel;
}

// Describes the installed helper as a job dictionary built from its unit files; none means that no
// service unit exists, which the callers read as not installed. The units are read again on each
// call, so uninstallOldHelper can poll it.
std::optional<QVariantMap> QFBlessTolvaneHelper::infoDictionary(const QString& label) const {
    const QString service = unitPath(label, QStringLiteral(".service"));
    if (!QFileInfo(service).isFile()) {
        return std::nullopt;
    }
    QVariantMap job{{QStringLiteral("Label"), label}};
    const QStringList arguments =
        programArguments(unitSettings(service).value(QStringLiteral("ExecStart")));
    if (!arguments.isEmpty()) {
        job.insert(QStringLiteral("ProgramArguments"), arguments);
    }
    const QString listens = unitSettings(unitPath(label, QStringLiteral(".socket")))
                                .value(QStringLiteral("ListenStream"));
    // "Sockets" is present only for a helper listening on the legacy path.
    // helperNeedsInstallOrUpgrade takes it as the mark of the earlier generation.
    if (listens == QString::fromLatin1(kLegacySocketPath)) {
        job.insert(QStringLiteral("Sockets"), QVariantMap{{QStringLiteral("Listeners"), listens}});
    }
    return job;
}

// Either mask is enough: one in the unit directory lasts across restarts, one under /run is gone
// after the next.
bool QFBlessTolvaneHelper::awaitingApproval(const QString& label) const {
    const QString name = label + QStringLiteral(".socket");
    return isMask(unitPath(label, QStringLiteral(".socket"))) ||
           isMask(QFPaths::rooted(QStringLiteral("/run/systemd/system/") + name));
}

// Opens the program once and verifies it through that descriptor, so replacing the file at the
// path meanwhile does not change which file is checked. Each failure except an empty path is
// logged, and all of them come back as none.
std::optional<QFVerifiedCode> QFBlessTolvaneHelper::verifiedProgram(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const QFFileDescriptor program(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!program.isValid()) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("open signed code %1: %2").arg(path, QFError::errnoText(errno)));
        return std::nullopt;
    }
    const auto anchor = QFCodeAnchor::installed();
    if (!anchor) {
        QFLog::notice(kSubsystem, anchor.error().message);
        return std::nullopt;
    }
    auto verified = QFCodeSignature::verifyProgram(program.get(), path, anchor.value());
    if (!verified) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("code signature of %1: %2").arg(path, verified.error().message));
        return std::nullopt;
    }
    return std::move(verified).value();
}

QString QFBlessTolvaneHelper::bundleVersionForCodeSignedItemAtURL(const QString& path) {
    const std::optional<QFVerifiedCode> code = verifiedProgram(path);
    return code ? code->manifest.bundleVersion() : QString();
}

// The version must be a whole decimal number: "5690" gives 5690, while "5.7" or a copy that does
// not verify gives 0.
qint64 QFBlessTolvaneHelper::helperVersion() const {
    return bundleVersionForCodeSignedItemAtURL(m_appBundlePath + QLatin1Char('/') + m_helperPath)
        .toLongLong();
}

// The tests run in a fixed order and the first that fits decides. With a valid signature and no
// mask, installed 12 against own 12 is current, 12 against own 10 needs an install, and 10 against
// own 12 needs an upgrade, by the legacy way if the unit has the legacy socket. The requirement is
// tested before equal versions, so a helper of the same version that does not satisfy it is
// replaced.
int QFBlessTolvaneHelper::helperNeedsInstallOrUpgrade() {
    const std::optional<QVariantMap> plist = infoDictionary(m_helperLabel);
    if (!plist) {
        return kHelperNeedsInstall;
    }
    const QStringList arguments = plist->value(QStringLiteral("ProgramArguments")).toStringList();
    // The unit names the program by its real path; under a root prefix it lies inside the root.
    const QString installedPath =
        arguments.isEmpty() ? QString() : QFPaths::rooted(arguments.first());
    // Read once: a large program is hashed once for its version and its requirement.
    const std::optional<QFVerifiedCode> installedCode = verifiedProgram(installedPath);
    const qint64 installed =
        installedCode ? installedCode->manifest.bundleVersion().toLongLong() : 0;
    // A service unit was found, even if its program does not verify. installHelper passes this on
    // so that the old helper is removed before blessing.
    m_currentlyInstalled = true;
    if (awaitingApproval(m_helperLabel)) {
        return kHelperAwaitingApproval;
    }
    const qint64 ownCopy = helperVersion();
    if (ownCopy < installed) {
        return kHelperNeedsInstall;
    }
    // A unit without a program is not a helper of ours: installing over it is the sound answer.
    const QFResult<QFCodeRequirement> requirement =
        QFCodeRequirement::parse(m_helperSecRequirement);
    if (!installedCode || !requirement || !requirement.value().isSatisfiedBy(*installedCode)) {
        return kHelperNeedsInstall;
    }
    if (installed == ownCopy) {
        return kHelperCurrent;
    }
    return plist->contains(QStringLiteral("Sockets")) ? kHelperNeedsLegacyUpgrade
                                                      : kHelperNeedsUpgrade;
}

bool QFBlessTolvaneHelper::installHelper(QFError* error) {
    // Nothing to register with the desktop: the blessing alone installs.
    QFError failure;
    const bool blessed = blessHelperWithLabel(m_helperLabel, &failure, m_currentlyInstalled);
    if (!blessed && error) {
        *error = std::move(failure);
    }
    return blessed;
}

// Goes through its refusals before it changes anything: package ownership, then the
// administrator's right. Only then is an existing helper removed and the new one blessed.
bool QFBlessTolvaneHelper::blessHelperWithLabel(const QString& label, QFError* error,
                                                bool alreadyExists) {
    // Logs first, because the move below empties the message; a caller that passes no error still
    // gets the log line.
    const auto setError = [error](QFError failure) {
        QFLog::warning(kSubsystem, QStringLiteral("blessing the helper: ") + failure.message);
        if (error) {
            *error = std::move(failure);
        }
    };
    // A helper the package laid down is the package manager's alone: nothing is asked or sent.
    if (QFDebianPackage::ownsHelper()) {
        setError(QFError{QStringLiteral("install"), 0,
                         QStringLiteral("The helper belongs to the package %1: the package "
                                        "manager installs, updates and removes it.")
                             .arg(QString::fromLatin1(QFDebianPackage::kName))});
        return false;
    }
    // The right is asked for first, with the administrator's prompt, before the old helper is
    // removed. Without the bless action (a machine the package never installed) pkexec asks
    // under its own action instead.
    const std::shared_ptr<QFAdministratorAuthority> authority =
        QFAdministratorAuthority::instance();
    // A right that is not defined, or whose lookup failed, skips the check here and leaves the
    // asking to the blesser.
    const QFResult<bool> defined = authority->isRightDefined(QString::fromLatin1(kBlessRight));
    if (defined.ok() && defined.value() &&
        !authority->checkRight(ownCredentials(), QString::fromLatin1(kBlessRight), true)) {
        setError(QFError{
            QStringLiteral("authorization"), 0,
            QStringLiteral("the right %1 was not granted").arg(QString::fromLatin1(kBlessRight))});
        return false;
    }
    // Up to here a refusal leaves the installed helper working. From this step on a failed
    // blessing can leave the machine without one.
    if (alreadyExists) {
        uninstallOldHelper(label);
    }
    const QFStatus blessed = m_blesser->bless(label, m_appBundlePath);
    if (blessed.failed()) {
        setError(blessed.error());
        return false;
    }
    return true;
}

std::shared_ptr<QFTolvaneIPCConnection> QFBlessTolvaneHelper::openChannel() const {
    auto channel = QFTolvaneIPCConnection::ipcConnection();
    channel->setPingLimit(m_timing.pingLimit);
    return channel;
}

// Asks the installed helper to remove itself, over the channel its generation understands. The
// answers are ignored; what counts is whether its service unit disappears.
void QFBlessTolvaneHelper::uninstallOldHelper(const QString& label) {
    if (helperNeedsInstallOrUpgrade() == kHelperNeedsLegacyUpgrade) {
        // The earlier generation answers only on its legacy socket; without that channel its
        // units are replaced all the same.
        const std::shared_ptr<LegacyChannel> channel =
            m_legacyChannels ? m_legacyChannels() : std::shared_ptr<LegacyChannel>();
        if (channel && channel->connect()) {
            (void)channel->sendMessage(QStringLiteral("uninstallHelper"), {});
            channel->shutdown();
        }
    } else {
        const auto channel = openChannel();
        if (channel->isEstablished()) {
            (void)channel->sendMessage(QStringLiteral("uninstallHelper"));
        }
        channel->disconnect();
    }
    // Ends as soon as the unit is gone. With 5 checks and an interval of one second it waits at
    // most about 5 seconds, and the caller blesses the new helper whether or not the old unit
    // went.
    for (int check = 0; check < m_timing.uninstallChecks && infoDictionary(label); ++check) {
        std::this_thread::sleep_for(m_timing.interval);
    }
}

// Waits one interval and returns true, or returns false as soon as a stop is requested, so ending
// the watchdog does not cost a full interval.
bool QFBlessTolvaneHelper::sleepInterval(const std::stop_token& cancelled) const {
    std::mutex lock; // guards nothing: the wait needs one
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    // The condition is never true, so a spurious wake-up does not shorten the wait; only the
    // timeout or the stop token ends it.
    wake.wait_for(held, cancelled, m_timing.interval, [] { return false; });
    return !cancelled.stop_requested();
}

// Runs on the watchdog's own thread. With 30 ticks of one second it waits about 30 seconds, then
// cuts the channel so that a send still waiting for its answer can return.
void QFBlessTolvaneHelper::upgradeTimeoutThread(std::stop_token cancelled,
                                                const std::function<void()>& cut) {
    for (int tick = 0; tick < m_timing.watchdogTicks; ++tick) {
        if (!sleepInterval(cancelled)) {
            return;
        }
    }
    // Written before the cut, so the sender sees it once its send has returned.
    m_upgradeTimeout.store(true);
    cut();
}

// Sends the update request under the watchdog, then polls for the new helper. The closer must bear
// being called from the watchdog's thread while the send is still running, and being called more
// than once.
QFBlessTolvaneHelper::UpdateOutcome
QFBlessTolvaneHelper::awaitUpdate(const std::function<void()>& sendUpdate,
                                  const std::function<void()>& closeChannel, int polls,
                                  bool reportUnansweredPolls) {
    // Reset for each attempt, so a timeout of an earlier upgrade is not taken for this one's.
    m_upgradeTimeout.store(false);
    {
        std::jthread watchdog([this, &closeChannel](std::stop_token cancelled) {
            upgradeTimeoutThread(std::move(cancelled), closeChannel);
        });
        sendUpdate();
        if (m_upgradeTimeout.load()) {
            // Leaving the block also stops and joins the watchdog, so its references to
            // closeChannel cannot outlive this call.
            return UpdateOutcome::TimedOut;
        }
    } // cancels the watchdog and waits for it
    // The old helper is on its way out: nothing of ours may keep it.
    closeChannel();
    for (int poll = 0; poll < polls; ++poll) {
        const auto probe = openChannel();
        // The first helper that answers decides, with no further polls. The channel only shows
        // that something is listening; whether it is the new version is read again from the units
        // and signatures on disk.
        if (probe->isEstablished()) {
            const int state = helperNeedsInstallOrUpgrade();
            probe->disconnect();
            if (state == kHelperCurrent) {
                QFLog::notice(kSubsystem,
                              QStringLiteral("Helper was automatically updated successfully."));
                return UpdateOutcome::Updated;
            }
            QFLog::notice(kSubsystem, QStringLiteral("Automatic update of helper failed"));
            return UpdateOutcome::Failed;
        }
        probe->disconnect();
        std::this_thread::sleep_for(m_timing.interval);
    }
    // Set for the legacy upgrade only; the current one runs out of polls silently, and
    // installAfter logs the manual attempt in both cases.
    if (reportUnansweredPolls) {
        QFLog::notice(kSubsystem, QStringLiteral("Automatic update of helper failed"));
    }
    return UpdateOutcome::Failed;
}

// A successful update needs nothing more. A timeout and a failure both lead to a full installation
// and differ only in the log line.
bool QFBlessTolvaneHelper::installAfter(UpdateOutcome outcome) {
    switch (outcome) {
    case UpdateOutcome::Updated:
        return true;
    case UpdateOutcome::TimedOut:
        QFLog::notice(kSubsystem,
                      QStringLiteral("Attempting manual upgrade of helper due to timeout..."));
        return installHelper();
    case UpdateOutcome::Failed:
        break;
    }
    QFLog::notice(kSubsystem, QStringLiteral("Attempting manual upgrade of helper..."));
    return installHelper();
}

bool QFBlessTolvaneHelper::upgradeHelper() {
    QFLog::notice(kSubsystem, QStringLiteral("Upgrading helper..."));
    const auto channel = openChannel();
    const QFTolvaneIPCConnection::Reply support =
        channel->isEstablished() ? channel->sendMessage(QStringLiteral("automaticUpdateSupport"))
                                 : QFTolvaneIPCConnection::Reply();
    UpdateOutcome outcome = UpdateOutcome::Failed;
    // The presence of the key is what counts; its value is not looked at. A helper that does not
    // answer, or answers without it, keeps the outcome Failed and is replaced by a manual
    // installation.
    if (support && support->contains(QStringLiteral("updateSupport"))) {
        outcome = awaitUpdate(
            [&] {
                (void)channel->sendMessage(QStringLiteral("updateHelper"),
                                           {{QStringLiteral("appBundlePath"), m_appBundlePath}});
            },
            [&] { channel->disconnect(); }, m_timing.upgradePolls, false);
    }
    // awaitUpdate has already closed the channel on its paths; this call covers the one where no
    // update was sent.
    channel->disconnect();
    return installAfter(outcome);
}

// Follows the same steps as upgradeHelper, but asks over the legacy channel and has its own number
// of polls. Without a channel factory or a connection it goes straight to the manual installation.
bool QFBlessTolvaneHelper::upgradeLegacyHelper() {
    QFLog::notice(kSubsystem, QStringLiteral("Upgrading legacy helper..."));
    const std::shared_ptr<LegacyChannel> channel =
        m_legacyChannels ? m_legacyChannels() : std::shared_ptr<LegacyChannel>();
    UpdateOutcome outcome = UpdateOutcome::Failed;
    if (channel && channel->connect()) {
        const std::optional<QVariantMap> support =
            channel->sendMessage(QStringLiteral("automaticUpdateSupport"), {});
        if (support && support->contains(QStringLiteral("updateSupport"))) {
            // The new helper is of the current generation: the polls use the command channel.
            outcome = awaitUpdate(
                [&] {
                    (void)channel->sendMessage(
                        QStringLiteral("updateHelper"),
                        {{QStringLiteral("appBundlePath"), m_appBundlePath}});
                },
                [&] { channel->shutdown(); }, m_timing.legacyUpgradePolls, true);
        }
        channel->shutdown();
    }
    return installAfter(outcome);
}
