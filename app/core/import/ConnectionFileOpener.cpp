#include "app/core/import/ConnectionFileOpener.h"

#include "app/core/connections/VPNConnectionManager.h"
#include "app/core/import/ConnectionImporter.h"
#include "app/core/import/ConnectionProfileText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/core/support/QFUtilities.h"
#include "framework/core/QFLog.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kSubsystem = QStringLiteral("import");
const QString kConfig = QStringLiteral("config.conf");

/// A temporary folder removed with everything in it when the object goes.
class TemporaryImportFolder {
public:
    TemporaryImportFolder()
        : m_made(QFUtilities::getTemporaryDirectory(QStringLiteral("TolvaneConnImport.XXXXXX"))) {}
    ~TemporaryImportFolder() {
        if (m_made) {
            QDir(m_made.value()).removeRecursively();
        }
    }
    TemporaryImportFolder(const TemporaryImportFolder&) = delete;
    TemporaryImportFolder& operator=(const TemporaryImportFolder&) = delete;
    /// The folder, or why it could not be made.
    const QFResult<QString>& made() const { return m_made; }

private:
    QFResult<QString> m_made;
};

/// The failure alert with `text` as written: what went wrong on this system, in its own words.
void failureAlertSaying(bool show, const QString& text) {
    if (show) {
        QFUtilities::displayAlertWithTitle(
            QFLocalizedStrings::text(QStringLiteral("The Connection Could Not Be Imported")), text);
    }
}

void failureAlert(bool show) {
    failureAlertSaying(show, QFLocalizedStrings::text(QStringLiteral(
                                 "The file opened is not a valid Tolvane connection bundle.")));
}

bool isRegularFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

} // namespace

std::optional<QString>
ConnectionFileOpener::profileInBundle(const QList<ConnectionArchive::Entry>& entries,
                                      ConnectionArchive::Format format) {
    if (entries.isEmpty()) {
        return std::nullopt;
    }
    if (format == ConnectionArchive::Format::CompressedTar) {
        // tar lists the first entry first; its first component is the bundle folder.
        const QString first = entries.first().name;
        return first.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/') + kConfig;
    }
    // unzip lists stored entries as "extracting:" and deflated ones as "inflating:": both count.
    for (const ConnectionArchive::Entry& entry : entries) {
        if (!entry.isFolder && entry.name.endsWith(QStringLiteral(".ovpn"))) {
            return entry.name;
        }
    }
    return std::nullopt;
}

bool ConnectionFileOpener::openFile(const QString& path) {
    return detectAndImportFile(path, true);
}

void ConnectionFileOpener::applicationDidLaunch(std::shared_ptr<VPNConnectionManager> manager) {
    m_manager = std::move(manager);
    // Every file opened during start-up is imported, in the order it came.
    const QStringList pending = std::exchange(m_importOnLaunch, {});
    for (const QString& path : pending) {
        (void)openFile(path);
    }
}

bool ConnectionFileOpener::detectAndImportFile(const QString& path, bool displayDialog) {
    if (!m_manager) {
        m_importOnLaunch.append(path);
        return true;
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        failureAlert(displayDialog);
        return false;
    }
    const QString extension = info.suffix();
    std::optional<TemporaryImportFolder> unpacked;
    QString profile = path;
    bool confined = false;
    if (extension == QStringLiteral("tolv")) {
        profile = path + QLatin1Char('/') + kConfig;
        confined = true;
        if (!isRegularFile(profile)) {
            failureAlert(displayDialog);
            return false;
        }
    } else if (extension == QStringLiteral("tolz") || extension == QStringLiteral("cxvpn")) {
        const auto format = extension == QStringLiteral("tolz")
                                ? ConnectionArchive::Format::CompressedTar
                                : ConnectionArchive::Format::Zip;
        const auto entries = ConnectionArchive::readFile(path, format);
        const auto inside = entries ? profileInBundle(entries.value(), format) : std::nullopt;
        if (!entries) {
            QFLog::notice(kSubsystem, entries.error().message);
        }
        if (!inside) {
            failureAlert(displayDialog);
            return false;
        }
        // Where the bundle is unpacked: what fails there is this system's, not the bundle's.
        unpacked.emplace();
        if (!unpacked->made()) {
            QFLog::error(kSubsystem, unpacked->made().error().message);
            failureAlertSaying(displayDialog, unpacked->made().error().message);
            return false;
        }
        const QString folder = unpacked->made().value();
        if (const QFStatus written = ConnectionArchive::unpack(entries.value(), folder);
            written.failed()) {
            QFLog::notice(kSubsystem, written.error().message);
            if (written.error().domain == QStringLiteral("posix")) {
                failureAlertSaying(displayDialog,
                                   QStringLiteral("The bundle could not be unpacked: %1.")
                                       .arg(written.error().message));
            } else {
                failureAlert(displayDialog);
            }
            return false;
        }
        profile = folder + QLatin1Char('/') + *inside;
        confined = true;
        if (!isRegularFile(profile)) {
            failureAlert(displayDialog);
            return false;
        }
    }
    const bool imported = importConnection(path, profile, displayDialog, confined);
    if (imported && displayDialog) {
        QFUtilities::displayAlertWithTitle(
            QFLocalizedStrings::text(QStringLiteral("Connection Imported")),
            QFLocalizedStrings::text(QStringLiteral(
                "Tolvane has sucessfully imported the connection. It is now available in your "
                "connection list.")) +
                QStringLiteral("\n\n") +
                QFLocalizedStrings::text(QStringLiteral(
                    "If you have used advanced OpenVPN features or scripts please visit the "
                    "Preferences section to ensure they were imported correctly.")));
    }
    return imported;
}

void ConnectionFileOpener::importConfigFile(const QString& path) {
    if (m_manager) {
        (void)importConnection(path, path, true, true);
    }
}

bool ConnectionFileOpener::importConnection(const QString& source, const QString& profile,
                                            bool displayDialog, bool confined) {
    const auto result = import(profile, displayDialog, confined);
    const bool imported = result && m_manager->getConnectionById(result->value(0)) != nullptr;
    if (result && !imported) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("%1: a %2 profile makes no connection").arg(source, result->value(2)));
        if (displayDialog) {
            // Says what the file is: a user who picked an OpenVPN file learns why, not just no.
            QFUtilities::displayAlertWithTitle(
                QFLocalizedStrings::text(QStringLiteral("The Connection Could Not Be Imported")),
                QFLocalizedStrings::textFilling(
                    QStringLiteral("IMPORTWRONGKIND"),
                    {ConnectionProfileText::kindNameForType(result->value(2))}));
        }
    }
    return imported;
}

std::optional<QStringList> ConnectionFileOpener::import(const QString& path, bool displayDialog,
                                                        bool confined) {
    ConnectionImporter::Options options;
    options.alertOnError = displayDialog;
    options.confineReferencedFiles = confined;
    ConnectionImporter importer(*m_manager);
    auto result = importer.importConfigurationFile(path, options);
    // Only a profile that became a connection is in the user's list: one of another kind is read
    // but kept as nothing the user can use. Nothing of it stays either: the folders reserved for
    // it (and for the further profiles of its file) go, as far as nothing else was put in them.
    if (result && !m_manager->getConnectionById(result->value(0))) {
        const QStringList& made = importer.foldersMade();
        for (auto folder = made.crbegin(); folder != made.crend(); ++folder) {
            QDir().rmdir(*folder);
        }
    }
    return result;
}
