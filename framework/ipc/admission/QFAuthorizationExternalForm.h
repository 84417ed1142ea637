/** @brief The 32 bytes that stand for an authorization: who made it, and a random nonce. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/platform/process/QFPeerCredentials.h"

#include <QByteArray>
#include <QString>

#include <optional>

/// Layout, all numbers big-endian: pid (4 bytes), start time in clock ticks after boot
/// (8 bytes), effective uid (4 bytes), random nonce (16 bytes). The form names the process that
/// made it, so the helper honours it only for requests from that very process; the nonce keeps
/// two forms of one process apart and leaves nothing to guess from the process alone. The right
/// itself is never in the form: the helper asks the authority about the named process.
///
/// A plain value: no shared state, any thread.
struct QFAuthorizationExternalForm {
    static constexpr int kSize = 32;
    static constexpr int kNonceSize = 16;

    quint32 pid = 0;
    quint64 startTime = 0;
    quint32 uid = 0;
    QByteArray nonce; ///< kNonceSize bytes

    /// A form naming `maker`, with a fresh nonce from the kernel's secure random source. Errors:
    /// the random source failed ("make authorization nonce: ...").
    static QFResult<QFAuthorizationExternalForm> madeBy(const QFPeerCredentials& maker);
    /// A form naming the calling process (its pid, start time and effective uid). Errors: its
    /// start time cannot be read, or the random source failed.
    static QFResult<QFAuthorizationExternalForm> madeByThisProcess();
    /// The form of exactly kSize bytes; nothing for any other length.
    static std::optional<QFAuthorizationExternalForm> fromBytes(const QByteArray& bytes);
    /// The form in an authorization string: canonical standard base64 of exactly kSize bytes (44
    /// characters, one "=" of padding). Nothing for anything else: other lengths, characters
    /// outside the alphabet, line breaks, missing or extra padding.
    static std::optional<QFAuthorizationExternalForm> fromAuthorizationString(const QString& text);

    QByteArray bytes() const;
    /// True when the form names `process`: same pid, start time and uid.
    bool names(const QFPeerCredentials& process) const;
};
