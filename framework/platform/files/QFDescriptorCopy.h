/** @brief Copies everything one descriptor reads into another. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>

#include <functional>

/// Stateless; safe from any thread.
class QFDescriptorCopy {
public:
    /// Sees the size of each chunk once it is read and before it is written; a failure stops the
    /// copy with that error.
    using ChunkCheck = std::function<QFStatus(qint64 bytes)>;

    /// Reads `from` to its end and writes all of it to `to`, retrying interrupted calls. Errors
    /// name the operation and `name` ("read NAME: ...", "write NAME: ..."), or are the check's.
    static QFStatus copyAll(int from, int to, const QByteArray& name, const ChunkCheck& check = {});
};
