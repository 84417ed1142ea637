/** @brief Idle time from the X server: how long since a key, button or pointer last moved. */
#pragma once

#include "app/core/desktop/QFIdleTime.h"

/// Asks the X server of $DISPLAY (its MIT-SCREEN-SAVER extension) on a connection of its own
/// for each question, so that any thread may ask. The server counts every device's input, so it
/// knows the user's last action whichever program received it, as logind knows it only where
/// the desktop tells it. Xwayland sees only the input its own X clients get: it gives none, as
/// do a missing display and a server without the extension.
class QFXServerIdleTime : public QFIdleTime {
public:
    std::optional<qint64> idleNanoseconds() override;
};
