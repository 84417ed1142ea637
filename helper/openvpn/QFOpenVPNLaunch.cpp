/*
 * Turns an OpenVPN profile sent by a client into a running management task. The profile is parsed,
 * checked against the preferences and rewritten in memory, while its certificate and key files are
 * written to a connection folder. Then the configuration is saved there, the folder is handed to
 * the account, and the command line is built from the edited configuration. The order matters:
 * later steps read what earlier ones changed, and the task is started last, so a refusal leaves no
 * program running. Once tasks run, management text and web requests reach them through the client
 * that owns them.
 */
#include "helper/openvpn/QFOpenVPNLaunch.h"

#include "framework/config/QFOpenVPNConfiguration.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFPaths.h"
#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/codecs/QFBase64.h"
#include "helper/openvpn/QFOpenVPNManagementTask.h"
#include "helper/openvpn/QFOpenVPNProgram.h"
#include "helper/system/QFRootOnlyPath.h"
#include "helper/tasks/QFHelperTasks.h"
#include "helper/tasks/QFLaunchSteps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#include <sys/stat.h>

namespace {

/// Configuration command and the file it becomes in the connection folder.
const std::pair<const char*, const char*> kFileTable[] = {
    {"ca", "ca.crt"},
    {"cert", "cert.crt"},
    {"key", "key.key"},
    {"tls-auth", "ta.key"},
    {"secret", "secret.key"},
    {"pkcs12", "pkcs12.p12"},
    {"crl-verify", "crlverify.pem"},
    {"extra-certs", "extracerts.pem"},
    {"tls-crypt", "tlscrypt.key"},
    {"tls-crypt-v2", "tlscryptv2.key"},
};

/// The program's log level without a "verb" command, and the level from which it names the
/// routes it adds.
constexpr int kDefaultLogLevel = 1;
constexpr int kRouteLogLevel = 3;

// Commands whose value is a script to run. They are let through only with the AllowOpenVPNScripts
// preference, and `startOpenVPN` then puts the path of each one through `getSecurePath`.
const QStringList kScriptCommands = {QStringLiteral("up"), QStringLiteral("down"),
                                     QStringLiteral("route-up"), QStringLiteral("route-pre-down")};

/// The messages of the secure-path check: not found, outside its folders, insecure.
struct PathMessages {
    // Holds a "%1" that `getSecurePath` fills with the path; the other two texts are used as they
    // stand.
    QString notFound;
    QString location;
    QString insecure;
};

// PKCS11Provider and SSLEngine return from inside the switch, while Script breaks out to the texts
// below it. A new kind without a case of its own would therefore report its errors as a script's.
PathMessages messagesFor(QFOpenVPNLaunch::PathKind kind) {
    switch (kind) {
    case QFOpenVPNLaunch::PathKind::PKCS11Provider:
        return {
            QStringLiteral("Error: A valid PKCS#11 provider file was not found at \"%1\"."),
            QStringLiteral("Error: The PKCS#11 provider file is not located at a system path "
                           "(/System, /Library, /usr). Only provider files installed at these "
                           "locations (or sub-locations of these) can be used. Please install the "
                           "provider file to one of these locations, or enable the \"Allow unsafe "
                           "OpenVPN commands to be used\" option."),
            QStringLiteral(
                "Error: The PKCS#11 provider file or one or more of its parent directories is not "
                "secure. Please ensure that the provider file and all parent directories are only "
                "writable by the root user and that the provider file is installed to the system "
                "volume, or enable the \"Allow unsafe OpenVPN commands to be used\" option.")};
    case QFOpenVPNLaunch::PathKind::SSLEngine:
        return {
            QStringLiteral("Error: A valid SSL engine was not found at \"%1\"."),
            QStringLiteral(
                "Error: The SSL engine is not located at a system path (/System, /Library, /usr). "
                "Only SSL engines installed at these locations (or sub-locations of these) can be "
                "used. Please install the SSL engine to one of these locations, or enable the "
                "\"Allow unsafe OpenVPN commands to be used\" option."),
            QStringLiteral(
                "Error: The SSL engine or one or more of its parent directories is not secure. "
                "Please ensure that the provider file and all parent directories are only writable "
                "by the root user and that the provider file is installed to the system volume, or "
                "enable the \"Allow unsafe OpenVPN commands to be used\" option.")};
    case QFOpenVPNLaunch::PathKind::Script:
        break;
    }
    return {
        QStringLiteral("Error: A valid script was not found at \"%1\"."),
        QStringLiteral("Error: The OpenVPN script is not located in the required directory "
                       "(/Library/Application Support/TolvaneScripts). Only scripts installed in "
                       "this directory (or sub-directory) can be used. Please move the script, or "
                       "enable the \"Allow unsafe OpenVPN commands to be used\" option."),
        QStringLiteral(
            "Error: The OpenVPN script or one or more of its parent directories is not secure. "
            "Please ensure that the script and all parent directories are only writable by the "
            "root user, or enable the \"Allow unsafe OpenVPN commands to be used\" option.")};
}

/// The folders a path of `kind` must lie in, resolved.
QStringList allowedFolders(QFOpenVPNLaunch::PathKind kind) {
    const QStringList folders = kind == QFOpenVPNLaunch::PathKind::Script
                                    ? QStringList{QFPaths::path(QFPaths::Key::OpenVPNScriptsFolder)}
                                    : QStringList{QFPaths::rooted(QStringLiteral("/usr")),
                                                  QFPaths::rooted(QStringLiteral("/lib"))};
    // Both sides of the later prefix test must be resolved. Where "/lib" is a link to "/usr/lib",
    // for instance, a file given as "/lib/x.so" resolves to "/usr/lib/x.so" and is compared with
    // the resolved folders.
    QStringList resolved;
    for (const QString& folder : folders) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        // A folder that does not exist resolves to an empty string and must be left out:
        // `getSecurePath` appends "/" to each entry, and a bare "/" would be the prefix of every
        // absolute path.
        if (!canonical.isEmpty()) {
            resolved.append(canonical);
        }
    }
    return resolved;
}

/// "tun0" gives "tun": decimal digits trimmed from both ends; null when absent.
QString deviceType(const QFOpenVPNConfiguration& configuration, const QString& command) {
    QString value = configuration.getFirstParameterForCommand(command);
    // Null is passed on as it is, because `commandLine` reads it as "no device named" and takes
    // that for tun. A value made of digits alone ends up empty instead, which counts as neither
    // tun nor tap.
    if (value.isNull()) {
        return value;
    }
    static const QRegularExpression kDigits(QStringLiteral("^[0-9]+|[0-9]+$"));
    return value.remove(kDigits);
}

/// The node through which the program, running as the account, opens its tunnel device: the
/// system's clone device when anyone may open it (as most systems have it), else a private node
/// of that device in the connection folder, for the account alone. Null when neither works.
QString tunnelDeviceNode(const QString& folder, uid_t user, gid_t group) {
    const QByteArray system = QByteArrayLiteral("/dev/net/tun");
    // `stat` follows links, so the type, mode and device number are those of the node finally
    // reached. A missing path or anything but a character device gives null.
    struct stat device = {};
    if (::stat(system.constData(), &device) != 0 || !S_ISCHR(device.st_mode)) {
        return {};
    }
    // Only the bits for others count, and both are needed. Mode 0666 returns the system's node;
    // mode 0660 leads to a private node, even if the account belongs to the owning group.
    if ((device.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH)) {
        return QString::fromLatin1(system);
    }
    const QString node = QDir(folder).filePath(QStringLiteral("tun"));
    const QByteArray path = QFile::encodeName(node);
    // The new node carries the same device number as the system's, so opening it reaches the same
    // driver. `mknod` fails if the name is already taken, which also gives null. The `chown` is
    // needed because the helper creates the node as its own, and with mode 0600 only the owner can
    // open it.
    if (::mknod(path.constData(), S_IFCHR | 0600, device.st_rdev) != 0 ||
        ::chown(path.constData(), user, group) != 0) {
        return {};
    }
    return node;
}

} // namespace

QFOpenVPNLaunch::QFOpenVPNLaunch(std::shared_ptr<QFHelperTasks> tasks, Options options)
    : m_tasks(std::move(tasks)), m_options(std::move(options)) {}

// Runs three checks in a fixed order and reports the first that fails: the path is a readable
// regular file (ENOENT), it lies in a folder allowed for its kind (EPERM), and it passes the
// root-only test (EPERM). On success the resolved path is returned, and callers must write that
// one into the configuration, since it is the one that was checked.
QFResult<QString> QFOpenVPNLaunch::getSecurePath(PathKind kind, const QString& path) {
    const PathMessages messages = messagesFor(kind);
    // Resolved first: ".." and links decide nothing about where the file really is.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QFileInfo info(resolved);
    // A path that does not exist resolves to an empty string, so the message then names the path
    // as it was given. Otherwise it names the resolved one, which shows where a link led.
    if (resolved.isEmpty() || !info.isFile() || !info.isReadable()) {
        return QFError{QStringLiteral("openvpn"), ENOENT,
                       messages.notFound.arg(resolved.isEmpty() ? path : resolved)};
    }
    // The slash after the folder keeps out neighbours that merely begin alike: "/usr/lib/a.so" is
    // inside "/usr", "/usrlocal/a.so" is not. If no allowed folder exists, the loop does not run
    // and every path is refused.
    bool inside = false;
    for (const QString& folder : allowedFolders(kind)) {
        inside = inside || resolved.startsWith(folder + QLatin1Char('/'));
    }
    if (!inside) {
        return QFError{QStringLiteral("openvpn"), EPERM, messages.location};
    }
    if (!QFRootOnlyPath::isRootOnly(resolved)) {
        return QFError{QStringLiteral("openvpn"), EPERM, messages.insecure};
    }
    return resolved;
}

// Only reads the configuration, so it must be called after `startOpenVPN` has finished its edits.
// The options follow "--config" on purpose: for a setting that can hold one value, the later one
// wins, so these override the profile's.
QStringList QFOpenVPNLaunch::commandLine(const QFOpenVPNConfiguration& configuration,
                                         const QString& folder, const QString& protocolVersion,
                                         bool allowUnsafeCommands, bool allowScripts,
                                         const QString& guiVersion) {
    // The program opens its own tunnel through /dev/net/tun here, so the platform's device-node
    // option is left out, and the management client group is root's (there is no "wheel").
    const QDir dir(folder);
    // The socket path must equal the one `startOpenVPN` gives the task, or the two never meet.
    // With the hold option the program waits for a release over that socket before it connects,
    // and it also asks there for passwords and for the remote to use.
    QStringList arguments = {QStringLiteral("--config"),
                             dir.filePath(QStringLiteral("config.conf")),
                             QStringLiteral("--machine-readable-output"),
                             QStringLiteral("--management"),
                             dir.filePath(QStringLiteral("manage.socket")),
                             QStringLiteral("unix"),
                             QStringLiteral("--management-client-user"),
                             QStringLiteral("root"),
                             QStringLiteral("--management-client-group"),
                             QStringLiteral("root"),
                             QStringLiteral("--management-query-passwords"),
                             QStringLiteral("--management-query-remote"),
                             QStringLiteral("--management-hold")};
    // With a system identity the profile carries no certificate and key files for the program to
    // read. It asks for the certificate and for signatures over the management socket instead, and
    // the words after the key option name the kinds of signature request that can be answered.
    if (!configuration.getFirstParameterForMetaCommand(QStringLiteral("system-identity"))
             .isNull()) {
        arguments << QStringLiteral("--management-external-cert") << QStringLiteral("_")
                  << QStringLiteral("--management-external-key") << QStringLiteral("nopadding")
                  << QStringLiteral("pkcs1");
    }
    // Only an explicit "none" in the profile is respected. A missing "auth-retry" and "auth-retry
    // nointeract" both end up as "interact", so that after a failed login the program asks for
    // credentials again instead of exiting or reusing the old ones.
    if (configuration.getFirstParameterForCommand(QStringLiteral("auth-retry")) !=
        QStringLiteral("none")) {
        arguments << QStringLiteral("--auth-retry") << QStringLiteral("interact");
    }
    const QString device = deviceType(configuration, QStringLiteral("dev"));
    const bool tun = device.isNull() || device == QStringLiteral("tun");
    const bool tap = device == QStringLiteral("tap");
    // Makes the program ignore a "route-delay" pushed by the server; one written in the profile
    // itself still applies. A tun profile gets the filter in any case, a tap profile only if it
    // has its own "route-delay", and a static-key profile ("secret") never, as it pulls no
    // options.
    if (!configuration.commandExists(QStringLiteral("secret")) &&
        (tun || (tap && configuration.commandExists(QStringLiteral("route-delay"))))) {
        arguments << QStringLiteral("--pull-filter") << QStringLiteral("ignore")
                  << QStringLiteral("route-delay");
    }
    // Whatever number the profile gave, the device is named "vtap": "dev tap0" and "dev tap3" both
    // end up so. The type has to be stated as well, because OpenVPN otherwise derives it from the
    // start of the name, and "vtap" does not begin with "tap".
    if (tap) {
        arguments << QStringLiteral("--dev-type") << QStringLiteral("tap")
                  << QStringLiteral("--dev") << QStringLiteral("vtap");
    }
    // Level 1 lets the program call only built-in executables such as ip, level 2 also
    // user-defined scripts. When unsafe commands are allowed nothing is added, and the profile's
    // own "script-security" decides.
    if (!allowUnsafeCommands) {
        arguments << QStringLiteral("--script-security")
                  << (allowScripts ? QStringLiteral("2") : QStringLiteral("1"));
    }
    static const QRegularExpression kPlainVersion(QStringLiteral("^[A-Za-z0-9._-]*$"));
    // A text with other characters is dropped whole, not trimmed: "4.0.1-beta" is passed on, "4.0
    // beta" is not because of the space. The launch goes on either way, only without the variable.
    if (kPlainVersion.match(guiVersion).hasMatch()) {
        arguments << QStringLiteral("--setenv") << QStringLiteral("IV_GUI_VER") << guiVersion;
    }
    // Tells the server which kinds of web or challenge login the client can handle. It depends on
    // the version already reduced to "2.4" or "2.5" by `startOpenVPN`; any other text here would
    // leave it out.
    if (protocolVersion == QStringLiteral("2.5")) {
        arguments << QStringLiteral("--setenv") << QStringLiteral("IV_SSO")
                  << QStringLiteral("openurl,crtext");
    }
    return arguments;
}

QVariantMap
QFOpenVPNLaunch::startOpenVPN(const QString& configurationText, const QVariantMap& fileData,
                              const QString& version, const QString& guiVersion,
                              const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    if (const QFStatus files = QFLaunchSteps::checkHelperFiles(m_options.helperFilesValid);
        files.failed()) {
        return QFLaunchSteps::refuse(files.error().message);
    }
    const QFTolvaneAccount account(m_options.account);
    // An existing account is checked too: one that can log in is no home for the program.
    if (!account.createTolvaneUser()) {
        return QFLaunchSteps::refuse(
            QStringLiteral("The _tolvane user does not exist and could not be created."));
    }
    const QFResult<QString> made =
        QFLaunchSteps::makeFolder(QFHelperUtilities(m_options.utilities));
    if (!made) {
        return QFLaunchSteps::refuse(made.error().message);
    }
    // Refusals from here on hand the folder to `refuse` as well; the earlier ones had none to hand
    // over. A new failure path added below needs to do the same.
    const QString& folder = made.value();
    const QDir dir(folder);
    // The parser is given the path of "config.conf" now, but the edits below stay in memory until
    // `save` is called.
    auto configuration = QFVPNConfiguration::configurationWithData<QFOpenVPNConfiguration>(
        configurationText, dir.filePath(QStringLiteral("config.conf")));
    // A remote inside a "<connection>" block is a remote too: OpenVPN connects to it.
    const auto hasRemote = [](const QFOpenVPNConfiguration& options) {
        return options.commandExists(QStringLiteral("remote"));
    };
    const auto blocks = configuration->connectionBlocks();
    if (!hasRemote(*configuration) &&
        std::none_of(blocks.cbegin(), blocks.cend(),
                     [&](const auto& block) { return hasRemote(*block); })) {
        return QFLaunchSteps::refuse(
            QStringLiteral(
                "The configuration file is not a valid OpenVPN client configuration file"),
            folder);
    }

    // Both switches come from the SecureGlobal preferences, not from the arguments the client
    // sent.
    const QFPreferences settings(QFPreferences::Mode::SecureGlobal);
    const bool allowUnsafe = settings.boolForKey(QStringLiteral("AllowUnsafeCommands"));
    const bool allowScripts = settings.boolForKey(QStringLiteral("AllowOpenVPNScripts"));
    // The list serves twice: as the exceptions for the search for unsafe commands, and as the
    // scripts whose paths are checked further down. With scripts off it is empty, and that second
    // loop has nothing to do.
    const QStringList allowList = allowScripts ? kScriptCommands : QStringList();
    if (!allowUnsafe) {
        const QString unsafe = configuration->findUnsafeCommandsWithAllowCommands(allowList);
        if (!unsafe.isNull()) {
            return QFLaunchSteps::refuse(QFLaunchSteps::unsafeCommand(unsafe), folder);
        }
        const std::pair<const char*, PathKind> pathCommands[] = {
            {"pkcs11-providers", PathKind::PKCS11Provider}, {"engine", PathKind::SSLEngine}};
        for (const auto& [name, kind] : pathCommands) {
            const QString command = QString::fromLatin1(name);
            const std::optional<QStringList> parameters = configuration->getCommand(command);
            if (!parameters) {
                continue;
            }
            QStringList accepted;
            // Every parameter is taken as a path, so with two providers both must pass, and one
            // failure refuses the launch. The command is then rewritten with the resolved paths,
            // so the program loads the files that were checked and not a link to them.
            for (const QString& parameter : *parameters) {
                const QFResult<QString> path = getSecurePath(kind, parameter);
                if (!path) {
                    return QFLaunchSteps::refuse(path.error().message, folder);
                }
                accepted.append(path.value());
            }
            configuration->setCommand(command, accepted);
        }
        for (const QString& script : allowList) {
            if (!configuration->commandExists(script)) {
                continue;
            }
            const auto occurrences = configuration->getCommands(script);
            const std::optional<QStringList> line = configuration->getScriptCommand(script);
            // Only the first word of one line is checked below, so a second occurrence would go
            // unchecked; hence exactly one is required. An empty line has no path to check and is
            // refused too.
            if (!occurrences || occurrences->size() != 1 || !line || line->isEmpty()) {
                return QFLaunchSteps::refuse(QFLaunchSteps::unsafeCommand(script), folder);
            }
            const QFResult<QString> path = getSecurePath(PathKind::Script, line->first());
            if (!path) {
                return QFLaunchSteps::refuse(path.error().message, folder);
            }
            // Only the resolved path is written back: any words that followed the script's path in
            // the profile are dropped.
            configuration->setScriptCommand(script, {path.value()});
        }
    }

    for (const auto& [name, fileName] : kFileTable) {
        const QString command = QString::fromLatin1(name);
        const QString file = QString::fromLatin1(fileName);
        if (!configuration->commandExists(command)) {
            continue;
        }
        // A command whose file the client did not send is removed, so the program is not pointed
        // at a path of the profile's own choosing. Whether the connection can work without it is
        // left to the program.
        if (!fileData.contains(command)) {
            configuration->removeCommand(command);
            continue;
        }
        const QByteArray bytes = QFBase64::dataFromBase64String(fileData.value(command).toString());
        QSaveFile saved(dir.filePath(file));
        // `QSaveFile` writes to a temporary file and puts it in place only on `commit`, so a
        // failed write leaves no half-written key behind. Data that decodes to nothing counts as a
        // failure, not as an empty file.
        if (bytes.isEmpty() || !saved.open(QIODevice::WriteOnly) ||
            saved.write(bytes) != bytes.size() || !saved.commit()) {
            return QFLaunchSteps::refuse(
                QStringLiteral("The file \"%1\" couldn't be saved").arg(file), folder);
        }
        // By its absolute path, as the command line's files: a name relative to the working
        // folder would follow the program out of it.
        QStringList parameters = configuration->getCommand(command).value_or(QStringList());
        if (parameters.isEmpty()) {
            parameters.append(dir.filePath(file));
        } else {
            // Only the first parameter is the file name; the rest must survive. "tls-auth my.key
            // 1" becomes the path of "ta.key" followed by 1, the key direction.
            parameters[0] = dir.filePath(file);
        }
        configuration->setCommand(command, parameters);
    }
    configuration->removeCommand(QStringLiteral("web-ca"));

    QString protocolVersion =
        configuration->getFirstParameterForMetaCommand(QStringLiteral("protocol-version"));
    if (protocolVersion.isNull()) {
        protocolVersion = version;
    }
    // Anything but "2.4" is treated as "2.5", be it "2.6" or an empty text. The result selects the
    // program and decides on IV_SSO in `commandLine`. The profile's own meta command comes before
    // the version the client asked for.
    if (protocolVersion != QStringLiteral("2.4")) {
        protocolVersion = QStringLiteral("2.5");
    }
    // The task reads the program's output, so its format must not depend on the profile. The
    // command line adds the machine-readable option itself.
    configuration->removeCommand(QStringLiteral("suppress-timestamps"));
    configuration->removeCommand(QStringLiteral("machine-readable-output"));
    const QString verb = configuration->getFirstParameterForCommand(QStringLiteral("verb"));
    // "verb 0" is removed and so counts as the default level 1 below, while "verb 9" is lowered to
    // 7. A value that is no number converts to 0 but is not the text "0", so it stays in the
    // configuration.
    if (verb == QStringLiteral("0")) {
        configuration->removeCommand(QStringLiteral("verb"));
    } else if (verb.toInt() >= 8) {
        configuration->setCommand(QStringLiteral("verb"), {QStringLiteral("7")});
    }
    // The level the client is to see, read after the corrections above. With "verb 1" the program
    // runs at 3 and the relay level is set to 1; with "verb 4" neither is changed.
    const int profileLevel =
        configuration->commandExists(QStringLiteral("verb"))
            ? std::clamp(configuration->getFirstParameterForCommand(QStringLiteral("verb")).toInt(),
                         0, 7)
            : kDefaultLogLevel;
    if (configuration->getFirstParameterForCommand(QStringLiteral("mute")).isNull()) {
        configuration->setCommand(QStringLiteral("mute"), {QStringLiteral("100")});
    }
    if (configuration->commandExists(QStringLiteral("route-delay")) &&
        configuration->getFirstParameterForCommand(QStringLiteral("route-delay")).isNull()) {
        configuration->removeCommand(QStringLiteral("route-delay"));
    }
    if (configuration->getFirstParameterForCommand(QStringLiteral("tls-exit")) ==
        QStringLiteral("false")) {
        // "false" is no OpenVPN value but a way for the profile to opt out, so the command must go
        // before the program reads it. Otherwise a TLS client gets "tls-exit" without parameters,
        // which makes it exit when the TLS negotiation fails.
        configuration->removeCommand(QStringLiteral("tls-exit"));
    } else if (configuration->commandExists(QStringLiteral("tls-client")) ||
               configuration->commandExists(QStringLiteral("client"))) {
        configuration->setCommand(QStringLiteral("tls-exit"));
    }

    // A configuration that cannot be saved must not start a program on an old or missing file.
    if (const QFStatus saved = configuration->save(); saved.failed()) {
        return QFLaunchSteps::refuse(QStringLiteral("The configuration file could not be saved: %1")
                                         .arg(saved.error().message),
                                     folder);
    }
    const uid_t user = static_cast<uid_t>(account.tolvaneUserUID());
    const gid_t group = static_cast<gid_t>(account.tolvaneUserGID());
    // The node has to be made before the attributes are set, so that the recursive call covers it
    // along with the configuration and key files. The same user and group are used for the node,
    // the folder and the task; if they differed, the program could not open its own files.
    const QString tunnelNode = tunnelDeviceNode(folder, user, group);
    QFHelperUtilities::FileAttributes attributes;
    attributes.permissions = 0700;
    attributes.ownerAccountID = user;
    attributes.groupOwnerAccountID = group;
    QFHelperUtilities::recursivelySetAttributes(attributes, folder);

    QFOpenVPNProgram::Options programs;
    programs.programFolder = m_options.programFolder;
    const QFResult<QString> program = QFOpenVPNProgram::programFor(protocolVersion, programs);
    if (!program) {
        return QFLaunchSteps::refuse(program.error().message, folder);
    }
    QStringList arguments =
        commandLine(*configuration, folder, protocolVersion, allowUnsafe, allowScripts, guiVersion);
    // Null adds no option either, so the launch goes on and the program falls back on its default
    // device path.
    if (!tunnelNode.isEmpty() && tunnelNode != QStringLiteral("/dev/net/tun")) {
        arguments << QStringLiteral("--dev-node") << tunnelNode;
    }
    // The helper reads the routes the program adds from its log (QFOpenVPNLogLine), which names
    // them from level 3 on: a quieter profile's program says more (after the configuration, the
    // command line's level wins), and the client is told only what the profile asked for.
    if (profileLevel < kRouteLogLevel) {
        arguments << QStringLiteral("--verb") << QString::number(kRouteLogLevel);
    }
    const auto task =
        QFOpenVPNManagementTask::create(program.value(), arguments, std::nullopt, folder,
                                        dir.filePath(QStringLiteral("manage.socket")));
    const QString tapMode =
        configuration->getFirstParameterForMetaCommand(QStringLiteral("tapmode"));
    if (!tapMode.isNull()) {
        task->setTapMode(tapMode);
    }
    if (profileLevel < kRouteLogLevel) {
        task->setRelayLevel(profileLevel);
    }
    task->setEthernetAddress(QFEtherAddress::etherAddressWithAddress(
        configuration->getFirstParameterForCommandAsString(QStringLiteral("lladdr"))));
    const QString mss = configuration->getFirstParameterForCommand(QStringLiteral("mssfix"));
    // Without a value in the profile the task keeps its own setting. "mssfix 1300" passes 1300,
    // and a value that is no number passes 0.
    if (!mss.isNull()) {
        task->setCustomMss(mss.toInt());
    }
    // The program never holds root's rights: it runs as the account, keeping only what opening
    // and configuring its own tunnel device needs. The host's DNS stays the helper's work.
    task->setAccount(QFChildProcess::Account{user, group, true});
    if (!m_options.webRequestProgram.isEmpty()) {
        task->setWebRequestProgram(m_options.webRequestProgram);
    }
    task->setWebRequestTiming(m_options.webRequestTiming);
    // The task must be fully set up by now, as starting it is the last step. The client passed
    // here is the one by which `tasksOf` finds the task again in the two methods below.
    m_tasks->startTask(task, {client, folder, nullptr});
    return QFLaunchSteps::started();
}

bool QFOpenVPNLaunch::sendManagementStringToTask(
    const QString& text, const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    bool written = false;
    bool failed = false;
    for (const auto& task : m_tasks->tasksOf(client)) {
        if (const auto openVPN = std::dynamic_pointer_cast<QFOpenVPNManagementTask>(task)) {
            written = true;
            // The write stands before `|| failed` so that it is made for every task, even after
            // one has failed. With two tasks of which the first fails, the second still gets the
            // text, and the result is false. Without any OpenVPN task the result is false as well.
            failed = !openVPN->writeManagementString(text) || failed;
        }
    }
    return written && !failed;
}

void QFOpenVPNLaunch::sendWebRequestToTask(
    const QString& url, const QString& uid,
    const std::shared_ptr<QFTolvaneIPCConnection>& client) const {
    bool taken = false;
    for (const auto& task : m_tasks->tasksOf(client)) {
        if (const auto openVPN = std::dynamic_pointer_cast<QFOpenVPNManagementTask>(task)) {
            // Asked of every OpenVPN task of the client, since the call comes before `|| taken`;
            // the other order would skip the remaining tasks once one had accepted.
            taken = openVPN->webRequest(url, uid) || taken;
        }
    }
    // If no task took the request, an answer without a result is sent under the same `uid`, so the
    // client can match it to its request and need not wait. Without a client there is nobody to
    // answer.
    if (!taken && client) {
        QFHelperTasks::sendWebResponse(std::nullopt, uid, client);
    }
}
