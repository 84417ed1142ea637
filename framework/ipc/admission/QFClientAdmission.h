/** @brief The decision whether a connecting process may use the command channel, and how far. */
#pragma once

#include "framework/platform/process/QFPeerProcess.h"

#include <stop_token>

/// Asked by the listener about every connecting process: first `admitsCredentials` on the accept
/// thread, then `evaluate` on a judging thread of that client's own; several clients are judged
/// at once. An answer that comes after the listener's deadline is ignored (the client was refused
/// meanwhile), and the listener then asks the judging to stop.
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
    /// A first look at the credentials the kernel took when the client called connect(): cheap,
    /// and waiting on nothing, since the accept thread asks it. False refuses the client before
    /// any work is spent on it (the listener logs the refusal). By default every client goes on
    /// to be judged.
    virtual bool admitsCredentials(const QFPeerCredentials& credentials) const {
        (void)credentials;
        return true;
    }
    /// `allowLimitedAccess` is false when a limited-access admission must be refused instead.
    /// Once `stop` is requested the answer no longer matters: the judging should end soon, and
    /// may refuse.
    virtual Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess,
                              std::stop_token stop) = 0;
};
