/** @brief Copies a folder tree, as root, into a fresh folder that one user alone owns. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <sys/types.h>

/// Stateless; safe from any thread.
///
/// The copy is made so that nobody but root can reach it while it is being made, and only its
/// owner afterwards:
/// - the new folder is made with mkdir, never reused: an existing path of that name fails;
/// - folders get mode 0700 and files 0600, each owned by the given user and group; the new folder
///   itself is handed over last, after everything inside it is complete;
/// - symbolic links inside the source are copied as links with the same target text, never
///   followed: nothing outside the source tree is read as root;
/// - FIFOs, sockets and devices are skipped (never opened);
/// - every item is reached through the descriptor of its folder, never by a path that could be
///   swapped meanwhile;
/// - when the copy fails, whatever part of it was made is removed again.
class QFPrivateTreeCopy {
public:
    struct Owner {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    /// Folders deeper than this below the source fail the copy.
    static constexpr int kMaxDepth = 64;

    /// Copies the folder `source` (a final symbolic link is not followed) to the new folder
    /// `name` in `parentFolder`; the new folder's path, or the error that stopped the copy.
    static QFResult<QString> copyFolder(const QString& source, const QString& parentFolder,
                                        const QString& name, Owner owner);
};
