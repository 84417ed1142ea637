/** @brief The decision whether a connecting process may use the command channel, and how far. */
#pragma once

#include "framework/platform/process/QFPeerProcess.h"

/// Asked by the listener on its accept thread, synchronously, for every connecting process.
class QFClientAdmission {
public:
    enum class Verdict { Refused, Admitted, AdmittedWithLimitedAccess };

    struct Decision {
        Verdict verdict = Verdict::Refused;
        /// The program file the decision was made on. The channel serves the client only while
        /// the process still runs this file.
        QFPeerProcess::FileIdentity program;
    };

    virtual ~QFClientAdmission() = default;
    /// `allowLimitedAccess` is false when a limited-access admission must be refused instead.
    virtual Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess) = 0;
};
