/*
 * Sets a file's immutable flag for as long as the object lives and clears it on `release` or
 * destruction. Both directions go through `setFlag`, which leaves a message in `m_failure` when a
 * step fails.
 */
#include "tests/support/system/files/ImmutableFile.h"

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

ImmutableFile::ImmutableFile(const QString& path) : m_path(QFile::encodeName(path)) {
    m_immutable = setFlag(true);
}

ImmutableFile::~ImmutableFile() {
    release();
}

bool ImmutableFile::release() {
    // The mark stays set when clearing fails, so a later call or the destructor tries again; once
    // cleared, further calls do nothing and return true.
    if (m_immutable && setFlag(false)) {
        m_immutable = false;
    }
    return !m_immutable;
}

bool ImmutableFile::setFlag(bool immutable) {
    // The flags are read and written through a descriptor that changes nothing else.
    const QFFileDescriptor fd(::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd.isValid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
        m_failure = QFError::fromErrno(errno, QStringLiteral("read the flags of ") +
                                                  QFile::decodeName(m_path))
                        .message;
        return false;
    }
    // Changes one bit of the flags just read, so the file's other attributes survive.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        m_failure = QFError::fromErrno(errno, QStringLiteral("set the flags of ") +
                                                  QFile::decodeName(m_path))
                        .message;
        return false;
    }
    return true;
}
