/*
 * Copies a folder tree into a new private folder and, in a second pass, gives the copy to root and
 * refuses what it may not hold. Each pass is a pair of functions that call each other, one for a
 * folder's contents and one for a single item, going down through open descriptors and stopping at
 * the first failure. The copy carries links over unjudged, so lockDown must succeed on the result
 * before it is used; by then every link's target has been copied too.
 */
#include "framework/ipc/install/QFBundleTree.h"

#include "framework/codesign/QFCodeSignature.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/files/QFDescriptorCopy.h"
#include "framework/platform/files/QFFolderEntries.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Failure = QFBundleTree::Failure;
constexpr mode_t kPrivateMode = 0700;
// With these flags an open fails on a link or a non-folder, so a folder swapped for a link after
// its fstatat is not followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno, so it must run before any call that could change it. Callers that refuse because of
// a limit set errno themselves first (EFBIG, ELOOP).
Failure failed(const QString& operation, const QByteArray& name) {
    return {Failure::Kind::CopyFailed,
            QFError::fromErrno(errno, operation + QLatin1Char(' ') + QFile::decodeName(name))};
}

// For refusals decided here rather than by a failed system call, hence the fixed EPERM; `what`
// must hold %1 for the name.
Failure unsafe(const QString& what, const QByteArray& name) {
    return {Failure::Kind::Unsafe,
            QFError{QStringLiteral("bundle"), EPERM, what.arg(QFile::decodeName(name))}};
}

bool isSpecial(mode_t mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode);
}

// One object is passed by reference through the whole recursion, so the byte and entry caps apply
// to the entire tree and not to each folder.
struct CopyState {
    const QFBundleTree::Limits& limits;
    qint64 bytes = 0;
    int entries = 0;
};

std::optional<Failure> copyBytes(int from, int to, const QByteArray& name, CopyState& state) {
    const QFStatus copied = QFDescriptorCopy::copyAll(from, to, name, [&](qint64 got) -> QFStatus {
        // Counted as read, not as stat said: a file that grows while copied still hits the cap.
        state.bytes += got;
        // A total exactly at the cap passes; one byte more fails with EFBIG.
        if (state.bytes > state.limits.maxTotalBytes) {
            errno = EFBIG;
            return failed(QStringLiteral("copy (bundle too large)"), name).error;
        }
        return {};
    });
    if (copied.failed()) {
        return Failure{Failure::Kind::CopyFailed, copied.error()};
    }
    return std::nullopt;
}

std::optional<Failure> copyContents(int source, int target, int depth, CopyState& state);

std::optional<Failure> copyEntry(int source, int target, const QByteArray& name, int depth,
                                 CopyState& state) {
    // Folders and links count as well as files. With a cap of 20000, item 20000 is copied and item
    // 20001 fails before it is even looked at.
    if (++state.entries > state.limits.maxEntries) {
        errno = EFBIG;
        return failed(QStringLiteral("copy (too many entries)"), name);
    }
    struct stat status {};
    if (::fstatat(source, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(QStringLiteral("stat"), name);
    }
    if (isSpecial(status.st_mode)) {
        return unsafe(QStringLiteral("%1 is neither a file, a folder nor a link"), name);
    }
    if (S_ISLNK(status.st_mode)) {
        const QFResult<QByteArray> text = QFFolderEntries::linkText(source, name);
        if (!text) {
            return Failure{Failure::Kind::CopyFailed, text.error()};
        }
        // The text is copied as it stands, even when it points outside; lockDown refuses such a
        // link later.
        if (::symlinkat(text.value().constData(), target, name.constData()) != 0) {
            return failed(QStringLiteral("create link"), name);
        }
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        // Items directly in the source have depth 0, so with a limit of 64 a folder found at depth
        // 63 is still entered and one at depth 64 fails. Each level keeps two descriptors open
        // during the recursion, so the limit bounds those too.
        if (depth >= state.limits.maxDepth) {
            errno = ELOOP;
            return failed(QStringLiteral("copy (folders nested too deep)"), name);
        }
        const QFFileDescriptor from(::openat(source, name.constData(), kFolderFlags));
        if (!from.isValid()) {
            return failed(QStringLiteral("open"), name);
        }
        if (::mkdirat(target, name.constData(), kPrivateMode) != 0) {
            return failed(QStringLiteral("create folder"), name);
        }
        const QFFileDescriptor to(::openat(target, name.constData(), kFolderFlags));
        if (!to.isValid()) {
            return failed(QStringLiteral("open"), name);
        }
        return copyContents(from.get(), to.get(), depth + 1, state);
    }
    // O_NONBLOCK: an item swapped for a FIFO after the stat must not block the open.
    const QFFileDescriptor from(::openat(
        source, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!from.isValid() || ::fstat(from.get(), &opened) != 0) {
        return failed(QStringLiteral("open"), name);
    }
    // The type of the opened file decides, not the earlier fstatat, because the name may have come
    // to mean another item in between.
    if (!S_ISREG(opened.st_mode)) {
        return unsafe(QStringLiteral("%1 changed while it was copied"), name);
    }
    // O_EXCL makes an existing item of that name an error instead of overwriting it. The umask may
    // take bits from the mode here; lockDown sets it exactly.
    const QFFileDescriptor to(::openat(target, name.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                       kPrivateMode));
    if (!to.isValid()) {
        return failed(QStringLiteral("create"), name);
    }
    return copyBytes(from.get(), to.get(), name, state);
}

std::optional<Failure> copyContents(int source, int target, int depth, CopyState& state) {
    const QFResult<QList<QByteArray>> names = QFFolderEntries::namesInFolder(source);
    if (!names) {
        return Failure{Failure::Kind::CopyFailed, names.error()};
    }
    for (const QByteArray& name : names.value()) {
        if (auto failure = copyEntry(source, target, name, depth, state)) {
            return failure;
        }
    }
    return std::nullopt;
}

/// Whether the link at `relativePath` below the open root resolves, following every link on the
/// way, to an existing item without ever leaving the root.
bool resolvesBeneath(int root, const QByteArray& relativePath) {
    // O_NOFOLLOW is left out because the link itself must be followed, and O_PATH finds the item
    // without opening it for reading. For a link at Contents/a, the text "../x" resolves to x in
    // the root, while "../../x" climbs above the root and fails. If the kernel lacks openat2, the
    // call fails and the link counts as unresolved.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const QFFileDescriptor resolved(
        int(::syscall(SYS_openat2, root, relativePath.constData(), &how, sizeof how)));
    return resolved.isValid();
}

// Stays the same through the walk: links are resolved from the root, however deep the folder that
// holds them.
struct LockDownWalk {
    int root;
    int maxDepth;
};

std::optional<Failure> lockDownContents(const LockDownWalk& walk, int folder,
                                        const QByteArray& prefix, int depth);

// `name` is used for calls relative to `folder`; `relativePath`, the same item seen from the root,
// serves the messages and the link check.
std::optional<Failure> lockDownEntry(const LockDownWalk& walk, int folder, const QByteArray& name,
                                     const QByteArray& relativePath, int depth) {
    struct stat status {};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed(QStringLiteral("stat"), relativePath);
    }
    if (isSpecial(status.st_mode)) {
        return unsafe(QStringLiteral("%1 is neither a file, a folder nor a link"), relativePath);
    }
    if (S_ISLNK(status.st_mode)) {
        const QFResult<QByteArray> text = QFFolderEntries::linkText(folder, name);
        if (!text) {
            return Failure{Failure::Kind::Unsafe, text.error()};
        }
        // The kernel takes "~" for an ordinary character, so resolving alone would accept a link
        // to a folder really named that way; the text is therefore checked as well.
        if (text.value().isEmpty() || text.value().startsWith('/') ||
            text.value().startsWith('~') || !resolvesBeneath(walk.root, relativePath)) {
            return unsafe(QStringLiteral("the link %1 leads outside the bundle"), relativePath);
        }
        // Without AT_SYMLINK_NOFOLLOW this would change the owner of the link's target instead of
        // the link.
        if (::fchownat(folder, name.constData(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) {
            return failed(QStringLiteral("chown"), relativePath);
        }
        return std::nullopt;
    }
    const int flags =
        S_ISDIR(status.st_mode) ? kFolderFlags : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const QFFileDescriptor item(::openat(folder, name.constData(), flags));
    if (!item.isValid()) {
        return failed(QStringLiteral("open"), relativePath);
    }
    // Done before a folder's contents are listed: once it is root's with mode 0700, its former
    // unprivileged owner can no longer add or swap entries while the walk is below it. Setting the
    // whole mode also drops set-user-ID, set-group-ID and sticky bits.
    if (::fchown(item.get(), 0, 0) != 0 || ::fchmod(item.get(), kPrivateMode) != 0) {
        return failed(QStringLiteral("lock down"), relativePath);
    }
    if (S_ISDIR(status.st_mode)) {
        // Depth is counted as in the copy, so a tree copied under some limit is not too deep here
        // under the same one.
        if (depth >= walk.maxDepth) {
            errno = ELOOP;
            return failed(QStringLiteral("lock down (folders nested too deep)"), relativePath);
        }
        // The slash builds the path from the root: "Contents" becomes the prefix "Contents/", and
        // its item "Contents/Info.plist".
        return lockDownContents(walk, item.get(), relativePath + '/', depth + 1);
    }
    return std::nullopt;
}

std::optional<Failure> lockDownContents(const LockDownWalk& walk, int folder,
                                        const QByteArray& prefix, int depth) {
    const QFResult<QList<QByteArray>> names = QFFolderEntries::namesInFolder(folder);
    if (!names) {
        return Failure{Failure::Kind::Unsafe, names.error()};
    }
    for (const QByteArray& name : names.value()) {
        if (auto failure = lockDownEntry(walk, folder, name, prefix + name, depth)) {
            return failure;
        }
    }
    return std::nullopt;
}

// A link in the last place gives false even when it points to a regular file, and so does any stat
// failure.
bool isRegularBelow(int folder, const char* relativePath) {
    struct stat status {};
    return ::fstatat(folder, relativePath, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

} // namespace

bool QFBundleTree::isApplicationFolder(const QString& folder) {
    const QFFileDescriptor root(::open(QFile::encodeName(folder).constData(), kFolderFlags));
    // fstatat does not follow the last component; a linked "Contents" is caught by the lock-down.
    return root.isValid() && isRegularBelow(root.get(), kInfoPlistPath) &&
           isRegularBelow(root.get(), QFCodeSignature::kBundleSignaturePath);
}

std::optional<QFBundleTree::Failure> QFBundleTree::copyFolder(const QString& source,
                                                              const QString& parentFolder,
                                                              const QString& name,
                                                              const Limits& limits) {
    const QByteArray sourcePath = QFile::encodeName(source);
    const QFFileDescriptor from(::open(sourcePath.constData(), kFolderFlags));
    if (!from.isValid()) {
        return failed(QStringLiteral("open"), sourcePath);
    }
    const QByteArray parentPath = QFile::encodeName(parentFolder);
    const QFFileDescriptor parent(::open(parentPath.constData(), kFolderFlags));
    if (!parent.isValid()) {
        return failed(QStringLiteral("open"), parentPath);
    }
    const QByteArray targetName = QFile::encodeName(name);
    // Fails when the name already exists, so a copy never merges into an older folder.
    if (::mkdirat(parent.get(), targetName.constData(), kPrivateMode) != 0) {
        return failed(QStringLiteral("create folder"), targetName);
    }
    const QFFileDescriptor to(::openat(parent.get(), targetName.constData(), kFolderFlags));
    if (!to.isValid()) {
        return failed(QStringLiteral("open"), targetName);
    }
    // The counters start at zero for each copy, and the source folder itself is not counted as an
    // entry. `limits` is held by reference, which is enough because the walk ends before this call
    // returns.
    CopyState state{limits};
    return copyContents(from.get(), to.get(), 0, state);
}

std::optional<QFBundleTree::Failure> QFBundleTree::lockDown(const QString& root, int maxDepth) {
    const QByteArray rootPath = QFile::encodeName(root);
    // O_NOFOLLOW with O_DIRECTORY: a root that is itself a link, or no folder, fails here.
    const QFFileDescriptor folder(::open(rootPath.constData(), kFolderFlags));
    if (!folder.isValid()) {
        return unsafe(QStringLiteral("%1 is not a folder"), rootPath);
    }
    if (::fchown(folder.get(), 0, 0) != 0 || ::fchmod(folder.get(), kPrivateMode) != 0) {
        return failed(QStringLiteral("lock down"), rootPath);
    }
    // `folder` stays open in this frame until the walk ends, as every link check needs it. The
    // empty prefix keeps top-level paths free of a leading slash, which would make them absolute
    // and fail to resolve beneath the root.
    return lockDownContents(LockDownWalk{folder.get(), maxDepth}, folder.get(), QByteArray(), 0);
}
