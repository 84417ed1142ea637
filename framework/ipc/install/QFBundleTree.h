/** @brief Copies an application folder privately and locks the copy down, never leaving it. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <optional>

/// The file-system half of installing from an application folder ("bundle") that an unprivileged
/// user handed over: the copy is what gets checked and installed, so it must be exactly what was
/// read, reachable by root alone, and hold nothing that points outside itself.
///
/// Every item is reached through the descriptor of its folder with O_NOFOLLOW, never by a path
/// that could be swapped meanwhile. Stateless; safe from any thread.
class QFBundleTree {
public:
    /// Why a copy or a lock-down failed: the folder holds something unsafe (a FIFO, a device, a
    /// socket, a symbolic link that leaves it), or the copy itself could not be made (input
    /// error, too large, too many entries, too deep).
    struct Failure {
        enum class Kind { Unsafe, CopyFailed };
        Kind kind = Kind::CopyFailed;
        QFError error;
    };

    static constexpr int kMaxDepth = 64;

    /// Caps on what one copy may hold, so a request naming a huge tree fails early.
    struct Limits {
        qint64 maxTotalBytes = qint64(512) << 20;
        int maxEntries = 20000;
        int maxDepth = kMaxDepth;
    };

    static constexpr const char* kInfoPlistPath = "Contents/Info.plist";

    /// True when `folder` (a final symbolic link is not followed) looks like one of our
    /// application folders: a folder holding the bundle information and a bundle signature as
    /// regular files. Checked before anything is copied.
    static bool isApplicationFolder(const QString& folder);

    /// Copies the folder `source` (not following a final link) to the new folder `name` inside
    /// `parentFolder`: folders get mode 0700, files 0700 (the copied program must stay runnable
    /// by root), symbolic links are copied as their text. On failure what was made stays for the
    /// caller, who removes the private parent folder.
    static std::optional<Failure> copyFolder(const QString& source, const QString& parentFolder,
                                             const QString& name, const Limits& limits);

    /// Makes the folder `root` and every item below it owned by user 0 and group 0 with mode
    /// 0700 (a symbolic link gets only the owner: links have no mode on Linux). A symbolic link
    /// is refused when its text is empty, absolute or begins with "~", or when it does not
    /// resolve, for real and beneath `root` (openat2 RESOLVE_BENEATH), to an existing item.
    /// FIFOs, sockets and devices are refused. `root` itself must be a folder, not a link.
    static std::optional<Failure> lockDown(const QString& root, int maxDepth = kMaxDepth);
};
