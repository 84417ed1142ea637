/** @brief What an open folder holds: its names and its links' texts, read through its descriptor.
 */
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
    /// The text of the symbolic link `name` in the folder open as `folder`, never followed.
    /// Errors: "read link NAME: ...", ENAMETOOLONG for a text that does not fit PATH_MAX.
    static QFResult<QByteArray> linkText(int folder, const QByteArray& name);
};
