/** @brief The administrator authority backed by polkit's CheckAuthorization on the system bus. */
#pragma once

#include "framework/platform/authority/QFAdministratorAuthority.h"

#include <chrono>

/// Each question opens its own system-bus connection (sd-bus; the address honours
/// DBUS_SYSTEM_BUS_ADDRESS) and closes it before returning, so nothing is shared between threads
/// and nothing is left to free by hand. The subject is named as polkit's "unix-process" (pid,
/// start time, uid), so a process that exits and whose pid is reused is never mistaken for it.
///
/// Thread contract: every operation may be called from any thread at the same time.
class QFPolkitAuthority : public QFAdministratorAuthority {
public:
    /// An administrator may take long to answer a prompt, but a request must not hang forever.
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{std::chrono::seconds(120)};

    explicit QFPolkitAuthority(std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout);

    /// True only when polkit answers is_authorized; a challenge polkit could not put to anybody,
    /// a refusal, a bus error or no answer within the reply timeout is a refusal, logged with the
    /// subject and the reason.
    bool checkRight(const QFPeerCredentials& subject, const QString& right,
                    bool allowInteraction) override;
    /// Whether polkit lists `right` among its installed actions. Errors: the bus or polkit
    /// cannot be reached ("EnumerateActions: ...").
    QFResult<bool> isRightDefined(const QString& right) override;

    /// polkit's answer, with the reason when none came: true only for is_authorized.
    QFResult<bool> checkAuthorization(const QFPeerCredentials& subject, const QString& right,
                                      bool allowInteraction) const;

private:
    const std::chrono::milliseconds m_replyTimeout;
};
