/*
 * Looks a digest up under a key made from the file's fstat data and, on a miss, hashes the open
 * descriptor and stores the result under that key. The lock is not held while hashing, so threads
 * that miss together may hash the same file twice.
 */
#include "framework/ipc/admission/QFProgramDigestCache.h"

#include "framework/codesign/manifest/QFCodeSeal.h"

#include <cerrno>

QFProgramDigestCache::Key QFProgramDigestCache::keyOf(const struct stat& status) {
    return {status.st_dev,         status.st_ino,          status.st_size,
            status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
            status.st_ctim.tv_nsec};
}

QFResult<QByteArray> QFProgramDigestCache::sha256(int fd, std::stop_token stop) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("stat program"));
    }
    const Key key = keyOf(before);
    {
        std::scoped_lock lock(m_digestsLock);
        const auto cached = m_digests.find(key);
        if (cached != m_digests.end()) {
            return cached->second;
        }
    }
    QFResult<QByteArray> digest = QFCodeSeal::sha256OfDescriptor(fd, std::move(stop));
    struct stat after {};
    // Kept only when the file did not change while it was read.
    if (digest && ::fstat(fd, &after) == 0 && keyOf(after) == key) {
        std::scoped_lock lock(m_digestsLock);
        // At 64 entries the whole map is emptied before the store; a dropped digest only costs
        // hashing that file again.
        if (m_digests.size() >= kMaxEntries) {
            m_digests.clear();
        }
        m_digests[key] = digest.value();
    }
    return digest;
}
