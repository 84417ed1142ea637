/*
 * Judges a client by its effective group and by the signature and running state of its program.
 * create parses the requirements; evaluate then checks the group, fetches the anchor, inspects the
 * process once and tests that one result against the full requirement and, where allowed, the low
 * one. codeSignatureIsValid reads the finished inspection and logs why it says no. Evaluations on
 * several threads share the const requirements and the digest cache.
 */
#include "framework/ipc/admission/QFCodeSignatureAdmission.h"

#include "framework/core/QFLog.h"

#include <cerrno>

namespace {

const QString kSubsystem = QStringLiteral("ipc.admission");

/// The error number a log line carries: the failing call's own, or EINVAL.
int errorNumber(const QFError& error) {
    // A zero code would otherwise be logged as "error 0", which reads like success.
    return error.code != 0 ? error.code : EINVAL;
}

} // namespace

const QStringList QFCodeSignatureAdmission::kRefusedEntitlements = {
    QStringLiteral("com.apple.security.get-task-allow"),
    QStringLiteral("com.apple.security.cs.disable-library-validation"),
    QStringLiteral("com.apple.security.cs.allow-dyld-environment-variables"),
};

std::unique_ptr<QFCodeSignatureAdmission>
QFCodeSignatureAdmission::create(const QString& fullRequirement, const QString& lowRequirement,
                                 gid_t clientGroup, AnchorSource anchorSource) {
    if (fullRequirement.isNull()) {
        QFLog::error(kSubsystem, QStringLiteral("no allowed-client requirement"));
        return nullptr;
    }
    QFResult<QFCodeRequirement> full = QFCodeRequirement::parse(fullRequirement);
    if (!full) {
        QFLog::error(kSubsystem, QStringLiteral("Failed to copy designated requirement %1 (%2)")
                                     .arg(errorNumber(full.error()))
                                     .arg(full.error().message));
        return nullptr;
    }
    // Stays empty when the text is null or does not parse; create still succeeds, and evaluate
    // then never grants limited access.
    std::optional<QFCodeRequirement> low;
    if (!lowRequirement.isNull()) {
        QFResult<QFCodeRequirement> parsed = QFCodeRequirement::parse(lowRequirement);
        if (parsed) {
            low = std::move(parsed).value();
        } else {
            QFLog::error(kSubsystem, QStringLiteral("Failed to copy designated requirement %1 (%2)")
                                         .arg(errorNumber(parsed.error()))
                                         .arg(parsed.error().message));
        }
    }
    return std::make_unique<QFCodeSignatureAdmission>(std::move(full).value(), std::move(low),
                                                      clientGroup, std::move(anchorSource));
}

QFCodeSignatureAdmission::QFCodeSignatureAdmission(QFCodeRequirement full,
                                                   std::optional<QFCodeRequirement> low,
                                                   gid_t clientGroup, AnchorSource anchorSource)
    : m_full(std::move(full)), m_low(std::move(low)), m_clientGroup(clientGroup),
      m_anchorSource(std::move(anchorSource)) {}

bool QFCodeSignatureAdmission::admitsCredentials(const QFPeerCredentials& credentials) const {
    // Not logged here: a client may connect thousands of times a second, and the listener sums
    // its refusals up.
    return credentials.gid == m_clientGroup;
}

QFClientAdmission::Decision QFCodeSignatureAdmission::evaluate(const QFPeerProcess& peer,
                                                               bool allowLimitedAccess,
                                                               std::stop_token stop) {
    const pid_t pid = peer.credentials().pid;
    // Repeated here so that evaluate refuses a wrong group even when its caller skipped the first
    // look.
    if (!admitsCredentials(peer.credentials())) {
        return {};
    }
    const QFResult<QFCodeAnchor> anchor = m_anchorSource();
    if (!anchor) {
        QFLog::error(kSubsystem, QStringLiteral("SecCodeCheckValidityWithErrors() error %1 (%2)")
                                     .arg(errorNumber(anchor.error()))
                                     .arg(anchor.error().message));
        return {};
    }
    // One look at the process serves both requirements; its running state is looked at only for
    // a signature that one of them could admit.
    const auto admissible = [&](const QFVerifiedCode& signature) {
        // This must accept every signature the two checks below could admit, because inspect does
        // not look at the running process for one turned down here and returns an error as its
        // status. When limited access is not allowed, a client that meets only the low requirement
        // stops at this point.
        return m_full.isSatisfiedBy(signature) ||
               (allowLimitedAccess && m_low && m_low->isSatisfiedBy(signature));
    };
    const QFPeerCode code = QFPeerCode::inspect(peer, anchor.value(), m_digests, admissible, stop);
    // The full requirement goes first, so a client that meets both gets full access. A client
    // later admitted with limited access has already logged a notice from this failed check.
    if (codeSignatureIsValid(code, m_full, pid)) {
        return {Verdict::Admitted, code.program()};
    }
    // The same inspection is judged again, so a fault that does not depend on the requirement,
    // such as a missing status bit, fails here as well and is logged a second time.
    if (allowLimitedAccess && m_low && codeSignatureIsValid(code, *m_low, pid)) {
        return {Verdict::AdmittedWithLimitedAccess, code.program()};
    }
    return {};
}

bool QFCodeSignatureAdmission::codeSignatureIsValid(const QFPeerCode& code,
                                                    const QFCodeRequirement& requirement,
                                                    pid_t pid) {
    // Only the pid is filled in here. For pid 42 this gives " (client pid 42: %2)", and each
    // branch below puts its own reason in the place that is left.
    const QString client = QStringLiteral(" (client pid %1: %2)").arg(pid);
    // This check must stay first: the requirement test and the entitlement lookup below both take
    // the signature's value, which exists only on success.
    if (!code.signature()) {
        QFLog::notice(kSubsystem, QStringLiteral("SecCodeCheckValidityWithErrors() error %1")
                                          .arg(errorNumber(code.signature().error())) +
                                      client.arg(code.signature().error().message));
        return false;
    }
    if (!requirement.isSatisfiedBy(code.signature().value())) {
        // The number the platform gives an unsatisfied requirement (errSecCSReqFailed).
        QFLog::notice(kSubsystem,
                      QStringLiteral("SecCodeCheckValidityWithErrors() error %1").arg(-67050) +
                          client.arg(QStringLiteral("requirement not satisfied")));
        return false;
    }
    // The status is an error when the process could not be read or the judging was stopped, which
    // is different from a status that was read but lacks bits.
    if (!code.status()) {
        QFLog::notice(kSubsystem, QStringLiteral("SecCodeCopySigningInformation() error %1")
                                          .arg(errorNumber(code.status().error())) +
                                      client.arg(code.status().error().message));
        return false;
    }
    // Comparing with the whole mask demands every required bit; a test for non-zero would pass
    // with just one of them. Bits outside the mask are ignored. A client that failed the runtime
    // look arrives with kStatusValid alone.
    if ((code.status().value() & QFPeerCode::kRequiredStatus) != QFPeerCode::kRequiredStatus) {
        QFLog::notice(
            kSubsystem,
            QStringLiteral("SecCodeCopySigningInformation() kSecCodeInfoStatus error") +
                client.arg(QStringLiteral("status 0x%1").arg(code.status().value(), 0, 16)));
        return false;
    }
    const QVariantMap& entitlements = code.signature().value().manifest.entitlements;
    for (const QString& entitlement : kRefusedEntitlements) {
        const auto value = entitlements.constFind(entitlement);
        // A boolean true converts to 1 and refuses as the integer does. An entitlement that is
        // present but false or 0 passes.
        if (value != entitlements.constEnd() && value->toLongLong() == 1) {
            QFLog::notice(
                kSubsystem,
                QStringLiteral("SecCodeCopySigningInformation() %1 error").arg(entitlement) +
                    client.arg(QStringLiteral("entitlement set")));
            return false;
        }
    }
    return true;
}
