/** @brief A new private folder with a unique name, made at once (no window for a look-alike). */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

/// Makes the folder `nameTemplate` (whose name ends in "XXXXXX", replaced by a unique suffix)
/// inside `parent`, or inside the system's temporary folder when `parent` is empty. Only its
/// owner may enter it. Its path, or why it could not be made.
QFResult<QString> QFMakeTemporaryFolder(const QString& parent, const QString& nameTemplate);
