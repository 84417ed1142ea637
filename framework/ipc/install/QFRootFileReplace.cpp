#include "framework/ipc/install/QFRootFileReplace.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFRandom.h"
#include "framework/platform/files/QFDescriptorCopy.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<QFError> QFRootFileReplace::replace(int folder, const QString& name,
                                                  const QString& source, mode_t mode) {
    const QFFileDescriptor from(::open(QFile::encodeName(source).constData(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!from.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("open ") + source);
    }
    const QByteArray finalName = QFile::encodeName(name);
    const QByteArray temporaryName = "." + finalName + "." + QFRandom::randomBytes(8).toHex();
    const QFFileDescriptor to(::openat(folder, temporaryName.constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.isValid()) {
        return QFError::fromErrno(errno,
                                  QStringLiteral("create ") + QFile::decodeName(temporaryName));
    }
    const QFStatus copied = QFDescriptorCopy::copyAll(from.get(), to.get(), temporaryName);
    int failure = copied.failed() ? copied.error().code : 0;
    if (copied.ok() &&
        (::fchown(to.get(), 0, 0) != 0 || ::fchmod(to.get(), mode) != 0 || ::fsync(to.get()) != 0 ||
         ::renameat(folder, temporaryName.constData(), folder, finalName.constData()) != 0)) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlinkat(folder, temporaryName.constData(), 0);
        return QFError::fromErrno(failure, QStringLiteral("replace ") + name);
    }
    // The rename itself reaches the disk with the folder.
    ::fsync(folder);
    return std::nullopt;
}
