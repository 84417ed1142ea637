/** @brief The decision whether a connecting process may use the command channel, and how far. */
#pragma once

#include "framework/platform/QFPeerCredentials.h"

/// Asked by the listener on its accept thread, synchronously, for every connecting process.
class QFClientAdmission {
public:
    enum class Verdict { Refused, Admitted, AdmittedWithLimitedAccess };

    virtual ~QFClientAdmission() = default;
    /// `allowLimitedAccess` is false when a limited-access admission must be refused instead.
    virtual Verdict evaluate(const QFPeerCredentials& peer, bool allowLimitedAccess) = 0;
};
