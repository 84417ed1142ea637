/** @brief The "killTimeMachine" and "startTimeMachine" commands: pause and resume backups. */
#include "helper/commands/QFTimeMachineCommands.h"

#include "helper/system/QFHelperReply.h"

using QFHelperReply::error;

QFTimeMachineCommands::QFTimeMachineCommands(std::shared_ptr<QFBackupControl> control)
    : m_control(std::move(control)) {}

QVariantMap QFTimeMachineCommands::killTimeMachine() {
    return reply(m_control->pause());
}

QVariantMap QFTimeMachineCommands::startTimeMachine() {
    return reply(m_control->resume());
}

// The order of the tests decides the message: a run that never started comes first, then the
// missing privilege, which gets its own text whatever the exit status.
QVariantMap QFTimeMachineCommands::reply(const QFBackupControl::Run& run) {
    // A tool that did not run, or failed, did not change the backups: never "OK".
    if (!run.started) {
        return error(QStringLiteral("Error: The backup tool could not be run."));
    }
    // The emptiness test must come first, because first() needs a non-empty list.
    if (!run.output.isEmpty() &&
        run.output.first().contains(QStringLiteral("requires Full Disk Access privileges"))) {
        return error(QStringLiteral("Error: Full Disk Access privileges required."));
    }
    if (run.exitStatus != 0) {
        QString message =
            QStringLiteral("Error: The backup tool failed (exit status %1).").arg(run.exitStatus);
        // Adds just the first non-blank line, trimmed, to keep the message to one line: status 2
        // with output "", " disk busy " ends in "(exit status 2). disk busy".
        for (const QString& line : run.output) {
            if (!line.trimmed().isEmpty()) {
                message += QLatin1Char(' ') + line.trimmed();
                break;
            }
        }
        return error(message);
    }
    return QFHelperReply::ok();
}
