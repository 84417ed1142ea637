/*
 * Takes one profile from text to registered connection: it reads and decodes the text, settles the
 * type, splits off further profiles, reserves an id and folder, parses and sanitises, picks an
 * unused name, copies scripts and finally saves. The order matters: the folder must be known
 * before a vendor configuration is built on its path, and scripts are copied beside that path.
 * Name, script and update marks change only the configuration in memory, so the save has to follow
 * them. The manager and the growing list of folders made are what successive imports on one
 * importer share.
 */
#include "app/core/import/ConnectionImporter.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/import/ConnectionProfileText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/config/QFOstrelleConfiguration.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <memory>

namespace {

const QString kSubsystem = QStringLiteral("import");
// The one type word whose configuration is built on a file path and saved by the import; the other
// types are parsed from the text alone.
const QString kVendorType = QStringLiteral("ostrellessl");
const QString kCouldNotImport = QStringLiteral("The Connection Could Not Be Imported");

/// The referenced files a profile may name, each with the name of its copy.
const QList<std::pair<QString, QString>>& scriptCommands() {
    static const QList<std::pair<QString, QString>> commands{
        {QStringLiteral("preconnectscript"), QStringLiteral("preconnectscript.scpt")},
        {QStringLiteral("connectedscript"), QStringLiteral("connectedscript.scpt")},
        {QStringLiteral("disconnectedscript"), QStringLiteral("disconnectedscript.scpt")},
    };
    return commands;
}

// The added slash makes this a test on whole path components: "/b/work1/a" is not inside
// "/b/work", and a folder is not inside itself. An empty folder, which is what an unresolvable
// path yields, holds nothing.
bool isInside(const QString& path, const QString& folder) {
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

/// The candidate's real location when it is a regular file the user may read and, for a
/// confined profile, lies inside `folder`; null otherwise.
QString usableCandidate(const QString& candidate, const QString& folder, bool confined) {
    // Both sides are compared with links resolved, so a link within the folder that leads out of
    // it is refused, and a folder reached through a link still matches its own files. Only missing
    // paths and folders are turned away for an unconfined profile; the caller tests the returned
    // path for being a regular, readable file.
    const QFileInfo info(candidate);
    if (!info.exists() || info.isDir()) {
        return {};
    }
    const QString real = info.canonicalFilePath();
    if (confined && !isInside(real, QFileInfo(folder).canonicalFilePath())) {
        return {};
    }
    return real;
}

} // namespace

// The log gets the untranslated title and text even when nothing is shown; the same strings serve
// as lookup keys for the translated alert, so rewording one here also changes its key.
void ConnectionImporter::alert(bool show, const QString& title, const QString& text) const {
    QFLog::notice(kSubsystem, title + QStringLiteral(": ") + text);
    if (show) {
        QFUtilities::displayAlertWithTitle(QFLocalizedStrings::text(title),
                                           QFLocalizedStrings::text(text));
    }
}

QString ConnectionImporter::freeConnectionId() const {
    const QString data = QFUtilities::applicationSupportDirectory();
    // Counts up from 1 and returns the first number that passes both tests. With connections 1 and
    // 2 loaded and a leftover folder "PPTP/3", the result is "4". Nothing is reserved: the id
    // stays free until its folder is made or a connection takes it.
    for (qint64 number = 1;; ++number) {
        const QString id = QString::number(number);
        if (m_manager.getConnectionById(id)) {
            continue;
        }
        // A folder on disk may hold a profile the manager could not load: never write into it.
        bool taken = false;
        for (const QString& type : ConnectionProfileText::typeWords()) {
            const QFileInfo folder(data + QLatin1Char('/') +
                                   ConnectionProfileText::folderForType(type) + QLatin1Char('/') +
                                   id);
            // `exists` follows links and is false for a dangling one, so the link itself is tested
            // too; otherwise its number would count as free.
            taken = taken || folder.exists() || folder.isSymLink();
        }
        if (!taken) {
            return id;
        }
    }
}

// Returns the name itself when unused, else the first free numbered form: with "Work" and "Work 1"
// taken, "Work" becomes "Work 2". A given list replaces the manager's names entirely; the two are
// not combined.
QString ConnectionImporter::uniqueName(const QString& name,
                                       const std::optional<QStringList>& namesInUse) const {
    const auto inUse = [&](const QString& candidate) {
        return namesInUse ? namesInUse->contains(candidate) : m_manager.nameInUse(candidate);
    };
    if (!inUse(name)) {
        return name;
    }
    for (qint64 number = 1;; ++number) {
        const QString candidate = QStringLiteral("%1 %2").arg(name).arg(number);
        if (!inUse(candidate)) {
            return candidate;
        }
    }
}

std::optional<QStringList> ConnectionImporter::importConfigurationFile(const QString& path,
                                                                       const Options& options) {
    // 1. The text.
    QString text;
    if (options.prereadData) {
        text = *options.prereadData;
    } else {
        // A path that does not exist passes this test and the size test, and ends in the general
        // "unable to read" alert below, so the permission message is kept for files that are
        // really there.
        const QFileInfo info(path);
        if (info.exists() && !info.isReadable()) {
            // Never read with raised rights: the user is told what to fix instead.
            alert(options.alertOnError, QStringLiteral("INVALIDCONFIG"),
                  QStringLiteral("Tolvane does not have the required permissions to be able to "
                                 "import the file."));
            return std::nullopt;
        }
        if (info.isFile() && info.size() > kMaximumProfileBytes) {
            alert(options.alertOnError, kCouldNotImport,
                  QStringLiteral("Tolvane was unable to import the file as it is too large to be "
                                 "a connection profile (larger than 1 MB)."));
            return std::nullopt;
        }
        QFile file(path);
        QStringDecoder decoder(QStringDecoder::Utf8);
        bool tooLarge = false;
        // Folders and pipes are not regular files and are never opened, so the read cannot block
        // on them.
        if (info.isFile() && file.open(QIODevice::ReadOnly)) {
            // Bounded even when the file grows after the size was looked at.
            const QByteArray bytes = file.read(kMaximumProfileBytes + 1);
            // One byte beyond the limit is requested so that a file of exactly 1,048,576 bytes is
            // accepted, while 1,048,577 bytes read prove that it is too large.
            tooLarge = bytes.size() > kMaximumProfileBytes;
            text = decoder.decode(bytes);
        }
        if (!info.isFile() || !file.isOpen() || decoder.hasError() || tooLarge) {
            alert(options.alertOnError, kCouldNotImport,
                  QStringLiteral("Tolvane was unable to read the configuration file."));
            return std::nullopt;
        }
    }

    // 2. and 3. The type, and the further profiles of a file that holds several.
    const QString type = ConnectionProfileText::profileType(text);
    if (type == QStringLiteral("openvpn")) {
        const ConnectionProfileText::Blocks blocks = ConnectionProfileText::connectionBlocks(text);
        // A file with a single block stays whole, tags included. From two on, each block becomes a
        // profile of its own: with three blocks, the second and third are imported first by
        // recursion, then the first carries on as this call's result. The others' outcomes are
        // dropped and their failures are logged without an alert.
        if (blocks.blocks.size() >= 2) {
            Options further = options;
            further.alertOnError = false;
            further.backupPath.reset();
            for (qsizetype index = 1; index < blocks.blocks.size(); ++index) {
                // The line break keeps the block's first line from running into the last line of
                // the shared part.
                further.prereadData = blocks.common + QLatin1Char('\n') + blocks.blocks.at(index);
                (void)importConfigurationFile(path, further);
            }
            text = blocks.common + QLatin1Char('\n') + blocks.blocks.first();
        }
    }

    // 4. and 5. Identifier and folder.
    const QString id =
        options.idsInUse ? VPNConnectionManager::generateConnectionIdRaw() : freeConnectionId();
    const QString folder = QFUtilities::applicationSupportDirectory() + QLatin1Char('/') +
                           ConnectionProfileText::folderForType(type) + QLatin1Char('/') + id;
    // The parent comes first so that a missing kind's folder is recorded as well; making the inner
    // folder directly would create both but list only one. Folders that already existed are not
    // recorded, so a caller that removes the listed ones leaves them alone.
    for (const QString& made : {QFileInfo(folder).absolutePath(), folder}) {
        if (!QFileInfo::exists(made) && QDir().mkpath(made)) {
            m_foldersMade.append(made);
        }
    }
    std::unique_ptr<QFVPNConfiguration> configuration;
    if (type == kVendorType) {
        configuration = QFVPNConfiguration::configurationWithData<QFOstrelleConfiguration>(
            text, folder + QStringLiteral("/config.conf"));
    } else {
        configuration = QFVPNConfiguration::configurationWithData(text);
    }
    configuration->sanitize();

    // 6. and 7. The name.
    QString name = configuration->displayName();
    // A name set in the profile wins. Otherwise an OpenVPN text may supply the access server's
    // name, then the file name without its last extension is used: "office.eu.ovpn" gives
    // "office.eu". The generic stems "config" and "connection", such as a bundle's "config.conf",
    // say nothing to the user and are replaced.
    if (name.isNull()) {
        if (type == QStringLiteral("openvpn")) {
            name = ConnectionProfileText::accessServerProfileName(text);
        }
        if (name.isEmpty()) {
            name = QFileInfo(path).completeBaseName();
        }
        if (name == QStringLiteral("config") || name == QStringLiteral("connection")) {
            name = QFLocalizedStrings::text(QStringLiteral("Imported Connection"));
        }
    }
    const QString unique = uniqueName(name, options.idsInUse);
    configuration->setMetaCommand(QStringLiteral("name"), {unique});

    // 8. and 9. Referenced files.
    QStringList searchFolders =
        options.fileSearchPaths.value_or(QStringList{QFileInfo(path).absolutePath()});
    // The backup is looked up by the name before it was made unique, since a number added here
    // would not match the map's key. Without a match the first entry in key order is used. It is
    // appended last, so files in the regular search folders win.
    if (options.backupPath && !options.backupPath->isEmpty()) {
        searchFolders.append(options.backupPath->contains(name)
                                 ? options.backupPath->value(name)
                                 : options.backupPath->cbegin().value());
    }
    // The copies go beside the configuration's own file; without a file path there is no place for
    // them, and the script commands stay as they are.
    if (!configuration->getFilePath().isEmpty()) {
        for (const auto& [command, fixedName] : scriptCommands()) {
            copyFileForCommand(command, fixedName, searchFolders, true, *configuration,
                               options.confineReferencedFiles);
        }
    }

    // 10. and 11. Marks and storage.
    if (options.forceAutomaticUpdates) {
        configuration->setMetaCommand(QStringLiteral("autoupdate"), {QStringLiteral("true")});
    }
    if (type == kVendorType) {
        if (const QFStatus saved = configuration->save(); saved.failed()) {
            // Reporting success for a profile that was never stored would lose it silently.
            QFLog::error(kSubsystem, saved.error().message);
            // Takes any script copies along with the profile's folder. A kind's folder made above
            // stays on disk, and `m_foldersMade` keeps its entries.
            QDir(folder).removeRecursively();
            alert(options.alertOnError, kCouldNotImport,
                  QStringLiteral("Tolvane was unable to save the imported connection."));
            return std::nullopt;
        }
    }

    // 12. and 13.
    if (options.createConnection) {
        // The manager receives only the id and type, not the text, so this has to come after the
        // save.
        m_manager.createConnectionWithId(id, type);
    }
    return QStringList{id, unique, type};
}

void ConnectionImporter::copyFileForCommand(const QString& command, const QString& fixedName,
                                            const std::optional<QStringList>& searchDirectories,
                                            bool isMetaCommand, QFVPNConfiguration& configuration,
                                            bool confined) {
    const auto remove = [&] {
        if (isMetaCommand) {
            configuration.removeMetaCommand(command);
        } else {
            configuration.removeCommand(command);
        }
    };
    const QString value = isMetaCommand ? configuration.getFirstParameterForMetaCommand(command)
                                        : configuration.getFirstParameterForCommand(command);
    if (value.isEmpty()) {
        remove();
        return;
    }
    // The content is within the profile itself, so there is no file to copy and the command stays
    // unchanged.
    if (value == QStringLiteral("[inline]")) {
        return;
    }
    const QString ownFolder = configuration.getSavePathParentDirectory();
    const QStringList folders = searchDirectories.value_or(QStringList{ownFolder});
    // ".." is refused only as a whole path component: "x/../up.scpt" is dropped, "up..old.scpt" is
    // not.
    if (confined && (value.startsWith(QLatin1Char('/')) ||
                     value.split(QLatin1Char('/')).contains(QStringLiteral("..")))) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("%1: a name outside the bundle is not taken").arg(command));
        remove();
        return;
    }

    // Candidates in order, each with the folder it must stay inside when confined.
    QList<std::pair<QString, QString>> candidates;
    // Tried before the search folders and paired with no folder; a confined profile never gets
    // here with an absolute name, as it was turned away above.
    if (value.startsWith(QLatin1Char('/'))) {
        candidates.append({value, QString()});
    }
    const QString lastComponent = QFileInfo(value).fileName();
    for (const QString& folder : folders) {
        candidates.append({folder + QLatin1Char('/') + value, folder});
        // A name with folders in it is also tried by its last part. For "scripts/up.scpt" and the
        // folder "/b" the order is "/b/scripts/up.scpt", then "/b/up.scpt"; both come before the
        // next search folder.
        if (value.contains(QLatin1Char('/'))) {
            candidates.append({folder + QLatin1Char('/') + lastComponent, folder});
        }
    }
    for (const auto& [candidate, folder] : std::as_const(candidates)) {
        const QFileInfo info(candidate);
        // Only missing candidates and folders are passed over. The first candidate that exists
        // decides: if it turns out unusable, the command is removed and later candidates are not
        // tried.
        if (!info.exists() || info.isDir()) {
            continue;
        }
        const QString real = usableCandidate(candidate, folder, confined);
        // Only regular files the user can read: a pipe would block the import, and a file the
        // user may not read is never read with raised rights.
        if (real.isEmpty() || !QFileInfo(real).isFile() || !QFileInfo(real).isReadable()) {
            remove();
            return;
        }
        const QString destination = ownFolder + QLatin1Char('/') + fixedName;
        (void)QFile::copy(real, destination); // an existing copy stays
        // Leaves the copy to its owner alone, whatever rights the source had; a copy that was
        // already there is set the same way.
        QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner);
        const auto current = isMetaCommand ? configuration.getMetaCommand(command)
                                           : configuration.getCommand(command);
        QStringList parameters = current.value_or(QStringList{});
        if (parameters.isEmpty()) {
            parameters.append(fixedName);
        } else {
            // Only the file name changes; further parameters of the command are kept in place.
            parameters[0] = fixedName;
        }
        configuration.setCommand(command, parameters, false, isMetaCommand);
        return;
    }
    // No candidate existed, so the command goes rather than name a file that is not there.
    remove();
}
