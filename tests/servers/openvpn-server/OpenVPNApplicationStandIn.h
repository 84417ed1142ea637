/** @brief A client of the helper that drives an OpenVPN task the way an application would. */
#pragma once

#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

/// Answers the OpenVPN program's management queries, which the helper relays as "taskOutput"
/// events ("m:<line>"), with "sendManagementStringToTask": the hold release (after asking for
/// version 3 of the protocol and real-time state lines), the remote, user name and password,
/// and, when given an identity, the certificate and the signatures of the external key. Records
/// every relayed line, the "taskTerminated" event and the end of its channel.
///
/// Thread contract: the channel calls it on its own threads; the accessors may be called from
/// any thread.
class OpenVPNApplicationStandIn : public QFTolvaneIPCDelegate {
public:
    struct Answers {
        QString user;
        QString password;
        QString certificatePEM; ///< for ">NEED-CERTIFICATE:"; empty: none given
        QString keyFile;        ///< PEM private key that signs ">PK_SIGN:" requests
    };

    explicit OpenVPNApplicationStandIn(Answers answers);

    std::shared_ptr<QFTolvaneIPCConnection> channel; ///< set by whoever opens it
    /// Runs on the channel's thread when "taskTerminated" arrives, before it is answered (the
    /// helper waits for the answer). Set before the channel opens.
    std::function<void()> onTaskTerminated;

    bool validateCommand(const QVariant& command, const QVariant& content) override;
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) override;

    /// Every relayed output text, in order.
    QStringList output() const;
    /// True once the program reported the state CONNECTED with success.
    bool connected() const { return m_connected.load(); }
    bool taskTerminated() const { return m_taskTerminated.load(); }
    bool channelEnded() const { return m_channelEnded.load(); }
    /// The management strings sent, in order.
    QStringList sent() const;
    /// Sends a management command (with its line feed) to the client's task.
    void sendManagementString(const QString& text);

private:
    void answer(const QString& line);
    /// The DER signature of `base64Digest` by the key file, as base64; empty on failure.
    QString sign(const QString& base64Digest) const;

    const Answers m_answers;
    mutable std::mutex m_lock; // guards m_output, m_sent
    QStringList m_output;
    QStringList m_sent;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_taskTerminated{false};
    std::atomic<bool> m_channelEnded{false};
};
