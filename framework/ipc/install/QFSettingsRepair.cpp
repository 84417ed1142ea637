/*
 * Merges a shipped settings dictionary into the installed one and decides first whether the
 * installed one may be believed. `repair` reads the shipped file, then installs it whole when
 * nothing is there; otherwise `repairAttributes` checks owner, group and mode on an open
 * descriptor and either corrects them or has `setAside` move the file away. Only a file that
 * passed this is read, merged and, if the merge changed something, rewritten through
 * `QFRootFileReplace`.
 */
#include "framework/ipc/install/QFSettingsRepair.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "framework/ipc/install/QFRootFileReplace.h"
#include "framework/platform/files/QFRegularFileReader.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSubsystem = QStringLiteral("helper-tools");
const QString kVersionKey = QStringLiteral("Version");

QFError settingsError(const QString& message) {
    return QFError{QStringLiteral("install"), 0, message};
}

/// The dictionary of the settings file at `path`.
QFResult<QVariantMap> readDictionary(const QString& path) {
    const QFResult<QByteArray> bytes =
        QFRegularFileReader::readRegularFile(path, QFSettingsRepair::kMaxSettingsSize);
    if (!bytes) {
        return bytes.error();
    }
    // Parser messages get the path put in front, so that the shipped and the installed file can be
    // told apart in an error.
    const QFResult<QVariant> parsed = QFPropertyList::parse(bytes.value());
    if (!parsed) {
        return settingsError(QStringLiteral("%1: %2").arg(path, parsed.error().message));
    }
    // Without this check `toMap` would turn an array or a string into an empty map, and the merge
    // would take every shipped key as missing.
    if (parsed.value().typeId() != QMetaType::QVariantMap) {
        return settingsError(QStringLiteral("%1: not a dictionary").arg(path));
    }
    return parsed.value().toMap();
}

QString octal(mode_t mode) {
    // The mask drops the file type bits: 0100644 becomes "0644", 04755 becomes "04755", and 0 is
    // padded to "0000".
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

/// Keeps the file `name` out of use, root's alone, as "<name>.untrusted" beside it.
QFStatus setAside(int folder, const QString& path, const QString& name, int file) {
    // A file set aside earlier under this name is replaced by the rename, so one such copy is kept
    // at a time.
    const QByteArray aside =
        QFile::encodeName(name + QLatin1String(QFSettingsRepair::kUntrustedSuffix));
    if (::fchown(file, 0, 0) != 0 || ::fchmod(file, 0600) != 0 ||
        ::renameat(folder, QFile::encodeName(name).constData(), folder, aside.constData()) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("set aside ") + path);
    }
    return {};
}

/// Owner 0:0 and `mode` on the regular file `name` itself; what was put right goes to the log.
/// Untrusted values are set aside instead (the error says so, `setAside` is then true).
QFStatus repairAttributes(int folder, const QString& path, const QString& name, mode_t mode,
                          bool othersCouldWrite, bool* setAsideDone) {
    // Opened anew after the caller's look at the name, which may stand for something else by now.
    // The type, owner and mode are therefore read again from this descriptor, and the corrections
    // act on it too.
    const QFFileDescriptor file(::openat(folder, QFile::encodeName(name).constData(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
    }
    if (!S_ISREG(status.st_mode)) {
        return settingsError(QStringLiteral("%1 is not a regular file").arg(path));
    }
    const QString found = QStringLiteral("owner %1:%2, mode %3")
                              .arg(status.st_uid)
                              .arg(status.st_gid)
                              .arg(octal(status.st_mode));
    // A file with flawless attributes is still set aside if its folder was open to others, since
    // they could have put it there under this name.
    if (othersCouldWrite ||
        QFSettingsRepair::othersMayWrite(status.st_uid, status.st_gid, status.st_mode)) {
        if (const QFStatus aside = setAside(folder, path, name, file.get()); aside.failed()) {
            return aside;
        }
        *setAsideDone = true;
        return settingsError(
            QStringLiteral("%1 could be written by others than root (%2%3), so its values are "
                           "not taken for the administrator's: kept as %1%4 for a look, the "
                           "shipped settings installed in its place")
                .arg(path, found,
                     othersCouldWrite ? QStringLiteral(", in a folder others could write")
                                      : QString(),
                     QLatin1String(QFSettingsRepair::kUntrustedSuffix)));
    }
    // `othersMayWrite` has already turned away any owner but root, so what gets here with a
    // difference is the group. A file of 0:20 with mode 0644 is such a case: its group cannot
    // write, so its values are kept.
    if (status.st_uid != 0 || status.st_gid != 0) {
        if (::fchown(file.get(), 0, 0) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("give %1 to root").arg(path));
        }
    }
    // The group is asked for as well because the chown above may have changed the mode since
    // `status` was read, and so that a corrected group is logged even when the mode was right.
    if ((status.st_mode & 07777) != mode || status.st_gid != 0) {
        // After the owner: a change of owner may clear bits of the mode.
        if (::fchmod(file.get(), mode) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("set the mode of ") + path);
        }
        QFLog::notice(
            kSubsystem,
            QStringLiteral("%1: %2 put right to owner 0:0, mode %3").arg(path, found, octal(mode)));
    }
    return {};
}

} // namespace

bool QFSettingsRepair::othersMayWrite(uid_t owner, gid_t group, mode_t mode) {
    // An owner other than root counts whatever the mode says, since an owner can change the mode.
    // Group write counts only for a group other than 0: 0:0 with 0664 gives false, 0:20 with 0664
    // gives true, 0:20 with 0644 gives false.
    return owner != 0 || (mode & S_IWOTH) != 0 || (group != 0 && (mode & S_IWGRP) != 0);
}

QVariantMap QFSettingsRepair::merged(const QVariantMap& installed, const QVariantMap& shipped) {
    // Installed {A: 1, Version: 3} and shipped {A: 2, B: 5, Version: 4} give {A: 1, B: 5, Version:
    // 4}. If nothing shipped has the key "Version", the installed one stays.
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
    // Read before anything is changed, so a shipped file that cannot be used leaves the installed
    // one wholly untouched, its owner and mode included.
    const QFResult<QVariantMap> shippedValues = readDictionary(shipped);
    if (!shippedValues) {
        return shippedValues.error();
    }
    struct stat found {};
    if (::fstatat(folder, QFile::encodeName(name).constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT means that the file is missing. Taking another error for that would install
        // the shipped file over settings that are there.
        if (errno != ENOENT) {
            return QFError::fromErrno(errno, QStringLiteral("stat ") + path);
        }
        if (const auto failure = QFRootFileReplace::replace(folder, name, shipped, mode)) {
            return *failure;
        }
        QFLog::notice(kSubsystem, QStringLiteral("%1: installed").arg(path));
        return {};
    }
    if (!S_ISREG(found.st_mode)) {
        return settingsError(
            QStringLiteral("%1 is not a regular file (a link or a folder stands in its place)")
                .arg(path));
    }
    bool setAsideDone = false;
    if (const QFStatus repaired =
            repairAttributes(folder, path, name, mode, othersCouldWrite, &setAsideDone);
        repaired.failed()) {
        // The name is free once the file was set aside, so the shipped settings go in, yet the
        // error is still returned to tell the caller. If this install fails too, its error is
        // returned instead and the name stays empty, which a later repair treats as missing.
        if (setAsideDone) {
            if (const auto failure = QFRootFileReplace::replace(folder, name, shipped, mode)) {
                return *failure;
            }
        }
        return repaired;
    }
    const QFResult<QVariantMap> installed = readDictionary(path);
    if (!installed) {
        return installed.error();
    }
    const QVariantMap values = merged(installed.value(), shippedValues.value());
    // Nothing to add and the same "Version": the file is not rewritten, so repeated installs leave
    // its content and format alone.
    if (values == installed.value()) {
        return {};
    }
    const QFResult<QByteArray> bytes =
        QFPropertyList::serialize(values, QFPropertyList::Format::XML);
    if (!bytes) {
        return bytes.error();
    }
    if (const auto failure =
            QFRootFileReplace::replaceWithBytes(folder, name, bytes.value(), mode)) {
        return *failure;
    }
    // Lists keys that were absent before. A "Version" that merely changed is not among them; the
    // message names it separately.
    QStringList added;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!installed.value().contains(it.key())) {
            added.append(it.key());
        }
    }
    QFLog::notice(
        kSubsystem,
        QStringLiteral("%1: Version %2 taken from the shipped settings, keys added: %3; "
                       "every value written before kept")
            .arg(path, values.value(kVersionKey).toString(),
                 added.isEmpty() ? QStringLiteral("none") : added.join(QStringLiteral(", "))));
    return {};
}
