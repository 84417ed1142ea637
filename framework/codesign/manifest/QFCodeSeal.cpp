/*
 * Computes and compares the seals of signed code. A folder is opened once and then walked
 * recursively through descriptors; each entry becomes a link item holding its text or a file item
 * holding the digest of its bytes, keyed by its path relative to the root. The first failure ends
 * the walk and no partial seal is returned. The comparison relies on QMap keeping its keys sorted,
 * which lets it go through two seals side by side.
 */
#include "framework/codesign/manifest/QFCodeSeal.h"

#include "framework/core/QFFileDescriptor.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DirFree {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirFree>;

QFError sealError(const QString& message) {
    return QFError{QStringLiteral("codesign"), 0, message};
}

// The name as a Unicode path part; names that do not survive the round trip are refused so two
// different names can never meet under one key.
std::optional<QString> decodedName(const char* name) {
    const QByteArray raw(name);
    const QString decoded = QString::fromUtf8(raw);
    if (decoded.toUtf8() != raw) {
        return std::nullopt;
    }
    return decoded;
}

// Reads a link's text relative to the open folder. The text must survive the same UTF-8 round trip
// as a file name, so that two different destinations cannot be sealed as equal text.
QFResult<QString> readLinkAt(int folderFd, const char* name, const QString& relative) {
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folderFd, name, buffer.data(), buffer.size());
    if (length < 0) {
        return QFError::fromErrno(errno, QStringLiteral("read link ") + relative);
    }
    // readlinkat cuts long text silently, so a completely filled buffer may hold only part of it.
    // With a PATH_MAX of 4096 the longest accepted text is 4095 bytes.
    if (length >= buffer.size()) {
        return sealError(QStringLiteral("read link ") + relative + QStringLiteral(": too long"));
    }
    // readlinkat writes no terminator; truncate sets one, which decodedName needs because it reads
    // a C string.
    buffer.truncate(length);
    const auto target = decodedName(buffer.constData());
    if (!target || buffer.contains('\0')) {
        return sealError(QStringLiteral("read link ") + relative + QStringLiteral(": not UTF-8"));
    }
    return *target;
}

// Collects the items of one folder tree. walk lists a folder and calls visit for each entry; visit
// calls walk again for a subfolder. An instance serves one walk, since items keeps growing and its
// count is checked against the limit for the whole tree.
class FolderWalk {
public:
    explicit FolderWalk(QString excluded) : m_excluded(std::move(excluded)) {}

    // The prefix is the folder's path relative to the root, empty for the root itself, which has
    // depth 0. A folder at depth 64 is still listed, one at 65 is refused. The copied descriptor
    // shares its read position with folderFd, so a second walk over the same descriptor would not
    // start at the beginning.
    QFStatus walk(int folderFd, const QString& prefix, int depth) {
        if (depth > QFCodeSeal::kMaxFolderDepth) {
            return sealError(QStringLiteral("seal folder: nested too deeply at ") + prefix);
        }
        // fdopendir takes the descriptor over; dup keeps the caller's own.
        const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
        if (listFd < 0) {
            return QFError::fromErrno(errno, QStringLiteral("list folder ") + prefix);
        }
        DirPtr dir(::fdopendir(listFd));
        if (!dir) {
            // Saved first because close may change errno. The descriptor is closed by hand since
            // fdopendir takes it over only on success; after that closedir releases it.
            const int error = errno;
            ::close(listFd);
            return QFError::fromErrno(error, QStringLiteral("list folder ") + prefix);
        }
        while (true) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It must be cleared before each call, as visiting the last entry may have left
            // a value in it.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return QFError::fromErrno(errno, QStringLiteral("list folder ") + prefix);
                }
                return {};
            }
            if (qstrcmp(entry->d_name, ".") == 0 || qstrcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (const QFStatus status = visit(folderFd, entry->d_name, prefix, depth);
                status.failed()) {
                return status;
            }
        }
    }

    QFCodeSeal::Items items;

private:
    QFStatus visit(int folderFd, const char* name, const QString& prefix, int depth) {
        const auto decoded = decodedName(name);
        if (!decoded) {
            return sealError(QStringLiteral("seal folder: a name in ") +
                             (prefix.isEmpty() ? QStringLiteral(".") : prefix) +
                             QStringLiteral(" is not UTF-8"));
        }
        const QString relative = prefix.isEmpty() ? *decoded : prefix + QLatin1Char('/') + *decoded;
        // Compares the whole relative path, so an entry of the same name in another folder is
        // still sealed. If the path names a folder, everything below it is left out.
        if (relative == m_excluded) {
            return {};
        }
        struct stat status {};
        if (::fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return QFError::fromErrno(errno, QStringLiteral("stat ") + relative);
        }
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW and O_DIRECTORY repeat the type check at opening time: an entry replaced
            // by a link since the stat makes the open fail.
            QFFileDescriptor child(
                ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.isValid()) {
                return QFError::fromErrno(errno, QStringLiteral("open folder ") + relative);
            }
            // The child stays open while its subtree is walked, and walk adds a copy for listing,
            // so each level holds two descriptors. The depth limit bounds their number.
            return walk(child.get(), relative, depth + 1);
        }
        // Stands before the link is read or the file hashed, so the item past the limit costs
        // neither. Folders have already returned above and do not count; an empty folder leaves no
        // trace in the seal.
        if (items.size() >= QFCodeSeal::kMaxSealedItems) {
            return sealError(
                QStringLiteral("seal folder: more than %1 items").arg(QFCodeSeal::kMaxSealedItems));
        }
        if (S_ISLNK(status.st_mode)) {
            auto target = readLinkAt(folderFd, name, relative);
            if (!target) {
                return target.error();
            }
            items.insert(relative, QFSealedItem::link(std::move(target).value()));
            return {};
        }
        if (!S_ISREG(status.st_mode)) {
            return sealError(QStringLiteral("seal folder: ") + relative +
                             QStringLiteral(" is neither a file, a folder nor a link"));
        }
        QFFileDescriptor file(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.isValid()) {
            return QFError::fromErrno(errno, QStringLiteral("open ") + relative);
        }
        // Hashes through the open descriptor, whose type is checked again there, so the earlier
        // stat by name is not relied on.
        auto digest = QFCodeSeal::sha256OfDescriptor(file.get());
        if (!digest) {
            return digest.error();
        }
        items.insert(relative, QFSealedItem::file(std::move(digest).value()));
        return {};
    }

    const QString m_excluded;
};

} // namespace

// Reads chunks of 64 KiB until pread reports the end. A file of 100000 bytes can arrive as 65536,
// then 34464, then 0; an empty file goes straight to the final step and gets the digest of no
// bytes.
QFResult<QByteArray> QFCodeSeal::sha256OfDescriptor(int fd, std::stop_token stop) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat code file"));
    }
    if (!S_ISREG(status.st_mode)) {
        return sealError(QStringLiteral("hash code file: not a regular file"));
    }
    // OpenSSL's digest uses the processor's SHA instructions: a large program is hashed several
    // times faster than by a portable implementation.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        return sealError(QStringLiteral("hash code file: no SHA-256 digest"));
    }
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    off_t offset = 0;
    while (true) {
        // Asked before every read, including a retry after EINTR, so a stop waits for at most one
        // chunk.
        if (stop.stop_requested()) {
            return QFError{QStringLiteral("codesign"), ECANCELED,
                           QStringLiteral("hash code file: stopped")};
        }
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return QFError::fromErrno(errno, QStringLiteral("read code file"));
        }
        if (got == 0) {
            // The buffer has room for OpenSSL's largest digest and is cut to the length actually
            // written, 32 bytes for SHA-256.
            QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
            unsigned int length = 0;
            if (EVP_DigestFinal_ex(hash.get(), reinterpret_cast<unsigned char*>(digest.data()),
                                   &length) != 1) {
                return sealError(QStringLiteral("hash code file: digest failed"));
            }
            digest.truncate(static_cast<qsizetype>(length));
            return digest;
        }
        if (EVP_DigestUpdate(hash.get(), chunk.constData(), static_cast<size_t>(got)) != 1) {
            return sealError(QStringLiteral("hash code file: digest failed"));
        }
        // Advances by what was read, not by the chunk size, so a short read loses nothing.
        offset += got;
    }
}

QFResult<QByteArray> QFCodeSeal::sha256OfFile(const QString& path) {
    QFFileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + path);
    }
    return sha256OfDescriptor(file.get());
}

QFResult<QFCodeSeal::Items> QFCodeSeal::sealFolder(const QString& folder,
                                                   const QString& excludedRelativePath) {
    QFFileDescriptor root(::open(QFile::encodeName(folder).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open folder ") + folder);
    }
    FolderWalk walk(excludedRelativePath);
    if (const QFStatus status = walk.walk(root.get(), QString(), 0); status.failed()) {
        return status.error();
    }
    // items is a member, which a plain return would copy; the walk is finished, so its map can be
    // moved out.
    return std::move(walk.items);
}

bool QFCodeSeal::isValidRelativePath(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(0))) {
        return false;
    }
    // split keeps empty parts, so a leading, trailing or doubled slash is refused: "/a", "a/" and
    // "a//b" each give one.
    for (const QString& part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QStringLiteral(".") || part == QStringLiteral("..")) {
            return false;
        }
    }
    return true;
}

// Steps through both sorted maps together. With expected a, b, d and found a, c, d, the a items
// match if equal, then b sorts before c, so b is missing from found and is returned.
QString QFCodeSeal::firstDifference(const Items& expected, const Items& found) {
    auto e = expected.cbegin();
    auto f = found.cbegin();
    while (e != expected.cend() || f != found.cend()) {
        if (f == found.cend() || (e != expected.cend() && e.key() < f.key())) {
            return e.key();
        }
        if (e == expected.cend() || f.key() < e.key()) {
            return f.key();
        }
        // Both iterators are on the same path here, so only the kind, digest or link text can
        // differ.
        if (!(e.value() == f.value())) {
            return e.key();
        }
        ++e;
        ++f;
    }
    return {};
}
