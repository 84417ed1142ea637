/** @brief Idle time from logind: the session's IdleHint and IdleSinceHint. */
#pragma once

#include "app/core/desktop/QFIdleTime.h"

/// Asks logind over the system bus for the session this process belongs to. A session that is
/// not idle answers 0; no bus, no session or no answer gives none.
class QFLogindIdleTime : public QFIdleTime {
public:
    std::optional<qint64> idleNanoseconds() override;
};
