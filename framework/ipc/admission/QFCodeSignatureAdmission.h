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

/// Admits a process when it connected with the client group as its effective group, the program
/// it runs is validly signed under the pinned anchor, meets the full-access requirement, shows
/// every bit of QFPeerCode::kRequiredStatus and carries none of the debugging entitlements. A
/// process that fails that but passes the same checks against the lower-version requirement is
/// admitted with limited access, while limited access is allowed. Everyone else is refused;
/// every refusal is logged.
///
/// The client group is what makes an identity that a traced start or an exec after connecting
/// cannot forge: the installed application is set-group-ID to it, the kernel withholds the group
/// from a traced exec and makes a set-group-ID process non-dumpable from its exec on, and the
/// credentials the listener reads were taken by the kernel at connect(), so a process that
/// connects first and execs the application later carries its own group.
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
    /// `lowRequirement` only means that nobody gets limited access. `clientGroup` is the group
    /// every client must have connected with. `anchorSource` gives the pinned anchor; by default
    /// the installed anchor file.
    static std::unique_ptr<QFCodeSignatureAdmission>
    create(const QString& fullRequirement, const QString& lowRequirement, gid_t clientGroup,
           AnchorSource anchorSource = &QFCodeAnchor::installed);

    QFCodeSignatureAdmission(QFCodeRequirement full, std::optional<QFCodeRequirement> low,
                             gid_t clientGroup, AnchorSource anchorSource);

    /// Whether the client connected with the client group as its effective group.
    bool admitsCredentials(const QFPeerCredentials& credentials) const override;
    /// Cheapest first, and no further than the first check that refuses: the group, the
    /// signature and the requirements, then the running process's status bits. Once `stop` is
    /// requested it refuses at the next step (the hashing of a large program included).
    Decision evaluate(const QFPeerProcess& peer, bool allowLimitedAccess,
                      std::stop_token stop) override;

    /// Whether `code` passes every check with `requirement`; logs the reason when not.
    static bool codeSignatureIsValid(const QFPeerCode& code, const QFCodeRequirement& requirement,
                                     pid_t pid);

private:
    const QFCodeRequirement m_full;
    const std::optional<QFCodeRequirement> m_low;
    const gid_t m_clientGroup;
    const AnchorSource m_anchorSource;
    QFProgramDigestCache m_digests;
};
