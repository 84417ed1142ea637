/** @brief How a connection uses its DNS servers: the numbers both programs use, and their names. */
#include "framework/session/QFDNSMode.h"

QString QFDNSMode::name(qint64 mode) {
    switch (mode) {
    case Full:
        return QStringLiteral("Full");
    case Split:
        return QStringLiteral("Split");
    case Off:
        return QStringLiteral("Off");
    default:
        return {};
    }
}
