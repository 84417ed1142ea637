/** @brief Who decides whether a process holds an administrator right: polkit, or a test double. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/process/QFPeerCredentials.h"

#include <QString>

#include <memory>

/// Asks the system's authority whether `subject` holds `right`. The real backend asks polkit over
/// the system bus (QFPolkitAuthority); tests install a fake. Implementations are thread-safe and
/// may block while the authority asks the user.
class QFAdministratorAuthority {
public:
    virtual ~QFAdministratorAuthority() = default;

    /// True only when the authority grants `right` to `subject`; any error is a refusal.
    /// `allowInteraction` lets the authority ask the user for administrator credentials.
    virtual bool checkRight(const QFPeerCredentials& subject, const QString& right,
                            bool allowInteraction) = 0;

    /// Whether the authority knows `right` at all (rights are installed with the helper, never
    /// defined at run time). An authority that cannot list its rights, such as a test double that
    /// does not override this, takes every right as known.
    virtual QFResult<bool> isRightDefined(const QString& right);

    /// The process-wide instance: the polkit backend unless a test installed another.
    static std::shared_ptr<QFAdministratorAuthority> instance();
    /// Installs `authority` (a test double); an empty pointer restores the polkit backend.
    static void setInstance(std::shared_ptr<QFAdministratorAuthority> authority);
};
