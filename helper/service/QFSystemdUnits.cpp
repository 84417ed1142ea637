#include "helper/service/QFSystemdUnits.h"

namespace {

QFError unitError(const QString& message) {
    return QFError{QStringLiteral("helper"), 1, message};
}

} // namespace

QFResult<QFSystemdUnits> QFSystemdUnits::fromJobDescription(const QVariantMap& job,
                                                            const QString& socketPath,
                                                            const QString& programPath) {
    const QVariant label = job.value(QStringLiteral("Label"));
    if (label.typeId() != QMetaType::QString || label.toString().isEmpty()) {
        return unitError(QStringLiteral("job description without a label"));
    }
    const QString name = label.toString();
    const QVariantMap services = job.value(QStringLiteral("MachServices")).toMap();
    if (!services.value(name).toBool()) {
        return unitError(QStringLiteral("job description has no service named ") + name);
    }

    QFSystemdUnits units;
    units.name = name;
    units.socketUnit = QStringLiteral("[Unit]\n"
                                      "Description=%1 command channel\n"
                                      "\n"
                                      "[Socket]\n"
                                      "ListenStream=%2\n"
                                      "SocketMode=0666\n"
                                      "SocketUser=root\n"
                                      "SocketGroup=root\n"
                                      "RemoveOnStop=yes\n"
                                      "\n"
                                      "[Install]\n"
                                      "WantedBy=sockets.target\n")
                           .arg(name, socketPath);
    units.serviceUnit = QStringLiteral("[Unit]\n"
                                       "Description=%1 privileged helper\n"
                                       "Requires=%1.socket\n"
                                       "After=%1.socket\n"
                                       "\n"
                                       "[Service]\n"
                                       "Type=simple\n"
                                       "ExecStart=%2\n"
                                       "User=root\n"
                                       "KillMode=mixed\n"
                                       "TimeoutStopSec=20\n"
                                       // A crashed helper starts again at once, so that its
                                       // start-up clean-up takes away what it left behind
                                       // instead of waiting for the next client; its idle exit
                                       // (status 0) is no failure.
                                       "Restart=on-failure\n"
                                       "RestartSec=1\n")
                            .arg(name, programPath);
    return units;
}
