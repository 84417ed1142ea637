/** @brief The starters of the PPTP, L2TP, SSTP and Cisco IPsec programs as helper tasks. */
#include "helper/tasks/QFDialectLaunch.h"

#include "framework/config/QFCIPSECVPNConfiguration.h"
#include "framework/config/QFL2TPVPNConfiguration.h"
#include "framework/config/QFPPTPVPNConfiguration.h"
#include "framework/config/QFSSTPVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "helper/tasks/QFHelperTasks.h"
#include "helper/tasks/QFInteractiveTask.h"
#include "helper/tasks/QFLaunchSteps.h"

#include <QDir>

namespace {

const QString kSubsystem = QStringLiteral("dialects");

} // namespace

QFDialectLaunch::QFDialectLaunch(std::shared_ptr<QFHelperTasks> tasks, Options options)
    : m_tasks(std::move(tasks)), m_options(std::move(options)) {}

// The second argument of the four starters is not used: the configuration text is all they need,
// and `start` makes the folder it is saved in.
QVariantMap
QFDialectLaunch::startPPTP(const QString& configuration, const QString&,
                           const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    return start(Dialect::PPTP, configuration, client);
}

QVariantMap
QFDialectLaunch::startL2TP(const QString& configuration, const QString&,
                           const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    return start(Dialect::L2TP, configuration, client);
}

QVariantMap
QFDialectLaunch::startSSTP(const QString& configuration, const QString&,
                           const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    return start(Dialect::SSTP, configuration, client);
}

QVariantMap
QFDialectLaunch::startVPNC(const QString& configuration, const QString&,
                           const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    return start(Dialect::VPNC, configuration, client);
}

QString QFDialectLaunch::helperFile(const QString& name) const {
    const QString folder = m_options.helperFilesFolder.isEmpty()
                               ? QFPaths::path(QFPaths::Key::HelperFilesFolder)
                               : m_options.helperFilesFolder;
    return QDir(folder).filePath(name);
}

// Checks come first, then the saved file, then the program. Each refusal after the folder is made
// passes the folder to `refuse`, so that it does not stay behind; a new check added here must do
// the same.
QVariantMap QFDialectLaunch::start(Dialect dialect, const QString& text,
                                   const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    if (const QFStatus files = QFLaunchSteps::checkHelperFiles(m_options.helperFilesValid);
        files.failed()) {
        // No folder exists yet, so there is none to hand over.
        return QFLaunchSteps::refuse(files.error().message);
    }
    const QFHelperUtilities utilities(m_options.utilities);
    const QFResult<QString> made = QFLaunchSteps::makeFolder(utilities);
    if (!made) {
        return QFLaunchSteps::refuse(made.error().message);
    }
    const QString& folder = made.value();
    const QString savePath = QDir(folder).filePath(QStringLiteral("config.conf"));

    std::unique_ptr<QFVPNConfiguration> configuration;
    // The command whose presence marks a file as one of this dialect; the Cisco case below
    // replaces it.
    QString required = QStringLiteral("remoteaddress");
    QString kind;
    // Each dialect parses the text with its own configuration class. Nothing is written yet:
    // `savePath` is just where `save` will put the file.
    switch (dialect) {
    case Dialect::PPTP:
        configuration =
            QFVPNConfiguration::configurationWithData<QFPPTPVPNConfiguration>(text, savePath);
        kind = QStringLiteral("PPTP");
        break;
    case Dialect::L2TP:
        configuration =
            QFVPNConfiguration::configurationWithData<QFL2TPVPNConfiguration>(text, savePath);
        kind = QStringLiteral("L2TP");
        break;
    case Dialect::SSTP:
        configuration =
            QFVPNConfiguration::configurationWithData<QFSSTPVPNConfiguration>(text, savePath);
        kind = QStringLiteral("SSTP");
        break;
    case Dialect::VPNC:
        configuration =
            QFVPNConfiguration::configurationWithData<QFCIPSECVPNConfiguration>(text, savePath);
        required = QStringLiteral("IPSec gateway");
        kind = QStringLiteral("Cisco IPSec");
        break;
    }
    // A Cisco file given to `startPPTP` normally has "IPSec gateway" but no "remoteaddress", and
    // is refused here.
    if (!configuration->getCommand(required)) {
        return QFLaunchSteps::refuse(
            QStringLiteral("The configuration file is not a valid %1 client configuration file")
                .arg(kind),
            folder);
    }
    // The administrator's setting can switch the search for unsafe commands off. The search runs
    // before the file is saved and before a program could read it.
    const QFPreferences settings(QFPreferences::Mode::SecureGlobal);
    if (!settings.boolForKey(QStringLiteral("AllowUnsafeCommands"))) {
        const QString unsafe = configuration->findUnsafeCommands();
        // Null means that nothing was found; an empty string that is not null would still refuse
        // the configuration.
        if (!unsafe.isNull()) {
            return QFLaunchSteps::refuse(QFLaunchSteps::unsafeCommand(unsafe), folder);
        }
    }

    QString remoteAddress;
    if (dialect == Dialect::SSTP) {
        // sstpc takes the server on its command line, not from the file.
        remoteAddress = configuration->getFirstParameterForCommand(QStringLiteral("remoteaddress"));
        // The earlier test asked just whether the command is there. A "remoteaddress" without a
        // value passes that one and stops here.
        if (remoteAddress.isEmpty()) {
            return QFLaunchSteps::refuse(QStringLiteral("Invalid remote address"), folder);
        }
        // The address has been read above, so the command can leave the file. This and the mtu
        // below must come before `save`, or the program would read a file without them.
        configuration->removeCommand(QStringLiteral("remoteaddress"));
        // A default that gives way to the user's own value: a file with "mtu 1300" keeps 1300, one
        // without the command gets 1396.
        if (!configuration->commandExists(QStringLiteral("mtu"))) {
            configuration->setCommand(QStringLiteral("mtu"), {QStringLiteral("1396")});
        }
    }
    if (const QFStatus saved = configuration->save(); saved.failed()) {
        QFLog::warning(kSubsystem, saved.error().message);
    }
    // Set after saving, so that the new config.conf is covered too: account 0 and group 0 own it,
    // and 0600 lets the owner alone read and write it.
    QFHelperUtilities::FileAttributes attributes;
    attributes.permissions = 0600;
    attributes.ownerAccountID = 0;
    attributes.groupOwnerAccountID = 0;
    QFHelperUtilities::recursivelySetAttributes(attributes, folder);

    QString program;
    QStringList arguments;
    switch (dialect) {
    case Dialect::PPTP:
    case Dialect::L2TP:
        // pppd takes its words in order, so both plugins are loaded before the file, which may use
        // options they add. A plugin name without a slash is looked up in pppd's own plugin
        // folder, which is why PPPDialogs.ppp needs its full path and pptp.ppp does not.
        // "nodetach" keeps pppd in the foreground, where the task can follow it.
        program = m_options.pppdPath;
        arguments = {QStringLiteral("plugin"),
                     helperFile(QStringLiteral("PPPDialogs.ppp")),
                     QStringLiteral("plugin"),
                     dialect == Dialect::PPTP ? QStringLiteral("pptp.ppp")
                                              : QStringLiteral("l2tp.ppp"),
                     QStringLiteral("file"),
                     savePath,
                     QStringLiteral("nodetach")};
        break;
    case Dialect::SSTP:
        // Done this late so that a refused configuration loads no kernel module.
        if (!utilities.isKextLoaded(QString::fromLatin1(kPPTPModule))) {
            QFHelperUtilities::runTask(m_options.moduleLoaderPath,
                                       {QString::fromLatin1(kPPTPModule)});
        }
        program = helperFile(QStringLiteral("sstpc"));
        // The words after the server address are options for the pppd that sstpc starts: "logfd 2"
        // sends its log to standard error, and "noauth" does not ask the server to authenticate
        // itself to pppd.
        arguments = {QStringLiteral("--log-level"),
                     QStringLiteral("3"),
                     QStringLiteral("--log-stdout"),
                     QStringLiteral("--cert-warn"),
                     QStringLiteral("--configfile"),
                     savePath,
                     remoteAddress,
                     QStringLiteral("logfd"),
                     QStringLiteral("2"),
                     QStringLiteral("noauth")};
        break;
    case Dialect::VPNC:
        program = helperFile(QStringLiteral("vpnc"));
        arguments = {QStringLiteral("--no-detach"), QStringLiteral("--xauth-inter"),
                     QStringLiteral("--debug"), QStringLiteral("1"), QStringLiteral("--script"),
                     // vpnc runs its script through a shell, which would split the path.
                     helperFile(QStringLiteral("vpnc-script"))
                         .replace(QLatin1Char(' '), QStringLiteral("\\ ")),
                     savePath, QStringLiteral("--local-port"), QStringLiteral("0")};
        break;
    }
    // The folder goes along with the task, as the program still needs the file in it; from here on
    // `start` no longer removes it. The OK answer says that the program was handed to the task
    // list, not that the tunnel stands.
    m_tasks->startTask(QFInteractiveTask::create(program, arguments), {client, folder, nullptr});
    return QFLaunchSteps::started();
}
