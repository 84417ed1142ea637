/** @brief The names in an open folder, read without disturbing the descriptor that names it. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QList>

/// Stateless; safe from any thread.
class QFFolderEntries {
public:
    /// The names in the folder open as `folder` ("." and ".." left out), in the order the file
    /// system gives them. The listing reads through a descriptor of its own, so `folder` keeps
    /// its position and may be listed again.
    static QFResult<QList<QByteArray>> namesInFolder(int folder);
};
