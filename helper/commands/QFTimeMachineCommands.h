/** @brief The "killTimeMachine" and "startTimeMachine" commands: pause and resume backups. */
#pragma once

#include "helper/system/backup/QFBackupControl.h"

#include <QVariantMap>

#include <memory>

/// Runs the backup backend and turns its run into the command's reply. Any thread; a command
/// blocks its channel thread while the tool runs.
class QFTimeMachineCommands {
public:
    explicit QFTimeMachineCommands(std::shared_ptr<QFBackupControl> control);

    QVariantMap killTimeMachine();
    QVariantMap startTimeMachine();

    /// {"status": "OK"} only for a tool that ran and exited with status 0, or a run that had
    /// nothing to change; otherwise {"status": "ERROR", "output": one line saying why}.
    static QVariantMap reply(const QFBackupControl::Run& run);

private:
    const std::shared_ptr<QFBackupControl> m_control;
};
