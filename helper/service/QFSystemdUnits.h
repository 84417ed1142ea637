/** @brief The systemd socket and service units that start the helper on demand. */
#pragma once

#include "framework/core/QFError.h"

#include <QString>
#include <QVariantMap>

/// Made from the helper's job description: its "Label" names both units and its "MachServices"
/// entry becomes the listening socket, so the socket a client connects to starts the helper.
/// Before it listens (at boot, before any application) the socket unit runs the helper's
/// clean-up. Both run in a sandbox that leaves the helper only what its work needs.
struct QFSystemdUnits {
    /// The helper program's option that runs only the clean-up of what an earlier run left, as
    /// the socket unit does before it listens.
    static constexpr const char* kCleanUpOption = "--clean-up";

    QString name;        ///< unit base name: the job's label
    QString socketUnit;  ///< text of <name>.socket
    QString serviceUnit; ///< text of <name>.service

    /// Descriptors the helper may hold open (the service's LimitNOFILE): every channel the
    /// listener lets open, and beside them its own work (tunnels and their sockets, tasks,
    /// clients being judged, the log). systemd's default (1,024) ran out long before the
    /// listener's cap on channels.
    static int descriptorLimit();
    /// Fails when the description has no label or no Mach service of that label.
    static QFResult<QFSystemdUnits> fromJobDescription(const QVariantMap& job,
                                                       const QString& socketPath,
                                                       const QString& programPath);
};
