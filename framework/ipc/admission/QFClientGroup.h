/** @brief The system group that marks the installed application's processes to the helper. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>

#include <sys/types.h>

/// The installed application program is set-group-ID to this group, so its processes carry it
/// as their effective group from their exec on; the helper admits only clients that connected
/// with it. Installation creates it as a system group with no members. Thread-safe.
class QFClientGroup {
public:
    static constexpr const char* kName = "pathmoor-client";

    /// The group named `nameOrNumber` (a decimal number is taken as it stands); an error when no
    /// such group exists.
    static QFResult<gid_t> resolve(const QString& nameOrNumber);
};
