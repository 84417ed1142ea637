/** @brief The states a connection passes through: the numbers both programs use, and the names
 *  they share. */
#include "framework/session/QFConnectionState.h"

QString QFConnectionState::name(qint64 state) {
    switch (state) {
    case Connected:
        return QStringLiteral("Connected");
    case Connecting:
        return QStringLiteral("Connecting");
    case Disconnected:
        return QStringLiteral("Disconnected");
    case Disconnecting:
        return QStringLiteral("Disconnecting");
    default:
        return {};
    }
}
