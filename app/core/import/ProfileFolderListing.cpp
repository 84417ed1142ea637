/*
 * Sorts the contents of one folder into the kinds an import acts on, looking at one level only;
 * `holdsProfiles` goes deeper by listing each sub-folder in turn. Bundles are judged by their name
 * before their contents are looked at.
 */
#include "app/core/import/ProfileFolderListing.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kConfig = QStringLiteral("config.conf");

} // namespace

QString ProfileFolderListing::Entry::profile() const {
    const QString file = kind == Kind::Bundle ? path + QLatin1Char('/') + kConfig : path;
    const QFileInfo info(file);
    // A linked "config.conf" counts as no profile, in line with the listing, which skips links.
    return info.isFile() && !info.isSymLink() ? file : QString();
}

QList<ProfileFolderListing::Entry> ProfileFolderListing::list(const QString& folder) {
    QList<Entry> entries;
    const QFileInfoList found = QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                               QDir::Hidden | QDir::System,
                                                           QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : found) {
        const QString name = info.fileName();
        if (name.startsWith(QLatin1Char('.')) || info.isSymLink()) {
            continue;
        }
        const QString path = info.absoluteFilePath();
        if (info.isDir()) {
            Kind kind = Kind::Folder;
            // Tested first, so a bundle is not taken for a profile folder although it holds
            // "config.conf" too. Suffixes are compared with letter case: "a.CONF" is left out.
            if (info.suffix() == QStringLiteral("tolv")) {
                kind = Kind::Bundle;
            } else if (QFileInfo::exists(path + QLatin1Char('/') + kConfig)) {
                kind = Kind::ProfileFolder;
            }
            entries.append({kind, name, path});
        } else if (info.isFile() && (info.suffix() == QStringLiteral("conf") ||
                                     info.suffix() == QStringLiteral("ovpn"))) {
            entries.append({Kind::ProfileFile, name, path});
        }
    }
    return entries;
}

bool ProfileFolderListing::holdsProfiles(const QString& folder) {
    const QList<Entry> entries = list(folder);
    return std::any_of(entries.cbegin(), entries.cend(), [](const Entry& entry) {
        if (entry.kind == Kind::ProfileFile || entry.kind == Kind::Bundle) {
            return !entry.profile().isEmpty();
        }
        // Recursion ends because links are not listed. A profile folder is searched as well, where
        // its "config.conf" turns up as a profile file; if that is a link, it does not count.
        return holdsProfiles(entry.path);
    });
}
