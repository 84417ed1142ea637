/** @brief Blocking byte I/O on the channel's unix-domain stream socket. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QByteArray>
#include <QString>

/// Stateless helpers; each call is safe from any thread on a descriptor the caller keeps open.
class QFIPCStream {
public:
    /// A new stream socket connected to the listening socket at `path`, carrying the group a
    /// set-group-ID start held back (QFStartGroup).
    static QFResult<QFFileDescriptor> connectToPath(const QString& path);
    /// Writes all of `bytes`; never raises SIGPIPE.
    static QFStatus writeAll(int fd, const QByteArray& bytes);
};
