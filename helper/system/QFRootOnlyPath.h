/** @brief Whether nobody but root can have put a file where it lies. */
#pragma once

#include <QString>

/// Stateless; any thread.
class QFRootOnlyPath {
public:
    enum class StickyFolders {
        Refused,
        /// A folder of root's with the sticky bit (as /tmp) may be writable by everyone: nobody but
        /// root may rename or remove root's entries in it, and the next step must be root's.
        Allowed,
    };

    /// True when the item at the absolute `path` and every folder above it, from "/" down, is a
    /// regular file or a folder owned by user 0 that no one else may write: no write permission
    /// for others, and none for a group other than group 0 (but see `sticky`). Nothing is
    /// followed: a symbolic link at any step makes the answer false.
    static bool isRootOnly(const QString& path, StickyFolders sticky = StickyFolders::Refused);
};
