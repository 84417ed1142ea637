/** @brief The seal of signed code: the SHA-256 of every sealed file, links sealed as their text. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <stop_token>

/// One sealed item: a regular file by the SHA-256 of its bytes, or a symbolic link by its
/// destination text (never followed, so retargeting a link breaks the seal).
struct QFSealedItem {
    enum class Kind { File, SymbolicLink };

    Kind kind = Kind::File;
    QByteArray sha256;  ///< File: the 32-byte digest
    QString linkTarget; ///< SymbolicLink: the link's own text, unresolved

    static QFSealedItem file(QByteArray sha256) { return {Kind::File, std::move(sha256), {}}; }
    static QFSealedItem link(QString target) { return {Kind::SymbolicLink, {}, std::move(target)}; }
    bool operator==(const QFSealedItem&) const = default;
};

/// Computes seals from the file system. Reading never follows a symbolic link; folders are walked
/// through descriptors (openat), so a link cannot lead the walk outside the sealed folder.
/// Thread-safe: pure functions over the file system.
class QFCodeSeal {
public:
    /// Sealed items by relative path ("Contents/Resources/x", '/'-separated).
    using Items = QMap<QString, QFSealedItem>;

    /// Most items a seal may hold: bounds what reading a signature or walking a folder allocates.
    static constexpr int kMaxSealedItems = 20000;
    /// Deepest folder nesting walked.
    static constexpr int kMaxFolderDepth = 64;

    /// SHA-256 of the whole content of the regular file open on `fd`, read with pread from offset
    /// 0 (the descriptor's own offset is left alone). Fails for anything but a regular file, and
    /// (ECANCELED) as soon as `stop` is requested.
    static QFResult<QByteArray> sha256OfDescriptor(int fd, std::stop_token stop = {});
    /// SHA-256 of the regular file at `path`; a symbolic link there is refused, not followed.
    static QFResult<QByteArray> sha256OfFile(const QString& path);
    /// Seals every regular file and symbolic link below `folder`, except the one at
    /// `excludedRelativePath` (the signature file itself). Refuses other file types, names that
    /// are not UTF-8, more than kMaxSealedItems items and nesting deeper than kMaxFolderDepth.
    static QFResult<Items> sealFolder(const QString& folder, const QString& excludedRelativePath);

    /// A relative path a seal may name: non-empty '/'-separated parts, none "." or "..", no NUL.
    static bool isValidRelativePath(const QString& path);
    /// The first relative path whose item differs between `expected` and `found` (missing on
    /// either side or different), or an empty string when they are the same.
    static QString firstDifference(const Items& expected, const Items& found);
};
