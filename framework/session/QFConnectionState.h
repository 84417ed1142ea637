/** @brief The states a connection passes through: the numbers both programs use, and the names
 *  they share. */
#pragma once

#include <QString>

/// Each program adds its own state 4 (the helper's "Authentication", the application's
/// "Authenticating"), so only the four shared states are named here.
struct QFConnectionState {
    enum State : qint64 { Connected = 0, Connecting = 1, Disconnected = 2, Disconnecting = 3 };

    /// "Connected", "Connecting", "Disconnected" or "Disconnecting"; null for any other number.
    static QString name(qint64 state);
};
