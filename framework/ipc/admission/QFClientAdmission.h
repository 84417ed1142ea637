/** @brief The decision whether a connecting process may use the command channel, and how far. */
#pragma once

#include "framework/platform/process/QFPeerProcess.h"

/// Asked by the listener for every connecting process, on a judging thread of that client's own;
/// several clients are judged at once. An answer that comes after the listener's deadline is
/// ignored (the client was refused meanwhile).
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
