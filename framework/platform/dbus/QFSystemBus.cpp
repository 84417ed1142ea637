/*
 * Turns sd-bus results into `QFError` values and opens the system bus, handing the connection back
 * in an owning handle.
 */
#include "framework/platform/dbus/QFSystemBus.h"

namespace QFSystemBus {

// sd-bus calls answer with a negative errno, hence the sign change: a `result` of -13 gives code
// 13, even when the bus's own error supplies the text.
QFError failure(const QString& operation, int result, const sd_bus_error* error) {
    QString reason = QFError::errnoText(-result);
    if (error != nullptr && sd_bus_error_is_set(error)) {
        reason = QString::fromUtf8(error->name) + QStringLiteral(": ") +
                 QString::fromUtf8(error->message != nullptr ? error->message : "");
    }
    return QFError{QStringLiteral("dbus"), -result, operation + QStringLiteral(": ") + reason};
}

QFResult<BusPtr> open(const QString& operation) {
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_system(&bus);
    if (result < 0) {
        return failure(operation + QStringLiteral(": open the system bus"), result);
    }
    return BusPtr(bus);
}

} // namespace QFSystemBus
