/** @brief SHA-256 digests of program files, kept while the file is provably unchanged. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <stop_token>
#include <tuple>

/// Hashing a large client program takes a noticeable part of a second, which every connection
/// of the same program would pay again, so digests are kept per file. A digest is reused only while
/// device, inode, size, modification time and change time all match: any write to the file moves
/// its change time, which no unprivileged user can set back. Bounded: at most kMaxEntries files.
///
/// Thread contract: `sha256` may be called from several threads at once.
class QFProgramDigestCache {
public:
    static constexpr size_t kMaxEntries = 64;

    /// The SHA-256 of the regular file open on `fd`, from the cache when unchanged; the hashing
    /// fails as soon as `stop` is requested.
    QFResult<QByteArray> sha256(int fd, std::stop_token stop = {});

private:
    using Key = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
    static Key keyOf(const struct stat& status);

    std::mutex m_digestsLock; // guards m_digests
    std::map<Key, QByteArray> m_digests;
};
