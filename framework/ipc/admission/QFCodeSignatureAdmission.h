/** @brief Client admission by code signature: the allowed-client requirements and running-code
 * checks. */
#pragma once

#include "framework/codesign/certificates/QFCodeAnchor.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"
#include "framework/ipc/admission/QFClientAdmission.h"
#include "framework/ipc/admission/QFPeerCode.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

/// Admits a process when the program it runs is validly signed under the pinned anchor, meets
/// the full-access requirement, shows every bit of QFPeerCode::kRequiredStatus and carries none of
/// the debugging entitlements. A process that fails that but passes the same checks against the
/// lower-version requirement is admitted with limited access, while limited access is allowed.
/// Everyone else is refused; every refusal is logged.
///
/// Thread contract: `evaluate` may run on several threads at once (the requirements are read
/// only; the anchor is read afresh for each client).
class QFCodeSignatureAdmission : public QFClientAdmission {
public:
    using AnchorSource = std::function<QFResult<QFCodeAnchor>()>;

    /// Entitlements that, with the integer value 1, refuse a client.
    static const QStringList kRefusedEntitlements;

    /// Null (and a log line) when `fullRequirement` is missing or is no requirement: then nobody
    /// could ever be admitted, and the listener must not start. A missing or broken
    /// `lowRequirement` only means that nobody gets limited access. `anchorSource` gives the
    /// pinned anchor; by default the installed anchor file.
    static std::unique_ptr<QFCodeSignatureAdmission>
    create(const QString& fullRequirement, const QString& lowRequirement,
           AnchorSource anchorSource = &QFCodeAnchor::installed);

    QFCodeSignatureAdmission(QFCodeRequirement full, std::optional<QFCodeRequirement> low,
                             AnchorSource anchorSource);

    Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess) override;

    /// Whether `code` passes every check with `requirement`; logs the reason when not.
    static bool codeSignatureIsValid(const QFPeerCode& code, const QFCodeRequirement& requirement,
                                     pid_t pid);

private:
    const QFCodeRequirement m_full;
    const std::optional<QFCodeRequirement> m_low;
    const AnchorSource m_anchorSource;
    QFProgramDigestCache m_digests;
};
