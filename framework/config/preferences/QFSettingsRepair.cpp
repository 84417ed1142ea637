/*
 * Brings an installed settings file up to date with the shipped one while keeping the values
 * already written in it. The shipped file is read first, then the installed one is either set
 * aside and replaced, installed for the first time, rewritten or left alone. Reads, writes and
 * setting aside at the installed name go through QFRootOwnedFile, addressed by folder and name. An
 * error does not mean that nothing was written: some paths install or rewrite the file and still
 * report why its old values could not be used.
 */
#include "framework/config/preferences/QFSettingsRepair.h"

#include "framework/core/QFLog.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/platform/files/QFRegularFileReader.h"
#include "framework/platform/files/QFRootOwnedFile.h"

#include <QStringList>

#include <sys/stat.h>

namespace {

const QString kSubsystem = QStringLiteral("helper-tools");
const QString kVersionKey = QStringLiteral("Version");

// Errors made here share one domain and code 0, so only the message tells them apart.
QFError settingsError(const QString& message) {
    return QFError{QStringLiteral("install"), 0, message};
}

// Works on bytes already read; `path` only names the file in the message.
QFResult<QVariantMap> dictionaryOf(const QString& path, const QByteArray& bytes) {
    const QFResult<QVariant> parsed = QFPropertyList::parse(bytes);
    if (!parsed) {
        return settingsError(QStringLiteral("%1: %2").arg(path, parsed.error().message));
    }
    if (parsed.value().typeId() != QMetaType::QVariantMap) {
        return settingsError(QStringLiteral("%1: not a dictionary").arg(path));
    }
    return parsed.value().toMap();
}

QString octal(mode_t mode) {
    // The mask drops the file type bits: 0100644 prints as "0644", and 04755 keeps its special bit
    // as "04755".
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

/// Installs the shipped settings in place of what was set aside, and says why.
QFStatus replacedAfterSettingAside(int folder, const QString& path, const QString& name,
                                   const QByteArray& shipped, mode_t mode, const QString& why) {
    // Ends in an error even when the install succeeds, so that the caller learns the old values
    // are no longer in force.
    if (const QFStatus installed = QFRootOwnedFile::writeBytesAt(folder, name, shipped, mode);
        installed.failed()) {
        return installed;
    }
    return settingsError(
        QStringLiteral("%1: %2, so its values are not taken for the administrator's: kept as "
                       "%1%3 for a look, the shipped settings installed in its place")
            .arg(path, why, QLatin1String(QFRootOwnedFile::kUntrustedSuffix)));
}

} // namespace

// Merges top-level keys only; a nested dictionary is kept or added whole. Installed {A: true,
// Version: 1} with shipped {A: false, B: false, Version: 2} gives {A: true, B: false, Version: 2}.
// Keys the shipped file lacks stay.
QVariantMap QFSettingsRepair::merged(const QVariantMap& installed, const QVariantMap& shipped) {
    QVariantMap result = installed;
    for (auto it = shipped.cbegin(); it != shipped.cend(); ++it) {
        if (!result.contains(it.key()) || it.key() == kVersionKey) {
            result.insert(it.key(), it.value());
        }
    }
    return result;
}

QFStatus QFSettingsRepair::repair(int folder, const QString& folderPath, const QString& name,
                                  const QString& shipped, mode_t mode, bool othersCouldWrite) {
    const QString path = folderPath + QLatin1Char('/') + name;
    // Read and parsed before the installed name is touched, so an unusable shipped file leaves the
    // installed one as it was.
    const QFResult<QByteArray> shippedBytes =
        QFRegularFileReader::readRegularFile(shipped, kMaxSettingsSize);
    if (!shippedBytes) {
        return shippedBytes.error();
    }
    const QFResult<QVariantMap> shippedValues = dictionaryOf(shipped, shippedBytes.value());
    if (!shippedValues) {
        return shippedValues.error();
    }
    // In such a folder anyone could have put the file there, so it is set aside without its
    // content being considered. When there was nothing to set aside, the ordinary path below goes
    // on.
    if (othersCouldWrite) {
        const QString why = QStringLiteral("it was found in a folder others than root could write");
        const QFResult<bool> setAside =
            QFRootOwnedFile::setAsideAt(folder, name, path, why, kSubsystem);
        if (!setAside) {
            return setAside.error();
        }
        if (setAside.value()) {
            return replacedAfterSettingAside(folder, path, name, shippedBytes.value(), mode, why);
        }
    }
    const QFResult<QFRootOwnedFile::Found> found =
        QFRootOwnedFile::readAt(folder, name, path, kMaxSettingsSize, kSubsystem);
    if (!found) {
        return found.error();
    }
    // Tested before the absent content: a file set aside must end in an error, while a plain
    // absence is a first install and succeeds.
    if (!found.value().setAsideBecause.isEmpty()) {
        return replacedAfterSettingAside(folder, path, name, shippedBytes.value(), mode,
                                         found.value().setAsideBecause);
    }
    // The shipped bytes go in as they are, without being serialised again.
    if (!found.value().content) {
        if (const QFStatus installed =
                QFRootOwnedFile::writeBytesAt(folder, name, shippedBytes.value(), mode);
            installed.failed()) {
            return installed;
        }
        QFLog::notice(kSubsystem, QStringLiteral("%1: installed").arg(path));
        return {};
    }
    const QByteArray& installedBytes = *found.value().content;
    // A file that holds no dictionary keeps its bytes, but gets its owner and mode all the same.
    const QFResult<QVariantMap> installed = dictionaryOf(path, installedBytes);
    const struct stat& status = found.value().status;
    // `mode` may hold permission bits only; a file type bit in it would never match, and each run
    // would rewrite the file.
    const bool attributesRight =
        status.st_uid == 0 && status.st_gid == 0 && (status.st_mode & 07777) == mode;
    const QVariantMap values =
        installed ? merged(installed.value(), shippedValues.value()) : QVariantMap();
    // An installed file that did not parse gives false here, so the empty map above is never
    // written over it.
    const bool valuesChange = installed && values != installed.value();
    // Nothing to put right means no write, so a repeated run leaves the file alone. One that is
    // not a dictionary is still reported.
    if (attributesRight && !valuesChange) {
        return installed ? QFStatus() : QFStatus(installed.error());
    }
    // A new file in place of the one found: owner and mode set on that file itself would reach
    // every other name it might have by then.
    QByteArray bytes = installedBytes;
    // If only owner or mode is wrong, the old bytes are written back unchanged; changed values
    // turn the file into XML, whatever format it had.
    if (valuesChange) {
        QFResult<QByteArray> serialized =
            QFPropertyList::serialize(values, QFPropertyList::Format::XML);
        if (!serialized) {
            return serialized.error();
        }
        bytes = std::move(serialized).value();
    }
    if (const QFStatus written = QFRootOwnedFile::writeBytesAt(folder, name, bytes, mode);
        written.failed()) {
        return written;
    }
    if (!attributesRight) {
        QFLog::notice(kSubsystem, QStringLiteral("%1: owner %2:%3, mode %4 put right to owner 0:0, "
                                                 "mode %5")
                                      .arg(path)
                                      .arg(status.st_uid)
                                      .arg(status.st_gid)
                                      .arg(octal(status.st_mode), octal(mode)));
    }
    // Changed values imply that the installed file parsed, so its dictionary can be read here. If
    // only Version differed, the list stays empty and "none" is logged.
    if (valuesChange) {
        QStringList added;
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (!installed.value().contains(it.key())) {
                added.append(it.key());
            }
        }
        QFLog::notice(
            kSubsystem,
            QStringLiteral("%1: Version %2 taken from the shipped settings, keys added: "
                           "%3; every value written before kept")
                .arg(path, values.value(kVersionKey).toString(),
                     added.isEmpty() ? QStringLiteral("none") : added.join(QStringLiteral(", "))));
    }
    // Correcting owner and mode does not make a file without a dictionary usable, so its parse
    // error is returned even after a successful write.
    return installed ? QFStatus() : QFStatus(installed.error());
}
