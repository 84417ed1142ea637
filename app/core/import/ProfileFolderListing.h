/** @brief What a folder import meets in one folder: profile files, bundles, profile folders and
 *  plain sub-folders, in name order (letter case ignored). */
#pragma once

#include <QList>
#include <QString>

/// Shared by every import that walks a folder of profiles (an update package, a preconfigured
/// bundle). Names beginning with "." are left out, and so are links: a walk never leaves the
/// folder it was given and never loops. A folder named "*.tolv" is a connection bundle: one
/// profile ("config.conf") with the files it refers to beside it, never a folder of profiles, so
/// nothing else inside it is imported. A listing that fails is empty.
///
/// Thread contract: stateless; any thread.
class ProfileFolderListing {
public:
    enum class Kind {
        ProfileFile,   ///< a file ending in ".conf" or ".ovpn"
        Bundle,        ///< a "*.tolv" folder: its "config.conf" is the profile
        ProfileFolder, ///< a sub-folder holding a "config.conf": its profiles join this level
        Folder,        ///< any other sub-folder: a folder of its own in the tree
    };
    struct Entry {
        Kind kind;
        QString name;
        QString path;
        /// The profile file a ProfileFile or Bundle entry stands for; empty when it is not a
        /// regular file (a bundle without its profile imports nothing).
        QString profile() const;
    };

    /// The entries of `folder` that an import takes, in name order ignoring letter case; other
    /// files are left out.
    static QList<Entry> list(const QString& folder);
    /// Whether `folder` or any folder below it holds a profile file or a bundle with its profile.
    static bool holdsProfiles(const QString& folder);
};
